// Reading the sections from the merged configuration: conversions between kinds, the strict
// store and repository sections, enumerations, tags, list forms and ignored keys.
#include <gtest/gtest.h>

#include "config/convert.h"
#include "fixture.h"

namespace vex::config {
namespace {

using test::load;
using test::load_error;

// Builds from an empty environment and no other source, so each expectation here pins a built-in
// default. Changing a default in the configuration code means changing its line here too.
TEST(Defaults, LoadWithoutAnyOtherSource) {
  ConfigSources sources;
  sources.environment = Environment{};
  auto c = build_configuration(sources);
  // The assertion comes first because the lines below dereference c. The streamed message is
  // evaluated only when the assertion fails, so error() is not called on a loaded configuration.
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->server.address.to_string(), "0.0.0.0:8080");
  EXPECT_FALSE(c->server.api_key);
  EXPECT_FALSE(c->server.read_only);
  EXPECT_EQ(c->server.max_file_count, 1u);
  EXPECT_EQ(c->client.timeout, 30u);
  EXPECT_FALSE(c->client.allow_private_addresses);
  EXPECT_EQ(c->upgrade.concurrency, 32u);
  EXPECT_EQ(c->tracing.logging.format, LogFormat::Normal);
  EXPECT_EQ(c->tracing.logging.targets.to_string(), "info");
  EXPECT_EQ(c->tracing.console.buffer_capacity, 102400u);
  EXPECT_FALSE(c->tracing.console.address);
  EXPECT_FALSE(c->tracing.opentelemetry.url);
  EXPECT_EQ(c->tracing.opentelemetry.service_name, "vexilo");
  EXPECT_FALSE(c->metrics.prometheus_address);
  EXPECT_FALSE(c->old_repo.path);
  const Media& m = c->media;
  EXPECT_FALSE(m.external_validation);
  EXPECT_FALSE(m.preprocess_steps);
  // The braced set sits in its own parentheses because the macro would otherwise split its
  // arguments at the commas. Comparing sets makes the order of the names irrelevant.
  EXPECT_EQ(m.filters, (std::set<std::string>{"blur", "crop", "identity", "resize", "thumbnail"}));
  EXPECT_EQ(m.retention.variants.to_string(), "7d");
  EXPECT_EQ(m.image.max_area, 40000000u);
  EXPECT_FALSE(m.image.quality);
  EXPECT_FALSE(m.animation.quality);
  EXPECT_EQ(m.animation.max_area, 2073600u);
  EXPECT_EQ(m.video.max_width, 3840u);
  EXPECT_EQ(m.video.quality.crf_max, 32u);
  EXPECT_FALSE(m.video.quality.crf_720);
  // std::get throws when the variant holds another alternative, so this line also checks that
  // Glisk is the default repository, as the Filesystem line does for the store.
  EXPECT_EQ(std::get<Glisk>(c->repo).cache_capacity, 67108864u);
  EXPECT_EQ(std::get<Glisk>(c->repo).export_path, "/mnt/exports");
  EXPECT_EQ(std::get<Filesystem>(c->store).path, "/mnt/files");
  // old_repo.path is unset above, yet a path comes back: with a Glisk repository the accessor
  // falls back to a default location. With Postgres and no old_repo path it returns nothing, as
  // TagSelectsTheVariant checks.
  ASSERT_TRUE(c->old_repo_path());
  EXPECT_EQ(*c->old_repo_path(), "/mnt/glisk-repo");
}

TEST(Conversion, GeneralRulesBetweenKinds) {
  const KeyPath at{"k"};
  // Number text may carry a plus sign, and the boolean words count as 1 and 0 whatever their case,
  // so "ON" gives 1 for a numeric key.
  EXPECT_EQ(*to_u64(Value::string("45"), at), 45u);
  EXPECT_EQ(*to_u64(Value::string("+45"), at), 45u);
  EXPECT_EQ(*to_u64(Value::string("ON"), at), 1u);
  EXPECT_EQ(*to_u64(Value::string("no"), at), 0u);
  EXPECT_EQ(*to_u64(Value::boolean(true), at), 1u);
  // Floats are rounded to the nearest integer, with the half going up here: 2.5 gives 3 and 1920.4
  // gives 1920. Out-of-range floats are clamped instead of refused, so -3.0 gives 0 and 1e30 gives
  // the largest 64-bit value.
  EXPECT_EQ(*to_u64(Value::floating(2.5), at), 3u);
  EXPECT_EQ(*to_u64(Value::floating(1920.4), at), 1920u);
  EXPECT_EQ(*to_u64(Value::floating(-3.0), at), 0u);
  EXPECT_EQ(*to_u64(Value::floating(1e30), at), UINT64_MAX);
  EXPECT_EQ(*to_uint<uint16_t>(Value::integer(65535), at), 65535u);
  // Narrow types are range-checked, not truncated: 65535 just fits in 16 bits, while 70000 is
  // refused as InvalidValue, with the range and the key in the message.
  auto wide = to_uint<uint16_t>(Value::integer(70000), at);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().kind(), ConfigErrorKind::InvalidValue);
  EXPECT_EQ(wide.error().message(),
            "invalid value: integer `70000`, expected an unsigned 16-bit integer (0 to 65535) for key `k`");
  // A secret key's value is not quoted.
  auto secret = to_uint<uint8_t>(Value::integer(256), KeyPath{"k", true});
  ASSERT_FALSE(secret);
  // The second KeyPath argument marks the key as secret. The value 256 is one too large for eight
  // bits, so this takes the same range failure as above, but the number must stay out of the
  // message.
  EXPECT_EQ(secret.error().message().find("256"), std::string::npos) << secret.error().message();
  // Clamping belongs to floats alone: the integer -1 is an error although -3.0 became 0. The long
  // text is 2^64, one more than a 64-bit integer can hold, and it fails where the float 1e30 was
  // clamped. "4.5" shows that text is not rounded either.
  for (const Value& bad : {Value::integer(-1), Value::string("-1"), Value::string("4.5"),
                           Value::string("18446744073709551616"), Value::table(), Value::array(), Value()})
    EXPECT_FALSE(to_u64(bad, at));

