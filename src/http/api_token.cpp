#include "http/api_token.h"

#include <openssl/crypto.h>

#include <mutex>

#include "http/header_text.h"
#include "trace/trace.h"

namespace vex::http {

bool api_token_matches(std::optional<std::string_view> header,
                       const std::optional<std::string>& key) {
  if (!header || !key || !is_visible_header_text(*header)) return false;
  if (header->size() != key->size()) return false;
  if (key->empty()) return true;
  return CRYPTO_memcmp(header->data(), key->data(), key->size()) == 0;
}

Middleware api_token_check(std::optional<std::string> key) {
  if (key && key->empty()) {
    static std::once_flag warned;
    std::call_once(warned, [] {
      VEX_EVENT(trace::Level::Warn, "vexilo::middleware::internal",
                "The configured API key is empty: an empty x-api-token header opens the "
                "internal routes");
    });
  }
  return [key = std::move(key)](Request& req, const Handler& next)
             -> boost::asio::awaitable<Response> {
    if (!api_token_matches(req.header("x-api-token"), key))
      co_return error_body_response(Status::unauthorized, "invalid-api-token", "Invalid API Key");
    co_return co_await next(req);
  };
}

}  // namespace vex::http
