#pragma once

// Whether the far end of a connection can still be answered, asked of the
// socket itself.

namespace web {

// True when no answer can reach the peer of the connected stream socket
// `fd` any more: the connection was reset or failed (a pending socket
// error), or it is shut in both directions. A peer that has only ended its
// sending (a FIN: a half-close, RFC 9112 9.6) may still be reading and is
// not gone. Never waits; safe from any thread while the socket stays open.
bool peerGone(int fd) noexcept;

}  // namespace web
