#pragma once

// The short names the network code gives Boost.Asio's, in one place; for
// the web layer's own source files, not for its public headers.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using error_code = boost::system::error_code;

// Awaits an operation for its (error, result...) rather than throwing.
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace web
