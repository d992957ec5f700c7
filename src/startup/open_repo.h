// Opening the configured repository for the run sequence: the embedded engine's repository
// with its export route under /internal, or a named "not available" error.
#pragma once

#include <memory>

#include "config/config_file.h"
#include "http/routes.h"
#include "startup/startup.h"

namespace vex::repo::glisk {
class GliskRepo;
}

namespace vex::startup {

RunFuture<OpenedRepo> open_repository(const config::Repo& section);

// POST /export: copies the repository's database into a new dated directory under the
// export path; 201 {"msg":"ok"}, or the error's response.
ExtraInternalRoutes export_route(std::shared_ptr<const repo::glisk::GliskRepo> repo);

}  // namespace vex::startup
