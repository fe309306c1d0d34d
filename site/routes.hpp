#pragma once

#include "web/router.hpp"

namespace site {

// The site's route table: every page and picture it serves, and where each
// runs.
web::Router siteRoutes();

}  // namespace site
