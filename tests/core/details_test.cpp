// Media details: stored and public JSON, the strict readers and the old records.
#include <gtest/gtest.h>

#include "core/details.h"

namespace vex {
namespace {

using json_read::Json;

// Member order and the lack of spaces matter here, because the round trip compares the written
// text with this one byte for byte.
const char* kStored =
    R"({"width":1,"height":2,"frames":null,"content_type":"image/png","created_at":"2024-05-01T12:00:00Z","format":{"Image":"png"}})";

DetailsInner sample() { return DetailsInner::from_json_text(kStored).value(); }

TEST(Details, StoredJsonIsExactAndRoundTrips) {
  DetailsInner d = sample();
  EXPECT_EQ(d.width, 1);
  EXPECT_EQ(d.height, 2);
  EXPECT_FALSE(d.frames);
  EXPECT_EQ(d.format, InternalFormat(ImageFormat(ImageFormat::Png)));
  EXPECT_EQ(d.to_json_text().value(), kStored);

  // The array form, with frames null or a number, is the same record.
  auto arr = DetailsInner::from_json_text(
      R"([1,2,null,"image/png","2024-05-01T12:00:00Z",{"Image":"png"}])");
  EXPECT_EQ(arr.value(), d);
  // A frame count of 0 is a value of its own and must not turn into "no frames", which null and a
  // missing member stand for.
  auto with_frames = DetailsInner::from_json_text(
      R"([1,2,0,"image/png","2024-05-01T12:00:00Z",{"Image":"png"}])").value();
  EXPECT_EQ(with_frames.frames, 0u);

  // Members in any order, unknown ones skipped, frames missing means none.
  auto reordered = DetailsInner::from_json_text(
      R"({"format":{"Image":"png"},"extra":{"deep":[1,{"x":null}]},"created_at":"2024-05-01T12:00:00Z",
          "content_type":"image/png","height":2,"width":1})");
  EXPECT_EQ(reordered.value(), d);
  // Also from an already parsed (sorted) value, as a database column gives it.
  EXPECT_EQ(DetailsInner::from_json(nlohmann::json::parse(kStored)).value(), d);
}

TEST(Details, ReaderErrors) {
  // Returns kStored with one member replaced. The value is JSON text itself, so a string needs its
  // own quotes inside the literal.
  auto with = [](std::string_view key, std::string_view value) {
    Json j = Json::parse(kStored);
    j[std::string(key)] = Json::parse(value);
    return j.dump();
  };
  auto without = [](std::initializer_list<const char*> keys) {
    Json j = Json::parse(kStored);
    for (const char* k : keys) j.erase(k);
    return j.dump();
  };
  // Missing fields are reported in record order: without format and width, the message names
  // width. The numbers 65536 and 4294967296 are one above the largest u16 and u32. The second
  // width is spliced in after the opening brace as text, since a Json object cannot hold one name
  // twice.
  const std::pair<std::string, std::string> cases[] = {
      {"\"x\"", "invalid type: string \"x\", expected struct DetailsInner"},
      {"5", "invalid type: integer `5`, expected struct DetailsInner"},
      {R"([1,2,null,"image/png","2024-05-01T12:00:00Z"])",
       "invalid length 5, expected struct DetailsInner with 6 elements"},
      {R"([1,2,null,"image/png","2024-05-01T12:00:00Z",{"Image":"png"},7])",
       "invalid length 7, expected struct DetailsInner with 6 elements"},
      {without({"created_at"}), "missing field `created_at`"},
      {without({"format", "width"}), "missing field `width`"},
      {with("width", "65536"), "invalid value: integer `65536`, expected u16"},
      {with("width", "-1"), "invalid value: integer `-1`, expected u16"},
      {with("height", "1.0"), "invalid type: floating point `1.0`, expected u16"},
      {with("frames", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {with("format", R"({"Video":"webm"})"), "unknown variant `webm`, expected `Mp4` or `Webm`"},
      {with("format", R"("Image")"), "invalid type: string \"Image\", expected enum InternalFormat"},
      {std::string(kStored).replace(1, 0, R"("width":3,)"), "duplicate field `width`"},
      {std::string(kStored) + " x", ""},  // trailing characters: the parser's own words
  };
  for (const auto& [text, message] : cases) {
    auto r = DetailsInner::from_json_text(text);
    ASSERT_FALSE(r) << text;
    // An empty message means that the refusal alone is checked, not its wording.
    if (!message.empty()) {
      EXPECT_EQ(r.error().message(), message) << text;
    }
  }
  // White space after the value is allowed, in contrast to the trailing x in the table.
  EXPECT_TRUE(DetailsInner::from_json_text(std::string(kStored) + " \n"));
  EXPECT_FALSE(DetailsInner::from_json_text(with("content_type", R"("not a type")")));
  // The nine-integer date belongs to the old records; this reader takes a date as text only.
  EXPECT_FALSE(DetailsInner::from_json_text(with("created_at", "[2024,1,0,0,0,0,0,0,0]")));
}

TEST(Details, DatesKeepTheirOffset) {
  auto d = DetailsInner::from_json_text(
      R"({"width":1,"height":2,"content_type":"video/webm","created_at":"2024-05-01T14:00:00.120+02:00","format":{"Video":"Webm"}})");
  ASSERT_TRUE(d);
  // The fraction .120 comes back as .12, while the local time and its offset stay as stored.
  EXPECT_EQ(d->to_json().value()["created_at"], "2024-05-01T14:00:00.12+02:00");
  Details details(*d);
  EXPECT_EQ(details.video_format(), VideoFormat::Webm);
  // system_time() is the instant: 14:00 at +02:00 is 12:00 UTC.
  EXPECT_EQ(details.system_time(), DateTime::parse_rfc3339("2024-05-01T12:00:00.12Z").value().to_sys_time());

  // A year the text form cannot hold makes writing fail rather than write garbage.
  DetailsInner far = *d;
  far.created_at.timestamp = DateTime::from_local({10000, 1, 1, 0, 0, 0, 0}, 0).value();
  EXPECT_FALSE(far.to_json());
  EXPECT_FALSE(Details(far).into_api_details().to_json_text());
}

TEST(Details, FromPartsDummyAndApiForm) {
  // Taken before the record is made, so it is a lower bound for a creation time that cannot be
  // known exactly.
  auto before = std::chrono::system_clock::now();
  // from_parts derives the media type from the format and stamps the record with the current time
  // at offset zero, hence the Z checked below.
  Details d = Details::from_parts(AnimationFormat(AnimationFormat::Gif), 320, 240, 12);
  EXPECT_EQ(d.media_type().to_string(), "image/gif");
  EXPECT_EQ(d.created_at().offset_seconds(), 0);
  EXPECT_GE(d.system_time(), before);
  EXPECT_EQ(d.inner.to_json().value()["created_at"].get<std::string>().back(), 'Z');
  EXPECT_FALSE(d.video_format());

  // The conversion consumes d, so it comes after the checks on d. The public form keeps just the
  // name of the format's kind, where the stored form also holds the format inside it.
  auto api = std::move(d).into_api_details().to_json().value();
  EXPECT_EQ(api["format"], "Animation");
  EXPECT_EQ(api["content_type"], "image/gif");
  std::vector<std::string> keys;
  // Collects the names in iteration order, because the order of the members is checked as well as
  // their presence.
  for (auto it = api.begin(); it != api.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"width", "height", "frames", "content_type", "created_at", "format"}));

  Details dummy = Details::danger_dummy(VideoFormat(VideoFormat::Mp4));
  Json stored = dummy.inner.to_json().value();
  EXPECT_EQ(stored["width"], 0);
  EXPECT_EQ(stored["height"], 0);
  EXPECT_TRUE(stored["frames"].is_null());
  EXPECT_EQ(stored["content_type"], "video/mp4");
  EXPECT_EQ(stored["format"].dump(), R"({"Video":"Mp4"})");
  Json pub = std::move(dummy).into_api_details().to_json().value();
  EXPECT_TRUE(pub["frames"].is_null());
  EXPECT_EQ(pub["format"], "Video");
}

TEST(Details, StoredMediaTypeIsKeptAsRead) {
  Json j = Json::parse(kStored);
  // Differs on purpose from the image/png that the format would give: a stored type is passed on
  // as read and not derived again.
  j["content_type"] = "image/x-custom";
  Details d(DetailsInner::from_json(j).value());
  EXPECT_EQ(d.media_type().to_string(), "image/x-custom");
  EXPECT_EQ(std::move(d).into_api_details().content_type.to_string(), "image/x-custom");
}

TEST(OldDetails, BothDateFormsAndConversion) {
  auto iso = OldDetails::from_json_text(
      R"({"width":5,"height":6,"frames":1,"content_type":"image/webp","created_at":"2021-03-04T05:06:07+01:00"})");
  ASSERT_TRUE(iso);
  auto d = std::move(*iso).into_details();
  ASSERT_TRUE(d);
  // For image/webp the frames member decides: this record has one and becomes an animation, the
  // next has none and becomes a still image.
  EXPECT_EQ(d->internal_format(), InternalFormat(AnimationFormat(AnimationFormat::Webp)));
  EXPECT_EQ(d->inner.to_json().value()["created_at"], "2021-03-04T05:06:07+01:00");

  // Day 63 of 2021 is 31 + 28 + 4, so 4 March, and the 1 after the nanoseconds is an offset of one
  // hour. The result is the same date as in the text form above.
  auto old_form = OldDetails::from_json_text(
      R"({"width":5,"height":6,"content_type":"image/webp; q=1","created_at":[2021,63,5,6,7,0,1,0,0]})");
  ASSERT_TRUE(old_form);
  d = std::move(*old_form).into_details();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->internal_format(), InternalFormat(ImageFormat(ImageFormat::Webp)));
  EXPECT_EQ(d->media_type().to_string(), "image/webp");  // recomputed from the format
  EXPECT_EQ(d->inner.to_json().value()["created_at"], "2021-03-04T05:06:07+01:00");

