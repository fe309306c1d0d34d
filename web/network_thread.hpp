#pragma once

// What a network thread keeps for its connections: their count, the list of
// the idle ones, and what it keeps between requests so that the next one,
// on whichever of its connections, is served in warm memory without
// allocating: the exchanges of finished requests and the coroutines that
// served them.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "web/connection_count.hpp"
#include "web/idle_connections.hpp"
#include "web/limits.hpp"
#include "web/request.hpp"
#include "web/response_writer.hpp"

namespace web {

// One request and the answer made for it: what a connection needs only
// while it serves a request.
struct Exchange {
  Request request;
  ResponseWriter writer;
  std::string head;                                 // the response head being sent
  std::array<boost::asio::const_buffer, 2> unsent;  // what of head and the body is left to send
};

// The exchanges of a network thread's finished requests, handed to its next
// ones, the last given the first taken. A request is then read and answered
// in memory that the thread has just used, still in its cache, rather than
// in memory of its own connection, gone cold while the connection was idle;
// and an idle connection holds none. With none kept, /pippo took 7,434
// instructions per answer rather than 6,059, /natale 9,709 rather than 7,502
// and the triangle 85,354 rather than 82,183
// (bench/load/answer_instructions.py).
class SpareExchanges {
 public:
  // `keep`: how many are kept at most.
  explicit SpareExchanges(std::size_t keep) : keep_(keep) {}

  std::unique_ptr<Exchange> take();
  // Keeps the exchange, cleared for the next request, unless enough are
  // kept already or its buffers are large: it then goes back to the system
  // whole, as after a request with a form body, a large head or answer.
  void give(std::unique_ptr<Exchange> exchange);

 private:
  std::vector<std::unique_ptr<Exchange>> spares_;
  std::size_t keep_;
};

class RequestRunners;

// It outlives the connections still open when the thread's loop is
// destroyed, which end with it. Used by its thread alone, but for `count`.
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

  ConnectionCount count;  // all of the thread's connections
  IdleConnections idle;   // those waiting for a request, oldest first
  SpareExchanges spares;
  std::unique_ptr<RequestRunners> runners;
};

}  // namespace web
