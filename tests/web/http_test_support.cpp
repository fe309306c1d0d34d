/*
 * Runs a web server on a thread of its own and talks to it through a plain socket client, so that
 * tests can send exact bytes and look at the answers. TestServer listens before its thread starts,
 * and its destructor stops the server and then joins. Client collects received bytes in buffered_
 * and takes one response at a time off the front, so pipelined answers come out in order.
 * DescriptorsExhausted leaves the process a single free descriptor when it has been built.
 */
#include "tests/web/http_test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace webtest {
namespace {

// Limit for one wait in poll, not for a whole call: a peer that keeps sending a byte at a time
// restarts it.
constexpr double kTimeoutSeconds = 10;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

web::ServerOptions TestServer::withLog(web::ServerOptions options, TestServer* self) {
  if (!options.log) {
    // Set up while the TestServer is still being built, so it only stores the pointer; mutex_ and
    // log_ are first touched when a line is logged. A log function given by the caller is kept,
    // and log_ then stays empty.
    options.log = [self](std::string_view line) {
      std::lock_guard lock(self->mutex_);
      self->log_.emplace_back(line);
    };
  }
  return options;
}

TestServer::TestServer(const web::Router& router, web::ServerOptions options)
    : server_(router, withLog(std::move(options), this)) {
  const std::string failure = server_.listen(0);
  if (!failure.empty()) throw std::runtime_error(failure);
  thread_ = std::thread([this] { server_.run(); });
}

TestServer::~TestServer() {
  server_.stop();
  thread_.join();
}

std::vector<std::string> TestServer::logLines() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<std::string> TestServer::waitForLogLines(std::size_t n, double seconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    auto lines = logLines();
    // On timeout the lines so far are returned, which may be fewer than n.
    if (lines.size() >= n || std::chrono::steady_clock::now() > deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return {};
}

bool Response::has(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return true;
  }
  return false;
}

Client::Client(std::uint16_t port, const char* host) {
  const bool v6 = std::strchr(host, ':') != nullptr;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // Turns off Nagle's algorithm, which could hold a small write back until the one before it is
  // acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int rc;
  if (v6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    ::inet_pton(AF_INET6, host, &addr.sin6_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &addr.sin_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(kTimeoutSeconds * 1000)) <= 0) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error; the default SIGPIPE would end the
    // test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Client::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void Client::resetClose() {
  // Linger on with a time of 0 makes close send a reset rather than an orderly end.
  const linger now{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(fd_);
  fd_ = -1;
}

bool Client::readMore() {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(kTimeoutSeconds * 1000)) <= 0) return false;
  char buf[65536];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  buffered_.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool Client::fill(std::size_t n) {
  while (buffered_.size() < n) {
    if (!readMore()) return false;
  }
  return true;
}

Response Client::read(bool head) {
  Response r;
  std::size_t end;
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore()) return r;
  }
  // Keeps the last field's line break, so that the search for a line end below succeeds for that
  // field too.
  const std::string headText = buffered_.substr(0, end + 2);
  buffered_.erase(0, end + 4);
  std::size_t pos = headText.find("\r\n");
  r.statusLine = headText.substr(0, pos);
  // In "HTTP/1.1 200 OK" the code fills offsets 9 to 11, hence the check for at least 12
  // characters.
  if (r.statusLine.size() >= 12) r.status = std::atoi(r.statusLine.c_str() + 9);
  pos += 2;
  while (pos < headText.size()) {
    const std::size_t eol = headText.find("\r\n", pos);
    const std::string line = headText.substr(pos, eol - pos);
    pos = eol + 2;
    const std::size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  const bool informational = r.status >= 100 && r.status < 200;
  if (head || informational || r.status == 204 || r.status == 304) return r;
  if (r.has("Content-Length")) {
    const std::size_t len = std::stoul(r.header("Content-Length"));
    if (!fill(len)) {
      // A body cut short is reported as no response at all.
      r.status = 0;
      return r;
    }
    r.body = buffered_.substr(0, len);
    buffered_.erase(0, len);
  } else {
    // readToEnd moves buffered_ out itself, so the left operand, held by reference, is empty when
    // the two are joined and no byte appears twice.
    r.body = buffered_ + readToEnd();
    buffered_.clear();
  }
  return r;
}

std::string Client::readToEnd(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::string out = std::move(buffered_);
  buffered_.clear();
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    // Short waits let the loop look at the deadline again while the peer is silent.
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool Client::peerClosed(double seconds) {
  if (!buffered_.empty()) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return false;
  char c;
  const ssize_t n = ::recv(fd_, &c, 1, 0);
  // A reset counts as closed just like an orderly end; a byte of data does not.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

Response roundTrip(std::uint16_t port, std::string_view request, bool head) {
  Client c(port);
  if (!c.send(request)) return {};
  return c.read(head);
}

std::string get(std::string_view target, std::string_view extraHeaders) {
  std::string r = "GET ";
  r.append(target).append(" HTTP/1.1\r\nHost: localhost\r\n").append(extraHeaders).append("\r\n");
  return r;
}

DescriptorsExhausted::DescriptorsExhausted() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("getrlimit failed");
  savedSoft_ = limit.rlim_cur;
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe < 0) throw std::runtime_error("no descriptor to start with");
  ::close(probe);
  // open returns the lowest free number, so at most 64 more fit below the new limit: with probe 7
  // the limit is 71, leaving 7 to 70.
  limit.rlim_cur = static_cast<rlim_t>(probe) + 64;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) throw std::runtime_error("setrlimit failed");
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler_.push_back(fd);
  if (filler_.empty()) throw std::runtime_error("no descriptor was taken");
  ::close(filler_.back());
  // Taken off the list so that the destructor does not close this number again, which may belong
  // to something else by then.
  filler_.pop_back();
}

DescriptorsExhausted::~DescriptorsExhausted() {
  for (int fd : filler_) ::close(fd);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // Only the soft limit was lowered, so an unprivileged process may raise it again.
    limit.rlim_cur = static_cast<rlim_t>(savedSoft_);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace webtest
