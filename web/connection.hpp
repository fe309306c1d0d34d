#pragma once

// One HTTP/1.1 connection: requests read, answered and kept alive in turn.

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "web/idle_connections.hpp"
#include "web/log.hpp"
#include "web/memory_budget.hpp"
#include "web/router.hpp"
#include "web/worker_backlog.hpp"

namespace web {

// What every connection of a server shares; read-only once serving starts.
struct ConnectionContext {
  const Router& router;
  LogSink log;
  boost::asio::thread_pool& workers;
  std::chrono::steady_clock::duration headTimeout;
  std::chrono::steady_clock::duration bodyTimeout;
  MemoryBudget& budget;
  WorkerBacklog& backlog;
};

// Serves the socket until the connection ends, then closes it. Nothing that
// happens on it, not even running out of memory, reaches beyond it. `idle`
// is the list of the calling thread's connections, where it is listed while
// idle.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             ConnectionContext& context, IdleConnections& idle);

}  // namespace web