  EXPECT_TRUE(*to_bool(Value::string("ON"), at));
  EXPECT_TRUE(*to_bool(Value::string("Yes"), at));
  EXPECT_FALSE(*to_bool(Value::string("0"), at));
  EXPECT_FALSE(*to_bool(Value::integer(0), at));
  // A number other than zero is true, including a fraction such as 0.5.
  EXPECT_TRUE(*to_bool(Value::floating(0.5), at));
  EXPECT_FALSE(to_bool(Value::string("maybe"), at));
  EXPECT_FALSE(to_bool(Value::array(), at));

  EXPECT_EQ(*to_text(Value::integer(7), at), "7");
  // A whole float is written without a fraction, so 2.0 becomes "2", and 0.1 keeps its short form
  // instead of a long binary expansion.
  EXPECT_EQ(*to_text(Value::floating(2.0), at), "2");
  EXPECT_EQ(*to_text(Value::floating(0.1), at), "0.1");
  EXPECT_EQ(*to_text(Value::boolean(true), at), "true");
  EXPECT_FALSE(to_text(Value::table(), at));
}

// The strict functions accept a value only in its own kind. Each refused kind below has a
// counterpart that the general functions convert: integer to text, text to boolean, text or float
// to number.
TEST(Conversion, StrictRulesOfStoreAndRepository) {
  const KeyPath at{"store.k"};
  EXPECT_FALSE(strict_text(Value::integer(5), at));
  EXPECT_FALSE(strict_bool(Value::string("true"), at));
  EXPECT_FALSE(strict_u64(Value::string("60"), at));
  // A float is refused for its kind, even when it is whole and would fit exactly.
  EXPECT_FALSE(strict_u64(Value::floating(60.0), at));
  auto negative = strict_u64(Value::integer(-1), at);
  ASSERT_FALSE(negative);
  // An integer is the right kind for this key, so -1 fails on its value and is reported as
  // InvalidValue. Zero, checked next, is the lowest number accepted.
  EXPECT_EQ(negative.error().kind(), ConfigErrorKind::InvalidValue);
  EXPECT_EQ(*strict_u64(Value::integer(0), at), 0u);
}

