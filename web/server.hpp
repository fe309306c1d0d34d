#pragma once

#include <cstdint>
#include <string>

#include "web/router.hpp"

namespace web {

// Serves HTTP/1.1 on `port` of every local address (IPv6 and IPv4) with the
// router's routes until the process ends. Returns only when listening fails
// or the listener breaks, with a sentence that names the address and reason.
std::string listenAndServe(std::uint16_t port, const Router& router);

}  // namespace web
