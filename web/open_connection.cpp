#include "web/open_connection.hpp"

#include <exception>
#include <utility>

#include "web/asio_names.hpp"
#include "web/connection.hpp"

namespace web {

namespace {

// The descriptor is needed for a new connection: the socket closes now,
// and the wait for a next request ends; unless the request has begun.
bool closeIdle(IdleConnections::Member& m) noexcept {
  tcp::socket& socket = static_cast<OpenConnection&>(m).socket;
  error_code ec;
  if (socket.available(ec) != 0 && !ec) return false;
  socket.close(ec);
  return true;
}

}  // namespace

OpenConnection::OpenConnection(tcp::socket s, ConnectionContext& c, ThreadConnections& t) noexcept
    : Member(closeIdle), socket(std::move(s)), context(c), thread(t) {
  thread.count.opened();
}

OpenConnection::~OpenConnection() {
  thread.idle.remove(*this);
  thread.count.closed();
}

void logDropped(ConnectionContext& context, std::string_view what) noexcept {
  context.log((FixedLogLine() << "http: connection dropped: " << what).line());
}

// A read that waits on the readiness the socket is already registered for.
void awaitRequest(std::unique_ptr<OpenConnection> open) noexcept {
  OpenConnection& c = *open;
  ConnectionContext& context = c.context;
  c.thread.idle.add(c);
  try {
    c.socket.async_read_some(asio::buffer(c.firstBytes),
                             [open = std::move(open)](error_code ec, std::size_t n) mutable {
                               open->thread.idle.remove(*open);
                               // Closed as idle to free its descriptor, maybe after its read.
                               if (ec || !open->socket.is_open()) return;
                               ConnectionContext& context = open->context;
                               ThreadConnections& thread = open->thread;
                               try {
                                 startRequest(thread, {std::move(open), n});
                               } catch (const std::exception& e) {
                                 logDropped(context, e.what());
                               }
                             });
  } catch (const std::exception& e) {
    // The connection went with the handler that held it.
    logDropped(context, e.what());
  }
}

void serveConnection(tcp::socket socket, ConnectionContext& context,
                     ThreadConnections& thread) noexcept {
  try {
    // Writes then take what fits now and never wait inside the call
    // (sendAnswer()).
    if (error_code ec; socket.non_blocking(true, ec)) {
      thread.count.notStarted();
      return;
    }
    awaitRequest(std::make_unique<OpenConnection>(std::move(socket), context, thread));
  } catch (const std::exception& e) {
    thread.count.notStarted();
    logDropped(context, e.what());
  }
}

}  // namespace web
