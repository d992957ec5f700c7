// Response: what a handler answers.
//
// The body is empty, a complete text, or a stream of chunks that the server sends with
// chunked framing, or with the length of the handler's Content-Length header when it set one. Keepers are released once the response has been written to its
// end or dropped; the request metrics use one to record at the body's end.
#pragma once

#include <boost/beast/http/message.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/body.h"

namespace vex::http {

namespace beast_http = boost::beast::http;
using Status = beast_http::status;
using ResponseHead = beast_http::response_header<>;

struct Response {
  ResponseHead head;
  std::variant<std::monostate, std::string, ResponseBodyPtr> body;
  std::vector<std::shared_ptr<void>> keepers;
  // For an error response, what the log says of the failure when the body says less.
  std::string error_detail;
  // Called once the whole response was written and the client's end took every byte of it;
  // never when it was cut, or the client had gone before it came.
  std::function<void()> on_delivered;

  Response() = default;
  explicit Response(Status s) { head.result(s); }

  Status status() const { return head.result(); }
  unsigned status_code() const { return head.result_int(); }
  bool has_body() const { return !std::holds_alternative<std::monostate>(body); }
  bool is_streamed() const { return std::holds_alternative<ResponseBodyPtr>(body); }
  const std::string* text() const { return std::get_if<std::string>(&body); }
};

// A response with a text body and the given content type.
Response text_response(Status status, std::string body,
                       std::string_view content_type = "text/plain; charset=utf-8");

// A response with a JSON body (already serialised) and content type "application/json".
Response json_response(Status status, std::string json);

// The error body of the service and of the middleware refusals: {"code":...,"msg":...}.
Response error_body_response(Status status, std::string_view code, std::string_view msg);

// The status as its number, a blank and its standard reason phrase ("404 Not Found");
// "<unknown status code>" stands in for the phrase of a non-standard status.
std::string status_label(unsigned code);

}  // namespace vex::http
