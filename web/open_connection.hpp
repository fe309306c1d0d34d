#pragma once

// What lasts of a connection from its accept to its close, and how it waits
// between requests: as this and one read, with no coroutine, buffer or
// answer. Each run of requests on it is a Connection (connection.cpp),
// served by one of its thread's coroutines (RequestRunners), which hands it
// back when it goes idle.

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "web/idle_connections.hpp"
#include "web/limits.hpp"

namespace web {

struct ConnectionContext;
struct ThreadConnections;

// Its socket, its place among the thread's idle connections, and the first
// bytes of its next request.
class OpenConnection final : public IdleConnections::Member {
 public:
  OpenConnection(boost::asio::ip::tcp::socket s, ConnectionContext& c,
                 ThreadConnections& t) noexcept;
  ~OpenConnection();

  boost::asio::ip::tcp::socket socket;
  ConnectionContext& context;
  ThreadConnections& thread;
  std::array<char, kIdleReadSize> firstBytes;  // of a request, read while idle
};

// A request begun: its connection, and how many of its first bytes came.
struct Begun {
  std::unique_ptr<OpenConnection> open;
  std::size_t firstBytes = 0;
};

// Waits for the first bytes of the connection's next request, listed as
// idle; they hand it to one of the thread's coroutines (RequestRunners).
void awaitRequest(std::unique_ptr<OpenConnection> open) noexcept;

// Hands the request to one of the thread's coroutines: on the thread,
// inside one of its loop's handlers. In network_thread.cpp.
void startRequest(ThreadConnections& thread, Begun begun);

// Serves the requests that follow the first bytes, one after another: the
// connection comes back when it waits, empty, for its next request; nothing
// when it has ended (closed). In connection.cpp.
boost::asio::awaitable<std::unique_ptr<OpenConnection>> serveRequests(Begun begun);

void logDropped(ConnectionContext& context, std::string_view what) noexcept;

}  // namespace web
