#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "web/limits.hpp"
#include "web/log.hpp"
#include "web/router.hpp"

namespace web {

struct ServerOptions {
  LogSink log;  // where the server's own log lines go; stderr when empty
  // Threads doing network work, and threads for Dispatch::Worker handlers;
  // 0: one per CPU the process may use (usableCpus, web/cpus.hpp).
  unsigned networkThreads = 0;
  unsigned workerThreads = 0;
  // A request head must be complete within this time of its first byte.
  std::chrono::steady_clock::duration headTimeout = kHeadTimeout;
  // A body being read must not pause longer than this between its bytes.
  std::chrono::steady_clock::duration bodyTimeout = kBodyTimeout;
  // Bytes that all connections together may hold for their requests (heads,
  // form bodies, answers waiting for their client); 0: derived from the
  // memory the process may use (memoryBudgetFor, web/memory_budget.hpp).
  std::size_t memoryBudget = 0;
  // A network thread's connections count as near the descriptor limit at
  // this many: each new one then closes the thread's oldest idle one.
  // 0: the thread's share of the descriptor limit, less a few.
  std::size_t maxConnectionsPerThread = 0;
  // Coroutines a network thread keeps parked between the requests they
  // serve; none: its share of kParkedRunners.
  std::optional<std::size_t> parkedRunners;
  // Estimated work the worker pool may hold per worker thread.
  std::chrono::microseconds workerBacklog = kWorkerBacklog;
};

// An HTTP/1.1 server for one router: bind with listen(), serve with run().
// Constructing one bounds the process's malloc arenas (kMallocArenas).
class Server {
 public:
  explicit Server(const Router& router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `port` (0: any free port) on every local address, IPv6 and IPv4,
  // falling back to IPv4 alone where IPv6 is missing. "" on success, else a
  // sentence naming the address and the reason.
  std::string listen(std::uint16_t port);
  // The bound port, once listen() succeeded.
  std::uint16_t port() const noexcept;

  // Serves until stop() (then returns "") or until the listener breaks (then
  // returns a sentence naming the address and the reason).
  std::string run();
  // Ends run() from any thread. Open connections are dropped.
  void stop();

  // Serves one already connected stream socket (TCP, or one end of a
  // socketpair) on the calling thread until the connection ends, then closes
  // it. Needs no listen(): tests and fuzzers drive the connection code with it.
  void serveSocket(int fd);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Serves HTTP/1.1 on `port` of every local address (IPv6 and IPv4) with the
// router's routes until the process ends. Returns only when listening fails
// or the listener breaks, with a sentence that names the address and reason.
std::string listenAndServe(std::uint16_t port, const Router& router);

}  // namespace web
