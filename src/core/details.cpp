/*
 * Reads and writes the JSON records of media details and converts between their forms. Reading
 * opens an object against a fixed list of names, checks the required ones, then fills the fields
 * by position; the current and the old record share the helpers for this. Writing goes through
 * common_json, after which each form appends its own format member last. An old record becomes a
 * current one through into_details, which works out the format that the old form did not hold.
 */
#include "core/details.h"

#include <fmt/format.h>

namespace vex {

using json_read::Json;
using json_read::JsonError;
using json_read::JsonResult;

namespace {

// A missing member (null pointer) and a JSON null both read as no frame count, which is why the
// callers leave index 2 out of require_all.
JsonResult<std::optional<std::uint32_t>> read_frames(const Json* v) {
  if (!v || v->is_null()) return std::optional<std::uint32_t>();
  VEX_TRY_ASSIGN(std::uint32_t n, json_read::read_uint<std::uint32_t>(*v, "u32"));
  return std::optional<std::uint32_t>(n);
}

JsonResult<MediaType> read_media_type(const Json& v) {
  VEX_TRY_ASSIGN(std::string text, json_read::read_string(v));
  auto m = MediaType::parse(text);
  if (!m) return Err(JsonError(m.error().message()));
  return std::move(m).value();
}

Json frames_json(const std::optional<std::uint32_t>& frames) { return frames ? Json(*frames) : Json(nullptr); }

// The common leading members of the stored and the public form.
JsonResult<Json> common_json(std::uint16_t width, std::uint16_t height, const std::optional<std::uint32_t>& frames,
                             const MediaType& content_type, const HumanDate& created_at) {
  // The date is the one member whose writing can return an error: years outside 0 to 9999 and
  // offsets with seconds have no text form. Json keeps insertion order, so the assignments below
  // fix the order of the output.
  VEX_TRY_ASSIGN(Json date, created_at.to_json());
  Json j = Json::object();
  j["width"] = width;
  j["height"] = height;
  j["frames"] = frames_json(frames);
  j["content_type"] = content_type.to_string();
  j["created_at"] = std::move(date);
  return j;
}

// Required fields are checked in declaration order before any value is read, so the first
// missing one is named.
JsonResult<std::monostate> require_all(const json_read::Record& rec, std::initializer_list<std::size_t> fields) {
  for (std::size_t i : fields) VEX_TRY(rec.require(i));
  return std::monostate{};
}

// The four leading fields that both the current and the old record have, in the same places.
template <class Rec>
JsonResult<std::monostate> read_leading(const json_read::Record& rec, Rec& out) {
  using json_read::read_uint;
  // Indexes 0, 1 and 3 are dereferenced without a test, so require_all must have passed for them
  // first. Only frames, at 2, may be absent.
  VEX_TRY_ASSIGN(out.width, read_uint<std::uint16_t>(*rec.get(0), "u16"));
  VEX_TRY_ASSIGN(out.height, read_uint<std::uint16_t>(*rec.get(1), "u16"));
  VEX_TRY_ASSIGN(out.frames, read_frames(rec.get(2)));
  VEX_TRY_ASSIGN(out.content_type, read_media_type(*rec.get(3)));
  return std::monostate{};
}

std::string frames_log(const std::optional<std::uint32_t>& frames) {
  return frames ? fmt::format("Some({})", *frames) : std::string("None");
}

}  // namespace

// --- HumanDate ---

Result<HumanDate, DateTimeError> HumanDate::parse(std::string_view text) {
  VEX_TRY_ASSIGN(DateTime t, DateTime::parse_rfc3339(text));
  return HumanDate{t};
}

JsonResult<Json> HumanDate::to_json() const {
  auto text = timestamp.to_rfc3339();
  if (!text) return Err(JsonError(text.error().message()));
  return Json(*text);
}

JsonResult<HumanDate> HumanDate::from_json(const Json& v) {
  VEX_TRY_ASSIGN(std::string text, json_read::read_string(v));
  // The date error is rewrapped as a JsonError with the same text, so the record readers deal with
  // one error type.
  auto t = DateTime::parse_rfc3339(text);
  if (!t) return Err(JsonError(t.error().message()));
  return HumanDate{*t};
}

// --- MaybeHumanDate ---

namespace {

JsonResult<DateTime> read_old_date(const Json& v) {
  using json_read::read_int;
  using json_read::read_uint;
  // The size is checked before v[0] to v[8] are read, as indexing a const array past its end is
  // undefined. For example, [2024,122,12,0,0,0,0,0,0] is day 122 of a leap year:
  // 2024-05-01T12:00:00Z.
  if (!v.is_array() || v.size() != 9) return Err(JsonError("not the nine-integer form"));
  VEX_TRY_ASSIGN(auto year, read_int<std::int32_t>(v[0], "i32"));
  VEX_TRY_ASSIGN(auto ordinal, read_uint<std::uint16_t>(v[1], "u16"));
  VEX_TRY_ASSIGN(auto hour, read_uint<std::uint8_t>(v[2], "u8"));
  VEX_TRY_ASSIGN(auto minute, read_uint<std::uint8_t>(v[3], "u8"));
  VEX_TRY_ASSIGN(auto second, read_uint<std::uint8_t>(v[4], "u8"));
  VEX_TRY_ASSIGN(auto nanosecond, read_uint<std::uint32_t>(v[5], "u32"));
  VEX_TRY_ASSIGN(auto oh, read_int<std::int8_t>(v[6], "i8"));
  VEX_TRY_ASSIGN(auto om, read_int<std::int8_t>(v[7], "i8"));
  VEX_TRY_ASSIGN(auto os, read_int<std::int8_t>(v[8], "i8"));
  auto t = DateTime::from_ordinal(year, ordinal, hour, minute, second, nanosecond, oh, om, os);
  if (!t) return Err(JsonError(t.error().message()));
  return *t;
}

}  // namespace

JsonResult<MaybeHumanDate> MaybeHumanDate::from_json(const Json& v) {
  // The text form is tried first, then the nine integers. The errors of both attempts are dropped
  // for one fixed message, so a bad day number, say, is not named in the result.
  if (auto h = HumanDate::from_json(v)) return MaybeHumanDate{h->timestamp};
  if (auto t = read_old_date(v)) return MaybeHumanDate{*t};
  return Err(JsonError("data did not match any variant of untagged enum MaybeHumanDate"));
}

// --- ApiDetails ---

std::string_view api_format_name(ApiFormat f) {
  switch (f) {
    case ApiFormat::Image:
      return "Image";
    case ApiFormat::Animation:
      return "Animation";
    case ApiFormat::Video:
      break;
  }
  return "Video";
}

JsonResult<Json> ApiDetails::to_json() const {
  VEX_TRY_ASSIGN(Json j, common_json(width, height, frames, content_type, created_at));
  // Here format is a bare name such as Image, while DetailsInner writes an object that also holds
  // the sub-format.
  j["format"] = std::string(api_format_name(format));
  return j;
}

JsonResult<std::string> ApiDetails::to_json_text() const {
  VEX_TRY_ASSIGN(Json j, to_json());
  return j.dump();
}

// --- DetailsInner ---

JsonResult<Json> DetailsInner::to_json() const {
  VEX_TRY_ASSIGN(Json j, common_json(width, height, frames, content_type, created_at));
  j["format"] = format.to_json();
  return j;
}

JsonResult<std::string> DetailsInner::to_json_text() const {
  VEX_TRY_ASSIGN(Json j, to_json());
  return j.dump();
}

JsonResult<DetailsInner> DetailsInner::from_json(const Json& v) {
  using namespace json_read;
  VEX_TRY_ASSIGN(Record rec, Record::open(v, "DetailsInner",
                                          {"width", "height", "frames", "content_type", "created_at", "format"}));
  // The numbers are positions in the name list above, with frames (2) left out. Moving or
  // inserting a name shifts them here, in read_leading and in the get() calls below.
  VEX_TRY(require_all(rec, {0, 1, 3, 4, 5}));
  DetailsInner d;
  VEX_TRY(read_leading(rec, d));
  VEX_TRY_ASSIGN(d.created_at, HumanDate::from_json(*rec.get(4)));
  VEX_TRY_ASSIGN(d.format, InternalFormat::from_json(*rec.get(5)));
  return d;
}

JsonResult<DetailsInner> DetailsInner::from_json_text(std::string_view text) {
  VEX_TRY_ASSIGN(Json v, json_read::parse(text));
  return from_json(v);
}

std::string DetailsInner::log_form() const {
  return fmt::format(
      "DetailsInner {{ width: {}, height: {}, frames: {}, content_type: {}, created_at: {}, format: {} }}", width,
      height, frames_log(frames), content_type.log_form(), created_at.log_form(), format.log_form());
}

// --- Details ---

Details Details::from_parts(InternalFormat format, std::uint16_t width, std::uint16_t height,
                            std::optional<std::uint32_t> frames) {
  return Details(DetailsInner{width, height, frames, format.media_type(), HumanDate::now(), format});
}

Details Details::danger_dummy(InternalFormat format) { return from_parts(format, 0, 0, std::nullopt); }

std::optional<VideoFormat> Details::video_format() const {
  if (auto* v = std::get_if<VideoFormat>(&inner.format.value)) return *v;
  return std::nullopt;
}

// Callable only on an rvalue, because the media type is moved out and the Details is spent
// afterwards. The sub-format is dropped: an image of any format becomes plain Image.
ApiDetails Details::into_api_details() && {
  ApiFormat f = ApiFormat::Video;
  switch (inner.format.kind()) {
    case InternalFormat::Kind::Image:
      f = ApiFormat::Image;
      break;
    case InternalFormat::Kind::Animation:
      f = ApiFormat::Animation;
      break;
    case InternalFormat::Kind::Video:
      break;
  }
  return ApiDetails{inner.width, inner.height, inner.frames, std::move(inner.content_type), inner.created_at, f};
}

// --- OldDetails ---

JsonResult<OldDetails> OldDetails::from_json(const Json& v) {
  using namespace json_read;
  VEX_TRY_ASSIGN(Record rec,
                 Record::open(v, "OldDetails", {"width", "height", "frames", "content_type", "created_at"}));
  // There is no position 5, as the old record has no format. Its five names stand in the same
  // places as in the current record, which lets read_leading serve both.
  VEX_TRY(require_all(rec, {0, 1, 3, 4}));
  OldDetails d;
  VEX_TRY(read_leading(rec, d));
  VEX_TRY_ASSIGN(d.created_at, MaybeHumanDate::from_json(*rec.get(4)));
  return d;
}

JsonResult<OldDetails> OldDetails::from_json_text(std::string_view text) {
  VEX_TRY_ASSIGN(Json v, json_read::parse(text));
  return from_json(v);
}

std::optional<Details> OldDetails::into_details() && {
  // The format is derived from the media type together with whether a frame count is present; the
  // value of the count plays no part.
  auto format = InternalFormat::from_media_type(content_type, frames.has_value());
  if (!format) return std::nullopt;
  DateTime created = created_at.timestamp;
  // The old form allows offsets with a seconds part, which the stored form cannot write;
  // such a date moves to UTC (same instant) so the migrated record can be stored.
  if (created.offset_seconds() % 60 != 0) created = created.to_offset(0);
  // The media type is taken from the derived format, not copied from the old record, so the two
  // agree as they do in from_parts.
  return Details(DetailsInner{width, height, frames, format->media_type(), HumanDate{created}, *format});
}

}  // namespace vex
