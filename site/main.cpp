#include <cstdio>
#include <string>

#include "site/address.hpp"
#include "site/routes.hpp"
#include "web/allocation.hpp"
#include "web/server.hpp"

int main() {
  // The malloc thresholds, explained with the input buffer's own (web/allocation.hpp).
  web::setAllocationPolicy();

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
