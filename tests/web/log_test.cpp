// The log writer: an output that is full or gone costs lines, never the
// caller's time or the process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "web/log.hpp"

namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  void closeRead() {
    ::close(read);
    read = -1;
  }
  // Everything written so far, once the writer has let go.
  std::string drain() {
    std::string out;
    char buf[4096];
    ::fcntl(read, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(read, buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }
};

std::string numbered(int i) { return "line " + std::to_string(i) + "\n"; }

// Calls `f` on another thread and says whether it returned in good time: a
// writer that waited for an output nobody reads would never return.
template <typename F>
bool returnsPromptly(F f) {
  auto done = std::async(std::launch::async, f);
  return done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

TEST(LogWriter, WritesLinesInOrder) {
  Pipe pipe;
  {
    web::LogWriter writer(pipe.write);
    for (int i = 0; i < 100; ++i) writer.write(numbered(i));
    writer.flush(std::chrono::seconds(5));
    EXPECT_EQ(writer.lost(), 0u);
  }
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += numbered(i);
  EXPECT_EQ(pipe.drain(), expected);
}

// Nobody reads the output: writing never waits and the lines beyond the
// queue are dropped. Once the output is read again, the lines come out in
// order, and after each run of dropped lines a notice counts exactly the
// lines missing there.
TEST(LogWriter, FullOutputDropsLinesWithoutBlocking) {
  Pipe pipe;
  const std::string filler(4000, 'f');
  constexpr int kLines = 2000;  // 8 MB: far more than the pipe and the queue hold
  web::LogWriter writer(pipe.write, 64);
  ASSERT_TRUE(returnsPromptly([&] {
    for (int i = 0; i < kLines; ++i) writer.write(numbered(i) + filler + "\n");
  }));
  EXPECT_GT(writer.lost(), 0u);

  // The reader comes back and reads until the writer has nothing left.
  std::atomic<bool> flushed{false};
  std::string out;
  auto reader = std::async(std::launch::async, [&] {
    char buf[65536];
    ::fcntl(pipe.read, F_SETFL, O_NONBLOCK);
    while (true) {
      const bool last = flushed.load();
      const ssize_t n = ::read(pipe.read, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
      } else if (last) {
        return;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  writer.flush(std::chrono::seconds(10));
  flushed = true;
  reader.get();

  int expected = 0;  // the number the next line must carry
  std::uint64_t dropped = 0;
  std::uint64_t notices = 0;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("line ")) {
      EXPECT_EQ(line + "\n", numbered(expected));
      ++expected;
    } else if (const std::size_t n = line.find("http: "); n != std::string::npos) {
      // "http: N log lines dropped: ...": the next line skips exactly N.
      const std::uint64_t count = std::stoull(line.substr(n + 6));
      EXPECT_NE(line.find(" log lines dropped"), std::string::npos) << line;
      expected += static_cast<int>(count);
      dropped += count;
      ++notices;
    }
  }
  EXPECT_EQ(expected, kLines);
  EXPECT_GE(notices, 1u);
  EXPECT_EQ(writer.lost(), dropped);
}

// The reader went away: writes fail with EPIPE instead of ending the
// process by SIGPIPE, and the lines are counted as lost.
TEST(LogWriter, OutputWhoseReaderLeftCostsLinesNotTheProcess) {
  Pipe pipe;
  pipe.closeRead();
  web::LogWriter writer(pipe.write);
  ASSERT_TRUE(returnsPromptly([&] {
    for (int i = 0; i < 10; ++i) writer.write(numbered(i));
  }));
  writer.flush(std::chrono::seconds(5));
  EXPECT_EQ(writer.lost(), 10u);
}

TEST(LogLine, IsDatedAndEndsWithALineFeed) {
  const std::string line = web::logLine("hello");
  ASSERT_EQ(line.size(), 20u + 6u);
  EXPECT_EQ(line.substr(20), "hello\n");
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[7], '/');
  EXPECT_EQ(line[13], ':');
}

// The line built in place has the same stamp and shape, numbers in decimal,
// and past its room is cut, still ending with a line feed.
TEST(FixedLogLine, IsDatedAndCutToItsRoom) {
  const std::string longText(2 * web::kFixedLogLineSize, 'x');
  const struct {
    std::string_view first;
    std::uint64_t number;
    std::string_view last;
    std::string expected;
  } cases[] = {
      {"dropped ", 0, "", "dropped 0\n"},
      {"", 18446744073709551615u, " lines", "18446744073709551615 lines\n"},
      {longText, 7, "never shown", std::string(web::kFixedLogLineSize - 1 - 20, 'x') + "\n"},
  };
  for (const auto& c : cases) {
    web::FixedLogLine built;
    built << c.first << c.number << c.last;
    const std::string line(built.line());
    ASSERT_GE(line.size(), 20u);
    // "YYYY/MM/DD HH:MM:SS "
    for (const auto& [at, sign] :
         {std::pair{4, '/'}, {7, '/'}, {10, ' '}, {13, ':'}, {16, ':'}, {19, ' '}}) {
      EXPECT_EQ(line[at], sign) << line;
    }
    EXPECT_EQ(line.substr(20), c.expected);
  }
}

}  // namespace
