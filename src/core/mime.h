// MediaType: a parsed MIME media type such as "image/png" or "text/plain; charset=utf-8".
//
// Type, subtype, suffix and parameter names are case-insensitive and kept in lowercase;
// parameter values keep their case. The text form is "type/subtype[+suffix]" followed by
// "; name=value" per parameter, values quoted where they are no token.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error_base.h"
#include "core/result.h"

namespace vex {

class MediaTypeError final : public ErrorBase {
 public:
  MediaTypeError(std::string what, std::size_t pos) : what_(std::move(what)), pos_(pos) {}
  std::string message() const override;
  std::string log_form() const override;

 private:
  std::string what_;
  std::size_t pos_;
};

class MediaType {
 public:
  using Param = std::pair<std::string, std::string>;

  static Result<MediaType, MediaTypeError> parse(std::string_view text);
  // For the fixed, known-valid types of the format tables; aborts on a bad text.
  static MediaType from_static(std::string_view text);

  const std::string& type() const { return type_; }
  // The subtype without its "+suffix" (svg for image/svg+xml).
  std::string_view subtype() const;
  std::optional<std::string_view> suffix() const;
  // type/subtype with the suffix, without parameters.
  std::string essence() const { return type_ + "/" + subtype_; }
  const std::vector<Param>& params() const { return params_; }
  std::optional<std::string_view> param(std::string_view name) const;

  std::string to_string() const;
  std::string log_form() const;

  friend bool operator==(const MediaType&, const MediaType&) = default;

 private:
  std::string type_;
  std::string subtype_;  // with the suffix, as written
  std::vector<Param> params_;
};

}  // namespace vex
