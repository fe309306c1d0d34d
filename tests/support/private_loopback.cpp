// Usage: private_loopback COMMAND [ARG...]
//
// Runs a test that starts the real server on port 3000. Where it may (as
// root, where the sandbox allows new namespaces), it gives the test a network
// namespace of its own whose only interface is a loopback, so that another
// program on the machine's port 3000, or another such test, cannot answer in
// the server's place. Where it may not, the test shares the machine's
// network: then a taken port is said plainly, instead of the test failing in
// ways that look like bugs in the server.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr std::uint16_t kPort = 3000;
constexpr int kUsage = 2;
constexpr int kPortTaken = 1;

// A new namespace has its loopback interface down; ::1 and 127.0.0.1 appear
// once it is up.
bool bringLoopbackUp(std::string& error) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ok = ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
  }
  if (!ok) error = std::string("bringing lo up: ") + std::strerror(errno);
  ::close(s);
  return ok;
}

// Binds and listens as the server does (every address, IPv6 with IPv4
// mapped, or IPv4 alone on a host without IPv6) and reports the error that
// the server would meet, or 0.
int listenLikeTheServer() {
  int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  const int off = 0;
  int error = 0;
  if (s >= 0) {
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(kPort);
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(s, 1) != 0) {
      error = errno;
    }
    ::close(s);
    if (error != EAFNOSUPPORT && error != EADDRNOTAVAIL) return error;
  }
  s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(kPort);
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  error = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(s, 1) != 0) {
    error = errno;
  }
  ::close(s);
  return error;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: private_loopback COMMAND [ARG...]\n");
    return kUsage;
  }
  std::string why;
  if (::unshare(CLONE_NEWNET) == 0) {
    if (!bringLoopbackUp(why)) {
      std::fprintf(stderr, "private_loopback: a private network was made, but %s\n", why.c_str());
      return kUsage;
    }
  } else {
    why = std::strerror(errno);
    if (const int error = listenLikeTheServer(); error != 0) {
      std::fprintf(stderr,
                   "port %u is taken on this machine (%s), and no private network could be made "
                   "for the test (%s; it needs root and a sandbox that allows new network "
                   "namespaces). This test starts the real server on that port: stop the "
                   "program that holds it and run the tests again.\n",
                   unsigned{kPort}, std::strerror(error), why.c_str());
      return kPortTaken;
    }
  }
  ::execvp(argv[1], argv + 1);
  std::fprintf(stderr, "private_loopback: cannot run %s: %s\n", argv[1], std::strerror(errno));
  return kUsage;
}