TEST(Sections, MisspeltAndUnknownKeysAreIgnored) {
  auto c = load(R"(
    unknown_section = { a = 1 }
    [server]
    readonly = true
    max_file_count = 4
    [media.image]
    max_widht = 5
    [media.video]
    codec = "vp9"
    [media.animation.quality]
    gif = 10
    [old_repo]
    cache_capacity = 5
  )");
  ASSERT_TRUE(c) << c.error().message();
  // The misspelt "readonly" leaves the default in place, while its correctly spelt neighbour
  // max_file_count still takes effect. An ignored key does not discard its section.
  EXPECT_FALSE(c->server.read_only);
  EXPECT_EQ(c->server.max_file_count, 4u);
  EXPECT_EQ(c->server.address.to_string(), "0.0.0.0:8080");
  EXPECT_EQ(c->media.image.max_width, 10000u);
  EXPECT_FALSE(c->media.video.video_codec);
  // The quality table is present, so the optional is set even though its only key is ignored, and
  // it equals a default-constructed AnimationQuality. In the defaults test, where the table is
  // absent, the same optional is empty.
  ASSERT_TRUE(c->media.animation.quality);
  EXPECT_EQ(*c->media.animation.quality, AnimationQuality{});
  EXPECT_FALSE(c->old_repo.path);
}

TEST(Sections, ValuesConvertedForTheirKeys) {
  auto c = load(R"(
    [server]
    read_only = "ON"
    address = "[::]:8080"
    api_key = ""
    [client]
    timeout = 2.5
    [media.animation]
    max_width = "2000"
    max_height = 1920.6
    [media.video]
    enable = "OFF"
    allow_audio = 1
    [media.retention]
    variants = "7DAY"
  )");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->server.read_only);
  EXPECT_EQ(c->server.address.to_string(), "[::]:8080");
  // An empty string is still a value: the key is set to "" and is not treated as missing.
  EXPECT_EQ(c->server.api_key, std::optional<std::string>(""));
  // The general rounding applies to keys as well: the timeout 2.5 becomes 3 and the height 1920.6
  // becomes 1921.
  EXPECT_EQ(c->client.timeout, 3u);
  EXPECT_EQ(c->media.animation.max_width, 2000u);
  EXPECT_EQ(c->media.animation.max_height, 1921u);
  EXPECT_FALSE(c->media.video.enable);
  EXPECT_TRUE(c->media.video.allow_audio);
  EXPECT_EQ(c->media.retention.variants.to_string(), "7d");
}

TEST(Sections, FailuresNameTheKey) {
  // Each pair gives a TOML text and a fragment its error must contain. The variants pair shows
  // conversion before parsing: the integer 7 becomes the text "7", which has a number but no
  // units, while true becomes "true", which has no number. A list in place of a section must have
  // exactly as many values as the struct has elements, so one value for Tracing fails on its
  // length.
  const std::pair<const char*, const char*> cases[] = {
      {"server.read_only = \"maybe\"", "expected a boolean for key `server.read_only`"},
      {"client.timeout = -1", "invalid type: integer `-1`, expected an unsigned integer for key `client.timeout`"},
      {"server.address = \"localhost:8080\"", "for key `server.address`"},
      {"server = 5", "invalid type: integer `5`, expected struct Server for key `server`"},
      {"server = [\"0.0.0.0:1\", false]", "invalid length 2, expected struct Server with 5 elements"},
      {"client = []", "invalid length 0, expected struct Client with 2 elements"},
      {"tracing.logging.format = \"JSON\"", "enum LogFormat does not have variant constructor `JSON`"},
      {"tracing.logging.targets = \"a=b=c\"", "invalid filter directive: too many '='"},
      {"tracing.opentelemetry.url = \"/collector\"", "for key `tracing.opentelemetry.url`"},
      {"media.image.format = \"PNG\"", "enum ImageFormat does not have variant constructor `PNG`"},
      {"media.animation.format = \"GIF\"", "enum AnimationFormat does not have variant constructor `GIF`"},
      {"media.video.audio_codec = { aac = 1, opus = 2 }",
       "value of enum AudioCodec should be represented by either string or table with exactly one key"},
      {"media.video.audio_codec = 3", "value of enum AudioCodec should be represented"},
      {"media.retention.variants = 7", "No units in retention value for key `media.retention.variants`"},
      {"media.retention.variants = true", "No number in retention value for key `media.retention.variants`"},
      {"tracing = [1]", "invalid length 1, expected struct Tracing with 3 elements"},
      {"media.retention.proxy = \"7 d\"", "Provided units are invalid"},
      {"media.retention.proxy = []", "expected a string for key `media.retention.proxy`"},
      {"media.filters = \"blur\"", "for key `media.filters`"},
      {"media.video.quality = 4", "expected struct VideoQuality"},
      {"media.animation = [1, 2, 3]", "expected struct Animation with 7 elements"},
  };
  for (const auto& [toml, expected] : cases) {
    // load_error returns "loaded" for a configuration that loads, so a case that unexpectedly
    // succeeds fails the search below instead of passing silently.
    std::string message = load_error(toml);
    EXPECT_NE(message.find(expected), std::string::npos) << toml << "\n  gave: " << message;
  }
}

