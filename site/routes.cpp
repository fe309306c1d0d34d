#include "site/routes.hpp"

#include "site/pages.hpp"
#include "site/pictures.hpp"

web::Router siteRoutes() {
  web::Router router;
  // Pages are constants and answer at once, and so do the triangle and small
  // snowflakes; larger snowflakes are drawn off the network threads.
  router.handle("/pippo", pippoPage);
  router.handle("/pluto", plutoPage);
  router.handle("/nostraimmagine.png", imgPage);
  router.handle("/natale", natalePage);
  router.handle("/curvakoch.png", curvaKochRoute);
  router.handle("/form", formPage);
  return router;
}
