// Details: the media details of one stored file (an original, a motion file or a variant),
// with its stored JSON form, its public form ApiDetails, and the reader of the previous major
// version's records (OldDetails).
//
// Stored JSON, members in this order (compact text in the embedded repository):
//   {"width":1,"height":2,"frames":null,"content_type":"image/png",
//    "created_at":"2024-05-01T12:00:00Z","format":{"Image":"png"}}
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/date_time.h"
#include "core/formats.h"
#include "core/json_read.h"
#include "core/mime.h"

namespace vex {

// A creation time, written as RFC 3339 ("2024-05-01T12:00:00.5Z"); the offset it was read
// with is kept and written back.
struct HumanDate {
  DateTime timestamp;

  static HumanDate now() { return HumanDate{DateTime::now_utc()}; }
  static Result<HumanDate, DateTimeError> parse(std::string_view text);
  Result<std::string, DateTimeError> to_string() const { return timestamp.to_rfc3339(); }

  json_read::JsonResult<nlohmann::ordered_json> to_json() const;
  static json_read::JsonResult<HumanDate> from_json(const nlohmann::ordered_json& v);
  std::string log_form() const { return "HumanDate { timestamp: " + timestamp.log_form() + " }"; }

  friend bool operator==(const HumanDate&, const HumanDate&) = default;
};

// A date read either as a HumanDate or in the previous major version's form: an array of
// nine integers (year, day of year, hour, minute, second, nanosecond, offset h/m/s).
struct MaybeHumanDate {
  DateTime timestamp;
  static json_read::JsonResult<MaybeHumanDate> from_json(const nlohmann::ordered_json& v);
};

// The public media kind, without sub-format.
enum class ApiFormat : std::uint8_t { Image, Animation, Video };
std::string_view api_format_name(ApiFormat f);

// The public form of details.
struct ApiDetails {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::optional<std::uint32_t> frames;
  MediaType content_type;
  HumanDate created_at;
  ApiFormat format = ApiFormat::Image;

  json_read::JsonResult<nlohmann::ordered_json> to_json() const;
  json_read::JsonResult<std::string> to_json_text() const;
};

struct DetailsInner {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::optional<std::uint32_t> frames;
  MediaType content_type;
  HumanDate created_at;
  InternalFormat format = InternalFormat(ImageFormat::Png);

  // Writing fails only when created_at cannot be written.
  json_read::JsonResult<nlohmann::ordered_json> to_json() const;
  json_read::JsonResult<std::string> to_json_text() const;  // compact
  static json_read::JsonResult<DetailsInner> from_json(const nlohmann::ordered_json& v);
  static json_read::JsonResult<DetailsInner> from_json(const nlohmann::json& v) {
    return from_json(nlohmann::ordered_json(v));
  }
  // Strict text: duplicate keys refused, nothing after the value.
  static json_read::JsonResult<DetailsInner> from_json_text(std::string_view text);

  std::string log_form() const;
  friend bool operator==(const DetailsInner&, const DetailsInner&) = default;
};

class Details {
 public:
  explicit Details(DetailsInner inner) : inner(std::move(inner)) {}

  // Details made now (UTC) for a file of this format; the media type is the format's.
  static Details from_parts(InternalFormat format, std::uint16_t width, std::uint16_t height,
                            std::optional<std::uint32_t> frames);
  // The placeholder used when no media tool may run: 0 by 0, no frame count.
  static Details danger_dummy(InternalFormat format);

  InternalFormat internal_format() const { return inner.format; }
  MediaType media_type() const { return inner.content_type; }
  DateTime created_at() const { return inner.created_at.timestamp; }
  std::chrono::system_clock::time_point system_time() const { return inner.created_at.timestamp.to_sys_time(); }
  std::optional<VideoFormat> video_format() const;
  ApiDetails into_api_details() &&;

  std::string log_form() const { return "Details { inner: " + inner.log_form() + " }"; }
  friend bool operator==(const Details&, const Details&) = default;

  DetailsInner inner;
};

// A details record of the previous major version: no format, and either date form.
struct OldDetails {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::optional<std::uint32_t> frames;
  MediaType content_type;
  MaybeHumanDate created_at;

  static json_read::JsonResult<OldDetails> from_json_text(std::string_view text);
  static json_read::JsonResult<OldDetails> from_json(const nlohmann::ordered_json& v);
  // None when the media type stands for no known format.
  std::optional<Details> into_details() &&;
};

}  // namespace vex
