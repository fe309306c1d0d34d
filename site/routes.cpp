#include "site/routes.hpp"

#include "site/pages.hpp"
#include "site/pictures.hpp"

namespace site {

web::Router siteRoutes() {
  web::Router router;
  // Pages are constants and answer at once. The triangle and small
  // snowflakes are drawn on the network threads too, in a few microseconds,
  // and their answers go out at the end of the thread's turn; larger
  // snowflakes are drawn off the network threads.
  router.handle("/pippo", pippoPage);
  router.handle("/pluto", plutoPage);
  router.handle("/nostraimmagine.png", imgPage, web::Dispatch::Inline);
  router.handle("/natale", natalePage);
  router.handle("/curvakoch.png", curvaKoch, curvaKochPlace);
  router.handle("/form", formPage);
  return router;
}

}  // namespace site