TEST(Sections, EnumerationsAsNameOrSingleKeyTable) {
  auto c = load(R"(
    tracing.logging.format = { pretty = [] }
    [media.image]
    format = "png"
    [media.animation]
    format = "gif"
    [media.video]
    video_codec = "vp9"
    audio_codec = { opus = 12 }
  )");
  ASSERT_TRUE(c) << c.error().message();
  // In the table form the key alone selects the constant. Its value is not used, so the empty list
  // under pretty and the 12 under opus have no effect.
  EXPECT_EQ(c->tracing.logging.format, LogFormat::Pretty);
  EXPECT_EQ(c->media.image.format, std::optional<ImageFormat>(ImageFormat::Png));
  EXPECT_EQ(c->media.animation.format, std::optional<AnimationFormat>(AnimationFormat::Gif));
  EXPECT_EQ(c->media.video.video_codec, std::optional<VideoCodec>(VideoCodec::Vp9));
  EXPECT_EQ(c->media.video.audio_codec, std::optional<AudioCodec>(AudioCodec::Opus));
}

TEST(Sections, MediaListsAndSteps) {
  auto c = load(R"(
    [media]
    filters = ["resize", "blur", "resize", "Blur"]
    preprocess_steps = ""
    external_validation = "http://validator:8080"
  )");
  ASSERT_TRUE(c) << c.error().message();
  // The list is stored as a set: the second "resize" collapses into the first, while "Blur" and
  // "blur" stay apart because case counts.
  EXPECT_EQ(c->media.filters, (std::set<std::string>{"Blur", "blur", "resize"}));
  // An empty text gives a set but empty list of steps, which differs from the unset default. The
  // presence check must come before the dereference on the next line.
  ASSERT_TRUE(c->media.preprocess_steps_view());
  EXPECT_TRUE(c->media.preprocess_steps_view()->empty());
  // The URL is kept in serialised form, which adds the root path after the port.
  EXPECT_EQ(c->media.external_validation->str(), "http://validator:8080/");
}

TEST(StoreAndRepo, TagSelectsTheVariant) {
  auto object = load(R"(
    [store]
    type = "object_storage"
    endpoint = "http://minio:9000"
    use_path_style = true
    bucket_name = "media"
    region = "local"
    access_key = "12345"
    secret_key = "s3cr3t"
    [repo]
    type = "postgres"
    url = "postgres://vexilo:pw@db/vexilo"
  )");
  ASSERT_TRUE(object) << object.error().message();
  const auto& o = std::get<ObjectStorage>(object->store);
  // The input leaves out the two durations, the session token and the public endpoint, so these
  // four lines pin the defaults of an ObjectStorage. The digits of access_key stay text because
  // they are quoted in the TOML.
  EXPECT_EQ(o.signature_duration, 15u);
  EXPECT_EQ(o.client_timeout, 30u);
  EXPECT_FALSE(o.session_token);
  EXPECT_FALSE(o.public_endpoint);
  EXPECT_EQ(o.access_key, "12345");
  EXPECT_EQ(std::get<Postgres>(object->repo).url.str(), "postgres://vexilo:pw@db/vexilo");
  EXPECT_FALSE(object->old_repo_path());

  // Without "type" the built-in kinds stay; the other kind's keys are skipped.
  auto kept = load(R"(
    store = { endpoint = "http://minio:9000", bucket_name = "media" }
    repo = { url = "postgres://db/vexilo", cache_capacity = 1024 }
  )");
  ASSERT_TRUE(kept) << kept.error().message();
  // The object storage keys do not imply a change of kind; only the tag does. For the repository,
  // cache_capacity belongs to the kind that stays, so it takes effect while url is skipped and
  // path keeps its default.
  EXPECT_EQ(std::get<Filesystem>(kept->store).path, "/mnt/files");
  EXPECT_EQ(std::get<Glisk>(kept->repo).cache_capacity, 1024u);
  EXPECT_EQ(std::get<Glisk>(kept->repo).path, "/mnt/glisk-repo");

  // The list form: the tag first, then the values in declaration order.
  auto listed = load(R"(store = ["filesystem", "/srv/media"])");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(std::get<Filesystem>(listed->store).path, "/srv/media");
}

