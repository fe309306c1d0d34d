#pragma once

// Running a route's handler for a request: on the network thread, or on the
// worker pool within its backlog. A handler that throws costs its
// connection, never the server.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "web/connection.hpp"
#include "web/request.hpp"
#include "web/response_writer.hpp"
#include "web/router.hpp"

namespace web {

// Runs the handler here; false when it threw, and then the connection is
// dropped without an answer.
bool runHandler(ConnectionContext& context, const Call& call, Request& request,
                ResponseWriter& writer) noexcept;

// runHandler on the worker pool, within its backlog (past it, a 503 is the
// answer); the connection resumes on its own thread. False, and the
// connection is dropped with the requests it has sent behind this one, when
// the handler threw or the client has gone: before the work is queued,
// before it starts, or while the handler ran and asked.
boost::asio::awaitable<bool> runOnWorkers(ConnectionContext& context, const Call& call,
                                          Request& request, ResponseWriter& writer);

// "http: handler for TARGET" and what happened, in the server's log.
void logHandlerFailure(ConnectionContext& context, std::string_view target, std::string_view what,
                       std::string_view detail = {}) noexcept;

}  // namespace web
