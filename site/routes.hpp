#pragma once

#include "web/router.hpp"

// The site's route table: every page and picture it serves, and where each
// runs.
web::Router siteRoutes();