TEST(StoreAndRepo, FailuresOfTagsAndStrictValues) {
  // This fragment leaves out use_path_style, so it serves as a failing case by itself. Cases below
  // append more lines, which land in the store section because [store] is the last table opened; a
  // new table must not be added at its end.
  const char* object_storage = R"(
    [store]
    type = "object_storage"
    endpoint = "http://minio:9000"
    bucket_name = "media"
    region = "local"
    access_key = "a"
    secret_key = "b"
  )";
  // The first member is a std::string, not a pointer, because some texts are joined at run time
  // and the array must own them. The quoted cache_capacity fails here, although quoted numbers
  // convert in sections with the general rules.
  const std::pair<std::string, const char*> cases[] = {
      {"store.type = \"Filesystem\"",
       "unknown variant `Filesystem`, expected `filesystem` or `object_storage` for key `store.type`"},
      {"store.type = \"object-storage\"", "unknown variant `object-storage`"},
      {"repo.type = \"Postgres\"", "unknown variant `Postgres`, expected `glisk` or `postgres`"},
      {"store.type = 1", "invalid type: integer `1`, expected variant identifier"},
      {"store = \"filesystem\"", "expected internally tagged enum Store"},
      {"repo = []", "missing field `type` for key `repo`"},
      {"store = [\"filesystem\"]", "invalid length 0, expected struct Filesystem with 1 element"},
      {"store = [\"filesystem\", \"/a\", \"/b\"]", "expected struct Filesystem with 1 element"},
      {"store = [\"object_storage\", \"http://s3\"]", "expected struct ObjectStorage with 10 elements"},
      {"repo.cache_capacity = \"1024\"", "expected an unsigned integer for key `repo.cache_capacity`"},
      {"store.path = 5", "expected a string for key `store.path`"},
      {object_storage, "missing field `use_path_style` for key `store`"},
      {std::string(object_storage) + "use_path_style = true\nsignature_duration = -1\n",
       "invalid value: integer `-1`"},
      {std::string(object_storage) + "use_path_style = true\nsignature_duration = 60.0\n",
       "for key `store.signature_duration`"},
  };
  for (const auto& [toml, expected] : cases) {
    std::string message = load_error(toml);
    EXPECT_NE(message.find(expected), std::string::npos) << toml << "\n  gave: " << message;
  }
  // Zero is the lowest accepted duration, next to the refused -1 above. "loaded" is the text
  // load_error gives on success.
  EXPECT_EQ(load_error(std::string(object_storage) + "use_path_style = true\nsignature_duration = 0\n"),
            "loaded");
}

TEST(Secrets, LoadErrorsNameTheKeyNotTheValue) {
  // Digits through the environment are an integer, which a strict text key refuses.
  Environment env{{"VEXILO__STORE__TYPE", "object_storage"},
                  {"VEXILO__STORE__ENDPOINT", "http://minio:9000"},
                  {"VEXILO__STORE__USE_PATH_STYLE", "true"},
                  {"VEXILO__STORE__BUCKET_NAME", "media"},
                  {"VEXILO__STORE__REGION", "local"},
                  {"VEXILO__STORE__ACCESS_KEY", "a"},
                  {"VEXILO__STORE__SECRET_KEY", "8675309"}};
  std::string message = load_error("", env);
  // Both halves matter: the message must name the key so that the setting can be found, and must
  // not repeat the value.
  EXPECT_NE(message.find("store.secret_key"), std::string::npos) << message;
  EXPECT_EQ(message.find("8675309"), std::string::npos) << message;

  message = load_error("repo = { type = \"postgres\", url = \"hunter2-not-a-url\" }");
  // The value has no scheme, so URL parsing refuses it, and the message must still leave it out.
  EXPECT_NE(message.find("repo.url"), std::string::npos) << message;
  EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;

  message = load_error("server.api_key = []");
  EXPECT_NE(message.find("server.api_key"), std::string::npos) << message;
}

