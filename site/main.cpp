#include <malloc.h>

#include <cstdio>
#include <string>

#include "site/address.hpp"
#include "site/routes.hpp"
#include "web/server.hpp"

int main() {
  // Each picture takes and gives back some 100 kB of bitmaps and buffers.
  // By default the allocator hands such memory back to the system as soon as
  // the heap's free top passes 128 kB, and faults it in again on the next
  // request; a free top of up to 1 MiB is kept instead. Blocks of 1 MiB and
  // more (request bodies, large form fields) come from the system and go
  // back to it at once.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);

  const web::Router router = site::siteRoutes();

  // Announced before the socket opens, in one unbuffered write, so the line
  // shows even on a pipe and even when listening then fails.
  const std::string line = "Listening on " + std::string(site::baseURL) + "/\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  const std::string failure = web::listenAndServe(site::kPort, router);
  std::fprintf(stderr, "%s\n", failure.c_str());
  return 1;
}
