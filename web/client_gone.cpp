#include "web/client_gone.hpp"

#include <poll.h>

#include <cerrno>

namespace web {

bool peerGone(int fd) noexcept {
  // POLLRDHUP is asked for only to be told apart: a FIN alone leaves the
  // sending direction open. A reset sets a socket error (POLLERR) and closes
  // both directions (POLLHUP).
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

}  // namespace web
