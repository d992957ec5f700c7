// Taking content away and looking it up: delete by token (public), and the internal
// endpoints purge, delete alias, aliases, identifier, the not-found image, variant clean-up
// and hash pages. None of them touches the store: files go through the clean-up jobs.
//
// The delete token is a credential: the delete span records the file name only, and no
// handler here writes a token to a span, a log line or a metric.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/alias.h"
#include "core/error.h"
#include "core/result.h"
#include "http/request.h"
#include "http/response.h"
#include "repo/repo.h"

namespace vex::handlers {

// DELETE and GET /image/delete/{delete_token}/{filename}: 204.
boost::asio::awaitable<http::Response> delete_(http::Request& req);
// POST /internal/delete?alias=|proxy=: queues the alias clean-up with the stored token.
boost::asio::awaitable<http::Response> delete_alias(http::Request& req);
// POST /internal/purge?alias=|proxy=: queues the hash clean-up, answers the aliases.
boost::asio::awaitable<http::Response> purge(http::Request& req);
// GET /internal/aliases?alias=|proxy=
boost::asio::awaitable<http::Response> aliases(http::Request& req);
// GET /internal/identifier?alias=|proxy=
boost::asio::awaitable<http::Response> fetch_identifier(http::Request& req);
// POST /internal/set_not_found with {"alias": ...}: records the "404-alias" setting.
boost::asio::awaitable<http::Response> set_not_found(http::Request& req);
// DELETE /internal/variants: queues the clean-up of every variant.
boost::asio::awaitable<http::Response> clean_variants(http::Request& req);
// GET /internal/hashes?slug=&timestamp=&limit=
boost::asio::awaitable<http::Response> hash_page(http::Request& req);

}  // namespace vex::handlers