TEST(Secrets, DebugTextShowsOnlyWhetherSecretsAreSet) {
  auto c = load(R"(
    server.api_key = "api-key-value"
    [store]
    type = "object_storage"
    endpoint = "http://minio:9000"
    use_path_style = false
    bucket_name = "media"
    region = "local"
    access_key = "access-key-value"
    secret_key = "secret-key-value"
    session_token = "session-token-value"
    [repo]
    type = "postgres"
    url = "postgres://vexilo:database-password@db/vexilo"
  )");
  ASSERT_TRUE(c) << c.error().message();
  const std::string text = debug_text(*c);
  // The sample values are spelt with hyphens and the key names with underscores, so printing a key
  // name cannot cause a false match.
  for (const char* secret : {"api-key-value", "access-key-value", "secret-key-value", "session-token-value",
                             "database-password"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_NE(text.find("api_key: Some(<redacted>)"), std::string::npos);
  // Only the password is removed from the URL; user, host and path remain readable.
  EXPECT_NE(text.find("postgres://vexilo@db/vexilo"), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("ConfigFile { server: Server { address: 0.0.0.0:8080", 0), 0u) << text;
}

TEST(Accessors, QualitiesAreCappedAndGifHasNone) {
  auto c = load(R"(
    media.image.quality = { webp = 80, png = 255, jpeg = 0 }
    media.animation.quality = { apng = 100, avif = 150, webp = 1 }
  )");
  ASSERT_TRUE(c) << c.error().message();
  const Image& i = c->media.image;
  EXPECT_EQ(ImageQuality::quality_for(i, ImageFormat::Webp), std::optional<uint8_t>(80));
  // Qualities are capped at 100 when read, so the configured 255 gives 100 here, and 150 does the
  // same for the animation below.
  EXPECT_EQ(ImageQuality::quality_for(i, ImageFormat::Png), std::optional<uint8_t>(100));
  // A configured 0 is a real quality and must not be mistaken for an unset one, which yields an
  // empty optional as for Avif.
  EXPECT_EQ(ImageQuality::quality_for(i, ImageFormat::Jpeg), std::optional<uint8_t>(0));
  EXPECT_FALSE(ImageQuality::quality_for(i, ImageFormat::Avif));
  EXPECT_FALSE(ImageQuality::quality_for(Image{}, ImageFormat::Webp));
  const Animation& a = c->media.animation;
  EXPECT_EQ(AnimationQuality::quality_for(a, AnimationFormat::Avif), std::optional<uint8_t>(100));
  EXPECT_EQ(AnimationQuality::quality_for(a, AnimationFormat::Webp), std::optional<uint8_t>(1));
  EXPECT_FALSE(AnimationQuality::quality_for(a, AnimationFormat::Gif));
}

TEST(Accessors, CrfSearchesUpwardFromTheVideosBracket) {
  Video only_720;
  only_720.quality.crf_720 = 28;
  Video edges;
  edges.quality.crf_240 = 10;
  edges.quality.crf_360 = 11;
  edges.quality.crf_2160 = 70;
  edges.quality.crf_max = 40;
  struct Case {
    // Case holds a reference, and the last entry binds it to a temporary Video. Brace
    // initialisation of an aggregate extends that temporary's life to match the array's; giving
    // Case a constructor would leave the reference dangling.
    const Video& video;
    uint16_t w, h;
    uint8_t crf;
  };
  // The smaller side picks the bracket, then the first value set at that size or above is used,
  // and crf_max if there is none. With only_720, 100x4000 starts from 100 and climbs to 28, while
  // 1920x1080 is past 720 and gets the default 32. With edges, 241 just misses the 240 bracket and
  // gives 11, and 361 climbs to the 2160 value, where 70 is capped to 63.
  const Case cases[] = {
      {only_720, 200, 100, 28}, {only_720, 1280, 720, 28}, {only_720, 1920, 1080, 32},
      {only_720, 100, 4000, 28}, {edges, 240, 1000, 10},   {edges, 241, 1000, 11},
      {edges, 1000, 361, 63},   {edges, 2160, 2160, 63},  {edges, 2161, 3000, 40},
      {Video{}, 0, 0, 32},
  };
  for (const Case& c : cases)
    EXPECT_EQ(VideoQuality::crf_for(c.video, c.w, c.h), c.crf) << c.w << "x" << c.h;
  Video high;
  high.quality.crf_max = 70;
  // The cap of 63 also applies to the crf_max fallback.
  EXPECT_EQ(VideoQuality::crf_for(high, 4000, 4000), 63);
}

}  // namespace
}  // namespace vex::config
