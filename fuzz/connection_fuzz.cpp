// Raw bytes on one connection, usually several pipelined requests, through the
// whole connection code to the bytes answered. The answer must be a clean
// sequence of responses, every handler run must show up as exactly one of
// them, in order, and no handler may run for a request the server refused.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "web/router.hpp"
#include "web/server.hpp"

namespace {

// A fuzz input that the server does not answer within this time is a hang.
constexpr int kAnswerTimeoutMs = 5000;

std::atomic<int> handlerRuns{0};

[[noreturn]] void fail(const char* what, std::string_view answer) {
  std::fprintf(stderr, "connection fuzz: %s\n--- answer (%zu bytes) ---\n%.*s\n", what,
               answer.size(), static_cast<int>(std::min<std::size_t>(answer.size(), 4096)),
               answer.data());
  std::abort();
}

// Every handler marks its answer with its run number, so that the answers
// can be matched against the runs.
void mark(web::ResponseWriter& w) { w.setHeader("X-Run", std::to_string(++handlerRuns)); }

void writeForm(web::ResponseWriter& w, web::Request& r) {
  // A body starting with "HTTP/" would make the answer ambiguous to split.
  std::string body = "form ";
  body.append(r.method()).append(" a=").append(r.formValue("a"));
  body.append(" liv=").append(r.formValue("liv")).append(" segm=").append(r.formValue("segm"));
  w.write(body);
}

void echoHandler(web::ResponseWriter& w, web::Request& r) {
  mark(w);
  std::string body = "echo ";
  body.append(r.method()).append(" ").append(r.target()).append(" ").append(r.header("Host"));
  w.write(body);
}

void formHandler(web::ResponseWriter& w, web::Request& r) {
  mark(w);
  writeForm(w, r);
}

void emptyHandler(web::ResponseWriter& w, web::Request&) { mark(w); }

// Lets the input pick a status, including ones that carry no body.
void statusHandler(web::ResponseWriter& w, web::Request& r) {
  mark(w);
  static constexpr int kStatuses[] = {200, 201, 204, 302, 304, 404, 418, 500, 503};
  const std::string& s = r.formValue("s");
  const int status = kStatuses[(s.empty() ? 0 : static_cast<unsigned char>(s[0])) % 9];
  w.setHeader("Content-Type", "text/plain");
  w.writeHeader(status);
  w.write("status body");
  w.setHeader("X-Too-Late", "ignored");  // after the first write: must not show
}

void closeHandler(web::ResponseWriter& w, web::Request&) {
  mark(w);
  w.setHeader("Connection", "close");
  w.write("closing");
}

// A handler that fails: the connection is dropped without an answer.
void throwHandler(web::ResponseWriter&, web::Request&) { throw std::runtime_error("handler"); }

// Picks the thread per request, from a form value, as heavy routes may.
web::Placement pickDispatch(web::Request& r) {
  return {r.formValue("w").empty() ? web::Dispatch::Inline : web::Dispatch::Worker};
}

const web::Router& router() {
  static const web::Router r = [] {
    web::Router r;
    r.handle("/echo", echoHandler);
    r.handle("/form", formHandler);
    r.handle("/draw", formHandler, web::Dispatch::Worker);
    r.handle("/pick", formHandler, pickDispatch);
    r.handle("/empty", emptyHandler);
    r.handle("/status", statusHandler);
    r.handle("/close", closeHandler);
    r.handle("/throw", throwHandler);
    return r;
  }();
  return r;
}

web::ServerOptions oneThreadEach() {
  web::ServerOptions options;
  options.log = [](std::string_view) {};
  options.networkThreads = 1;
  options.workerThreads = 1;
  return options;
}

web::Server& server() {
  static web::Server s(router(), oneThreadEach());
  return s;
}

// Writes the whole input, then half-closes, reading the answer all along so
// that neither side can block the other. Returns the whole answer.
std::string talk(int fd, std::string_view input) {
  std::string answer;
  std::size_t sent = 0;
  bool halfClosed = false;
  if (input.empty()) {
    shutdown(fd, SHUT_WR);
    halfClosed = true;
  }
  char buf[16384];
  while (true) {
    pollfd p{fd, static_cast<short>(POLLIN | (halfClosed ? 0 : POLLOUT)), 0};
    const int n = poll(&p, 1, kAnswerTimeoutMs);
    if (n == 0) fail("no answer in time", answer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("poll failed", answer);
    }
    if (!halfClosed && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t w = send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (w > 0) sent += static_cast<std::size_t>(w);
      // The server may close before reading everything: stop sending then.
      if (w < 0 && errno != EAGAIN && errno != EINTR) sent = input.size();
      if (sent == input.size()) {
        shutdown(fd, SHUT_WR);
        halfClosed = true;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r == 0) break;
      if (r > 0) {
        answer.append(buf, static_cast<std::size_t>(r));
      } else if (errno != EAGAIN && errno != EINTR) {
        break;  // reset by the server: what came before is the answer
      }
    }
  }
  return answer;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Splits the answer into responses and checks each, against the handler runs
// seen during this input.
// Returns how many final responses there were.
int checkAnswer(std::string_view answer, int runsBefore, int runsAfter) {
  std::size_t at = 0;
  int nextRun = runsBefore + 1;
  int finals = 0;
  bool closed = false;
  while (at < answer.size()) {
    if (closed) fail("bytes after a response that closed the connection", answer);
    const std::string_view rest = answer.substr(at);
    if (!rest.starts_with("HTTP/1.1 ")) fail("response does not start with HTTP/1.1", answer);
    if (rest.size() < 13 || !isDigit(rest[9]) || !isDigit(rest[10]) || !isDigit(rest[11]) ||
        rest[12] != ' ') {
      fail("status is not three digits and a space", answer);
    }
    const int status = (rest[9] - '0') * 100 + (rest[10] - '0') * 10 + (rest[11] - '0');
    const std::size_t headEnd = rest.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) fail("response head never ends", answer);
    const std::string_view head = rest.substr(0, headEnd + 2);
    at += headEnd + 4;

    if (status == 100) {
      if (head != "HTTP/1.1 100 Continue\r\n") fail("interim response with extra lines", answer);
      continue;
    }
    if (status < 200) fail("final response with a 1xx status", answer);
    ++finals;

    // Header lines: "Name: value", nothing that could split a line.
    std::string_view lines = head.substr(head.find("\r\n") + 2);
    long contentLength = -1;
    bool hasDate = false;
    bool close = false;
    int run = 0;
    while (!lines.empty()) {
      const std::size_t eol = lines.find("\r\n");
      const std::string_view line = lines.substr(0, eol);
      lines.remove_prefix(eol + 2);
      if (line.find_first_of("\r\n") != std::string_view::npos) fail("bare line break", answer);
      const std::size_t colon = line.find(": ");
      if (colon == std::string_view::npos || colon == 0) fail("malformed header line", answer);
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = line.substr(colon + 2);
      if (equalsIgnoreCase(name, "Content-Length")) {
        if (contentLength >= 0) fail("two Content-Length headers", answer);
        if (value.empty() || value.size() > 9) fail("odd Content-Length", answer);
        contentLength = 0;
        for (char c : value) {
          if (!isDigit(c)) fail("odd Content-Length", answer);
          contentLength = contentLength * 10 + (c - '0');
        }
      } else if (equalsIgnoreCase(name, "Date")) {
        hasDate = true;
      } else if (equalsIgnoreCase(name, "Connection")) {
        close = equalsIgnoreCase(value, "close");
      } else if (equalsIgnoreCase(name, "X-Run")) {
        run = std::atoi(std::string(value).c_str());
      } else if (equalsIgnoreCase(name, "X-Too-Late")) {
        fail("a header set after the first write was sent", answer);
      }
    }
    if (!hasDate) fail("no Date header", answer);
    const bool bodyless = status == 204 || status == 304;
    if (bodyless != (contentLength < 0)) fail("Content-Length where it does not belong", answer);

    if (run != 0) {
      if (run != nextRun) fail("answers out of step with the handler runs", answer);
      ++nextRun;
    }
    if (status == 400 || status == 408 || status == 431 || status == 417 || status == 501 ||
        status == 505) {
      if (run != 0) fail("a handler ran for a request the server refused", answer);
      if (!close) fail("a refused request left the connection open", answer);
    }

    // The body, unless the request was a HEAD: then the next response (or
    // the end) follows the head at once. No body here starts with "HTTP/".
    if (contentLength > 0) {
      const std::string_view after = answer.substr(at);
      const bool headOnly = after.empty() || after.starts_with("HTTP/1.");
      if (!headOnly) {
        if (after.size() < static_cast<std::size_t>(contentLength)) {
          fail("body shorter than its Content-Length", answer);
        }
        at += static_cast<std::size_t>(contentLength);
      }
    }
    closed = close;
  }
  if (nextRun != runsAfter + 1) fail("a handler ran but its answer is missing", answer);
  return finals;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  fcntl(fds[0], F_SETFL, O_NONBLOCK);

  const int runsBefore = handlerRuns.load();
  std::thread serving([fd = fds[1]] { server().serveSocket(fd); });
  const std::string answer = talk(fds[0], {reinterpret_cast<const char*>(data), size});
  // A server that stopped sending may still be reading what is left.
  shutdown(fds[0], SHUT_RDWR);
  serving.join();
  close(fds[0]);
  // For looking at a reproducer's answer by hand.
  static const bool show = std::getenv("FUZZ_SHOW_ANSWER") != nullptr;
  if (show) std::fprintf(stderr, "%s\n", answer.c_str());
  const int finals = checkAnswer(answer, runsBefore, handlerRuns.load());
  // Every request answered needs a head of its own, ending in an empty
  // line; at most one more answer refuses what is left.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  int heads = 0;
  for (std::size_t at = input.find("\r\n\r\n"); at != std::string_view::npos;
       at = input.find("\r\n\r\n", at + 4)) {
    ++heads;
  }
  if (finals > heads + 1) fail("more answers than the input holds requests", answer);
  return 0;
}
