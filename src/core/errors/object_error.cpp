/*
 * Turns an object store failure into three texts and a code. The full message of a Status joins
 * its status line and the response body, while public_message stops after the status line. Other
 * variants have a fixed message, so both texts agree for them.
 */
#include "core/errors/object_error.h"

#include <fmt/format.h>

#include "core/http_status.h"

namespace vex {

std::string object_err::Status::message() const { return status_line() + "\n" + body; }

std::string object_err::Status::status_line() const { return "Invalid status: " + http_status_text(status); }

std::string ObjectError::public_message() const {
  if (const Status* s = get_if<Status>()) return s->status_line();
  return message();
}

// The debug format quotes the body and escapes its line breaks, so status 404 with a two-line body
// logs as Status(404, "a\nb") on one line.
std::string object_err::Status::fields() const { return fmt::format("{}, {:?}", status, body); }

// The literals have static storage, so the returned view outlives the error.
std::string_view ObjectError::error_code() const noexcept {
  // No catch-all: a variant without a code does not compile.
  return std::visit(Overloaded{
                        [](const PathGenerator&) { return "parse-path-error"; },
                        [](const S3&) { return "object-request-error"; },
                        [](const IO&) { return "object-io-error"; },
                        [](const RequestMiddleware&) { return "object-request-error"; },
                        [](const Request&) { return "object-request-error"; },
                        [](const Utf8&) { return "parse-object-id-error"; },
                        [](const Xml&) { return "object-request-error"; },
                        [](const Length&) { return "object-request-error"; },
                        [](const Etag&) { return "object-request-error"; },
                        [](const Canceled&) { return "panic"; },
                        [](const Status&) { return "object-request-error"; },
                    },
                    v_);
}

}  // namespace vex
