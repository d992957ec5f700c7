// The application data every handler of this area takes from its request: the process
// temporary directory, the repository, the store and the configuration. The route table
// registers all four for every route, so a missing one is a broken assembly and answers as
// an unknown error naming it.
#pragma once

#include <memory>
#include <utility>

#include "config/config_file.h"
#include "core/error.h"
#include "core/errors/dyn_error.h"
#include "core/result.h"
#include "http/request.h"
#include "repo/repo.h"
#include "tmp_file/tmp_file.h"

namespace vex::handlers {

template <class S>
struct State {
  std::shared_ptr<TmpDir> tmp_dir;
  repo::ArcRepo repo;
  S store;
  std::shared_ptr<const config::ConfigFile> config;
};

template <class S>
Result<State<S>, Error> request_state(const http::Request& req) {
  const auto* tmp_dir = req.data<std::shared_ptr<TmpDir>>();
  if (tmp_dir == nullptr) return Err(Error::from_foreign(DynError::msg("No TmpDir in request")));
  const auto* repo = req.data<repo::ArcRepo>();
  if (repo == nullptr) return Err(Error::from_foreign(DynError::msg("No repo in request")));
  const auto* store = req.data<S>();
  if (store == nullptr) return Err(Error::from_foreign(DynError::msg("No store in request")));
  const auto* config = req.data<std::shared_ptr<const config::ConfigFile>>();
  if (config == nullptr) return Err(Error::from_foreign(DynError::msg("No configuration in request")));
  return State<S>{*tmp_dir, *repo, *store, *config};
}

}  // namespace vex::handlers
