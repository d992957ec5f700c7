// The one key a proxied URL is related under, and its look-up.
//
// Every route that takes a "proxy" URL (serving, HEAD, details, processing, and the
// management endpoints) turns it into the same key, so that one remote file has one alias
// however its URL is spelled: the URL as the URL Standard serialises it (scheme and host in
// lower case, the default port dropped, backslashes of special schemes as slashes), with its
// percent-encoding normalised (hex digits in upper case, unreserved characters decoded) and
// the "." and ".." path segments resolved.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/alias.h"
#include "repo/repo.h"

namespace vex::handlers {

// The key of a proxied URL; a text that is no URL is its own key.
std::string proxy_key(std::string_view url);

// The alias related to the proxied URL, if any. Relations recorded before the key resolved
// dot segments and normalised percent-encoding (the plain serialisation) are found too.
boost::asio::awaitable<repo::RepoResult<std::optional<Alias>>> related_proxy(repo::ArcRepo repo,
                                                                            std::string url);

}  // namespace vex::handlers
