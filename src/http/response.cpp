/*
 * Builds text, JSON and error responses, each through text_response, which sets the status,
 * content type and body, and formats status codes as labels.
 */
#include "http/response.h"

#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

namespace vex::http {

Response text_response(Status status, std::string body, std::string_view content_type) {
  Response r(status);
  r.head.set(beast_http::field::content_type, content_type);
  r.body = std::move(body);
  return r;
}

Response json_response(Status status, std::string json) {
  return text_response(status, std::move(json), "application/json");
}

Response error_body_response(Status status, std::string_view code, std::string_view msg) {
  nlohmann::json body = {{"code", code}, {"msg", msg}};
  // Invalid UTF-8 in the message becomes U+FFFD; the default handler would throw while the error
  // is being answered.
  return json_response(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string status_label(unsigned code) {
  auto s = beast_http::int_to_status(code);
  std::string out = std::to_string(code) + " ";
  // Codes that Beast does not list map to unknown, so 299 gives "299 <unknown status code>".
  if (s == Status::unknown) return out + "<unknown status code>";
  out += beast_http::obsolete_reason(s);
  return out;
}

}  // namespace vex::http
