// ObjectError: the object store failed.
#pragma once

#include <string>
#include <string_view>

#include "core/errors/dyn_error.h"
#include "core/errors/variant_error.h"
#include "core/io_error.h"

namespace vex {

namespace object_err {
struct PathGenerator {
  static constexpr std::string_view name = "PathGenerator";
  static constexpr std::string_view msg = "Failed to generate path";
  DynError error;
};
// Building a signed request failed.
struct S3 {
  static constexpr std::string_view name = "S3";
  static constexpr std::string_view msg = "Failed to generate request";
  DynError error;
};
struct IO {
  static constexpr std::string_view name = "IO";
  static constexpr std::string_view msg = "IO Error";
  IoError error;
};
struct RequestMiddleware {
  static constexpr std::string_view name = "RequestMiddleware";
  static constexpr std::string_view msg = "Error making request";
  DynError error;
};
struct Request {
  static constexpr std::string_view name = "Request";
  static constexpr std::string_view msg = "Error in request response";
  DynError error;
};
struct Utf8 {
  static constexpr std::string_view name = "Utf8";
  static constexpr std::string_view msg = "Failed to parse string";
  DynError error;
};
struct Xml {
  static constexpr std::string_view name = "Xml";
  static constexpr std::string_view msg = "Failed to parse xml";
  DynError error;
};
struct Length {
  static constexpr std::string_view name = "Length";
  static constexpr std::string_view msg = "Invalid length";
};
struct Etag {
  static constexpr std::string_view name = "Etag";
  static constexpr std::string_view msg = "Invalid etag response";
};
struct Canceled {
  static constexpr std::string_view name = "Canceled";
  static constexpr std::string_view msg = "Task cancelled";
};
// An unsuccessful HTTP status with the response body.
struct Status {
  static constexpr std::string_view name = "Status";
  unsigned status = 0;
  std::string body;
  // "Invalid status: 404 Not Found" and the body on the lines after it.
  std::string message() const;
  // The first line alone: the body names the bucket and the key.
  std::string status_line() const;
  std::string fields() const;  // 404, "body" (escaped)
};
}  // namespace object_err

class ObjectError final
    : public VariantError<object_err::PathGenerator, object_err::S3, object_err::IO,
                          object_err::RequestMiddleware, object_err::Request, object_err::Utf8,
                          object_err::Xml, object_err::Length, object_err::Etag,
                          object_err::Canceled, object_err::Status> {
 public:
  using PathGenerator = object_err::PathGenerator;
  using S3 = object_err::S3;
  using IO = object_err::IO;
  using RequestMiddleware = object_err::RequestMiddleware;
  using Request = object_err::Request;
  using Utf8 = object_err::Utf8;
  using Xml = object_err::Xml;
  using Length = object_err::Length;
  using Etag = object_err::Etag;
  using Canceled = object_err::Canceled;
  using Status = object_err::Status;
  using VariantError::VariantError;
  // A store failure: clients read its fixed text, never the HTTP client's detail below it
  // (endpoint, bucket) nor the body of the bucket's refusal.
  bool cause_is_public() const override { return false; }
  std::string public_message() const override;

  // The error code of the variant, a static text.
  std::string_view error_code() const noexcept;
};

}  // namespace vex
