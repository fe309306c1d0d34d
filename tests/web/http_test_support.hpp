#pragma once

// A server on an ephemeral port and a raw-socket client for HTTP tests.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "web/router.hpp"
#include "web/server.hpp"

namespace webtest {

// Serves `router` on 127.0.0.1/[::1] at a free port from a background thread,
// with the log captured.
class TestServer {
 public:
  explicit TestServer(const web::Router& router, web::ServerOptions options = {});
  ~TestServer();

  std::uint16_t port() const { return server_.port(); }
  std::vector<std::string> logLines() const;
  // Waits up to `seconds` for at least `n` log lines.
  std::vector<std::string> waitForLogLines(std::size_t n, double seconds = 5) const;

 private:
  static web::ServerOptions withLog(web::ServerOptions options, TestServer* self);

  mutable std::mutex mutex_;
  std::vector<std::string> log_;
  web::Server server_;
  std::thread thread_;
};

struct Response {
  std::string statusLine;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (case-insensitive), or "" when absent.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
};

// A blocking client socket with timeouts, so a broken server fails a test
// instead of hanging it.
class Client {
 public:
  explicit Client(std::uint16_t port, const char* host = "127.0.0.1");
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Sends everything; false if the peer stopped taking it.
  bool send(std::string_view bytes);
  void shutdownWrite();
  // Closes with a reset (SO_LINGER 0) rather than a FIN, as a client that
  // crashed or gave up would.
  void resetClose();
  // Reads one response; the body by Content-Length, else until the peer
  // closes. `head` for a response to HEAD (no body whatever the length).
  // Status 0 when no complete response arrived.
  Response read(bool head = false);
  // Reads until the peer closes (or the timeout), returning what came.
  std::string readToEnd(double seconds = 5);
  // True when the peer closes the connection within `seconds` with nothing
  // more to read; false if data arrives or it stays open.
  bool peerClosed(double seconds = 5);

 private:
  // Fills `buffered_` with at least `n` bytes; false on close or timeout.
  bool fill(std::size_t n);
  bool readMore();

  int fd_ = -1;
  std::string buffered_;
};

// Leaves the process one free descriptor while it lives: the descriptor
// limit lowered to a few above those open, and the rest taken up. The
// caller's next socket takes the free one; the server's accept then fails
// for lack of descriptors. Restores both when destroyed.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted();
  ~DescriptorsExhausted();
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

 private:
  std::vector<int> filler_;
  unsigned long long savedSoft_ = 0;
};

// Options for a server on `network` network threads and `workers` worker
// threads (0: one per usable CPU, as the server itself chooses).
inline web::ServerOptions onThreads(unsigned network, unsigned workers = 0) {
  web::ServerOptions options;
  options.networkThreads = network;
  options.workerThreads = workers;
  return options;
}

// One request on a fresh connection.
Response roundTrip(std::uint16_t port, std::string_view request, bool head = false);

// "GET <target> HTTP/1.1" with a Host header and optional extra lines.
std::string get(std::string_view target, std::string_view extraHeaders = {});

}  // namespace webtest
