// The real program: its start-up line, its port on both address families,
// its exit when the port is taken, and the pictures the README shows as its
// answers.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/png_decode.hpp"
#include "tests/web/http_test_support.hpp"

namespace {

constexpr std::uint16_t kPort = 3000;

// The program running with its standard output and error on pipes.
class Program {
 public:
  Program() {
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    char* argv[] = {const_cast<char*>(FIOCCO_BINARY), nullptr};
    if (posix_spawn(&pid_, FIOCCO_BINARY, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }

  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  // What the program wrote on a stream up to and including its first line
  // feed, or all it wrote before closing it, within the timeout.
  std::string readLine(bool fromStderr, double seconds = 10) {
    const int fd = fromStderr ? err_ : out_;
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char c;
      if (::read(fd, &c, 1) != 1) break;
      line.push_back(c);
      if (c == '\n') break;
    }
    return line;
  }

  // The exit status, or nothing if it is still running after the timeout.
  std::optional<int> waitExit(double seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool exited_ = false;
};

// Connects until the port answers, for at most a few seconds.
bool waitForPort(const char* host) {
  for (int i = 0; i < 500; ++i) {
    webtest::Client c(kPort, host);
    if (c.connected()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Program, AnnouncesItselfAndServesBothAddressFamilies) {
  Program program;
  ASSERT_TRUE(program.started());
  // Seen on a pipe while the program keeps running: the line is not buffered.
  EXPECT_EQ(program.readLine(false), "Listening on http://localhost:3000/\n");
  ASSERT_TRUE(waitForPort("127.0.0.1")) << program.readLine(true, 1);

  const webtest::Response root = webtest::roundTrip(kPort, webtest::get("/"));
  EXPECT_EQ(root.status, 404);
  EXPECT_EQ(root.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(root.body, "404 page not found\n");

  const webtest::Response picture = webtest::roundTrip(kPort, webtest::get("/nostraimmagine.png"));
  EXPECT_EQ(picture.status, 200);
  EXPECT_EQ(picture.header("Content-Type"), "image/png");
  testing_support::DecodedPng png;
  std::string error;
  ASSERT_TRUE(testing_support::decodePng(picture.body, png, error)) << error;
  EXPECT_EQ(png.width, 500);
  EXPECT_EQ(png.height, 500);

  webtest::Client v6(kPort, "::1");
  if (v6.connected()) {
    v6.send(webtest::get("/"));
    EXPECT_EQ(v6.read().status, 404);
  } else {
    ADD_FAILURE() << "[::1]:3000 does not answer";
  }
}

TEST(Program, SecondInstanceSaysWhyAndExitsWithOne) {
  Program first;
  ASSERT_TRUE(first.started());
  ASSERT_EQ(first.readLine(false), "Listening on http://localhost:3000/\n");
  ASSERT_TRUE(waitForPort("127.0.0.1"));

  Program second;
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.readLine(false), "Listening on http://localhost:3000/\n");
  const std::string reason = second.readLine(true);
  EXPECT_TRUE(reason == "cannot listen on [::]:3000: Address already in use\n" ||
              reason == "cannot listen on 0.0.0.0:3000: Address already in use\n")
      << reason;
  EXPECT_EQ(second.waitExit(), 1);
  // Nothing more on either stream.
  EXPECT_EQ(second.readLine(false, 0.2), "");
  EXPECT_EQ(second.readLine(true, 0.2), "");
  // The first one is unharmed.
  EXPECT_EQ(webtest::roundTrip(kPort, webtest::get("/")).status, 404);
}

// Two copies started at the same moment, again and again: each time one
// serves and the other says why and exits with 1.
TEST(Program, OfTwoStartedTogetherOnlyOneServes) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Program a;
    Program b;
    ASSERT_TRUE(a.started() && b.started());
    std::optional<int> exitA;
    std::optional<int> exitB;
    for (int i = 0; i < 500 && !exitA && !exitB; ++i) {
      exitA = a.waitExit(0.01);
      exitB = b.waitExit(0.01);
    }
    ASSERT_NE(exitA.has_value(), exitB.has_value());
    EXPECT_EQ(exitA ? *exitA : *exitB, 1);
    const std::string reason = (exitA ? a : b).readLine(true);
    EXPECT_TRUE(reason == "cannot listen on [::]:3000: Address already in use\n" ||
                reason == "cannot listen on 0.0.0.0:3000: Address already in use\n")
        << reason;
    ASSERT_TRUE(waitForPort("127.0.0.1"));
    EXPECT_EQ(webtest::roundTrip(kPort, webtest::get("/")).status, 404);
    EXPECT_FALSE((exitA ? b : a).waitExit(0.01).has_value());
  }
}

// docs/pictures.tsv: "file<TAB>path" per line, '#' lines are comments.
std::vector<std::pair<std::string, std::string>> docsPictures() {
  std::vector<std::pair<std::string, std::string>> pictures;
  std::ifstream list(std::string(FIOCCO_DOCS) + "/pictures.tsv");
  std::string line;
  while (std::getline(list, line)) {
    const auto tab = line.find('\t');
    if (line.empty() || line.front() == '#' || tab == std::string::npos) continue;
    pictures.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return pictures;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The README says these files are what the server answers; a change to the
// drawing or the encoder makes that false until scripts/docs_pictures.sh
// writes them again.
TEST(Program, DocsPicturesAreItsAnswersByteForByte) {
  const auto pictures = docsPictures();
  ASSERT_FALSE(pictures.empty()) << FIOCCO_DOCS "/pictures.tsv lists no picture";
  Program program;
  ASSERT_TRUE(program.started());
  ASSERT_EQ(program.readLine(false), "Listening on http://localhost:3000/\n");
  ASSERT_TRUE(waitForPort("127.0.0.1"));
  for (const auto& [file, path] : pictures) {
    const webtest::Response answer = webtest::roundTrip(kPort, webtest::get(path));
    EXPECT_EQ(answer.status, 200) << path;
    const std::string saved = readFile(std::string(FIOCCO_DOCS) + "/" + file);
    EXPECT_FALSE(saved.empty()) << "docs/" << file << " is missing";
    EXPECT_TRUE(answer.body == saved)
        << "docs/" << file << " (" << saved.size() << " bytes) is not the answer to " << path
        << " (" << answer.body.size() << " bytes): run scripts/docs_pictures.sh";
  }
}

}  // namespace
