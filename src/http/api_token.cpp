/*
 * Runs the wrapped handler only when the request's token header equals the configured key.
 */
#include "http/api_token.h"

#include <openssl/crypto.h>

#include "http/header_text.h"

namespace vex::http {

bool api_token_matches(std::optional<std::string_view> header,
                       const std::optional<std::string>& key) {
  // An empty key is no key: it would let an empty header through.
  if (!header || !key || key->empty() || !is_visible_header_text(*header)) return false;
  // CRYPTO_memcmp reads key->size() bytes from both buffers, so a shorter header must leave here.
  if (header->size() != key->size()) return false;
  return CRYPTO_memcmp(header->data(), key->data(), key->size()) == 0;
}

Middleware api_token_check(std::optional<std::string> key) {
  return [key = std::move(key)](Request& req, const Handler& next)
             -> boost::asio::awaitable<Response> {
    // The key lives in the closure, not the coroutine frame; the middleware must outlive this
    // check.
    if (!api_token_matches(req.header("x-api-token"), key))
      co_return error_body_response(Status::unauthorized, "invalid-api-token", "Invalid API Key");
    co_return co_await next(req);
  };
}

}  // namespace vex::http
