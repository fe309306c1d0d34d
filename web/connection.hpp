#pragma once

// One HTTP/1.1 connection: requests read, answered and kept alive in turn.

#include <atomic>
#include <chrono>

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
// happens on it, not even running out of memory, reaches beyond it. Called
// on the thread whose loop the socket belongs to; `idle` is the list of that
// thread's connections, where it is listed while idle. `served` counts the
// connection: it is decremented when the connection ends.
void serveConnection(boost::asio::ip::tcp::socket socket, ConnectionContext& context,
                     IdleConnections& idle, std::atomic<int>& served) noexcept;

}  // namespace web