  // An offset with seconds cannot be stored: the instant moves to UTC.
  auto odd = OldDetails::from_json_text(
      R"([5,6,null,"image/png",[2021,63,5,6,7,0,1,0,30]])").value();
  // The offset is 1 h 0 min 30 s, and 05:06:07 less that is 04:05:37 UTC.
  d = std::move(odd).into_details();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->inner.to_json().value()["created_at"], "2021-03-04T04:05:37Z");

  // Reading succeeds, since the media type is well formed; the conversion fails because it finds
  // no format for it.
  EXPECT_FALSE(OldDetails::from_json_text(
                   R"({"width":5,"height":6,"content_type":"image/svg+xml","created_at":"2021-03-04T05:06:07Z"})")
                   .value()
                   .into_details());

  // Neither date form fits these: free text, eight integers instead of nine, a day beyond the
  // year's end, an object. The message is the same for all four and does not tell which form came
  // closer.
  for (const char* date : {"\"yesterday\"", "[2021,63,5,6,7,0,1,0]", "[2021,367,5,6,7,0,1,0,0]", "{}"}) {
    auto r = OldDetails::from_json_text(
        std::string(R"({"width":5,"height":6,"content_type":"image/png","created_at":)") + date + "}");
    ASSERT_FALSE(r) << date;
    EXPECT_EQ(r.error().message(), "data did not match any variant of untagged enum MaybeHumanDate");
  }
  // Old records carry no format, so their array form has five elements where the current one has
  // six.
  auto short_array = OldDetails::from_json_text(R"([5,6,null,"image/png"])");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message(), "invalid length 4, expected struct OldDetails with 5 elements");
}

}  // namespace
}  // namespace vex
