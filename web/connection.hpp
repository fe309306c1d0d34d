#pragma once

// One HTTP/1.1 connection: requests read, answered and kept alive in turn.

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "web/idle_connections.hpp"
#include "web/limits.hpp"
#include "web/log.hpp"
#include "web/memory_budget.hpp"
#include "web/router.hpp"
#include "web/worker_backlog.hpp"

namespace web {

// What every connection of a server shares; read-only once serving starts.
struct ConnectionContext {
  const Router& router;
  LogSink log;
  boost::asio::io_context& workers;  // run by the worker threads
  std::chrono::steady_clock::duration headTimeout;
  std::chrono::steady_clock::duration bodyTimeout;
  MemoryBudget& budget;
  WorkerBacklog& backlog;
};

class RequestRunners;

// What a network thread keeps for its connections: the list of them, and
// the coroutines that serve their requests. It outlives the connections
// still open when the thread's loop is destroyed, which end with it.
struct ThreadConnections {
  // `parkedRunners`, `spareExchanges`: how many coroutines and exchanges of
  // finished requests are kept between requests.
  // `releaseAfterClosed`: see MemoryRelease.
  ThreadConnections(std::size_t parkedRunners, std::size_t spareExchanges,
                    std::size_t releaseAfterClosed = kReleaseAfterClosed);
  ~ThreadConnections();
  ThreadConnections(const ThreadConnections&) = delete;
  ThreadConnections& operator=(const ThreadConnections&) = delete;

  // Ends the coroutines kept between requests, which hold the loop's work:
  // once the loop has stopped, before it is destroyed.
  void endParkedRunners() noexcept;

  IdleConnections idle;  // with the count of the thread's connections
  std::size_t spareExchanges;
  std::unique_ptr<RequestRunners> runners;
};

// Serves the socket until the connection ends, then closes it. Nothing that
// happens on it, not even running out of memory, reaches beyond it. Called
// on the thread whose loop the socket belongs to, with `thread` what that
// thread keeps, in whose count the connection is already (handedOver).
void serveConnection(boost::asio::ip::tcp::socket socket, ConnectionContext& context,
                     ThreadConnections& thread) noexcept;

}  // namespace web
