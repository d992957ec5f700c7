// The not-found image: the stored image an administrator set (setting "404-alias") to stand
// in for processed images of unknown aliases.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/alias.h"
#include "core/errors/wrapped.h"
#include "core/hash.h"
#include "core/result.h"
#include "repo/repo.h"

namespace vex::generate {

// The not-found image's alias and hash; none when none is set, when its alias does not
// decode or when the alias names no hash any more (both logged at WARN). Read anew each call.
boost::asio::awaitable<Result<std::optional<std::pair<Alias, Hash>>, RepoError>> not_found_hash(
    repo::ArcRepo repo);

}  // namespace vex::generate
