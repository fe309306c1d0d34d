#pragma once

// One HTTP/1.1 connection: requests read, answered and kept alive in turn.

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "web/log.hpp"
#include "web/memory_budget.hpp"
#include "web/network_thread.hpp"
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

// Serves the socket until the connection ends, then closes it. Nothing that
// happens on it, not even running out of memory, reaches beyond it. Called
// on the thread whose loop the socket belongs to, with `thread` what that
// thread keeps, in whose count the connection is already (handedOver).
void serveConnection(boost::asio::ip::tcp::socket socket, ConnectionContext& context,
                     ThreadConnections& thread) noexcept;

}  // namespace web
