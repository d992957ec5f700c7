// Building the configuration from its four layers, and saving it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/toml_writer.h"
#include "fixture.h"

namespace vex::config {
namespace {

using test::load;
using test::TempDir;

// Streams the whole buffer into a string. A file that can't be opened gives an empty string, so a
// missing file shows up in the caller's comparison and not as an error here.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Unknown keys are skipped; the start names each, with the file or variable it came from,
// and no key that is read.
TEST(Layers, KeysThatNameNoSettingAreNamedWithTheirSource) {
  TempDir dir;
  // Misspelled keys sit beside correctly spelled ones in the same tables, so a check that reported
  // a whole table for one bad key would fail. The `[store]` keys depend on its `type`, and they
  // must count as read too.
  dir.write("settings.toml", R"(
    [server]
    adress = "127.0.0.1:18514"
    max_file_count = 4
    [media.image]
    max_widht = 100
    max_width = 100
    [media.video]
    audio_codec = "vorbis"
    [tracing.logging]
    format = "json"
    [store]
    type = "filesystem"
    path = "/files"
    [nonsense]
    x = 1
  )");
  ConfigSources s;
  s.config_file = dir.path() / "settings.toml";
  // A double underscore separates the levels and case doesn't matter, so
  // `VEXILO__MEDIA__IMAGE__QUALITY__WEBP` stands for `media.image.quality.webp`, and the
  // lower-case spelling of a name works as well.
  s.environment = Environment{
      {"VEXILO__SERVER__ADRESS", "127.0.0.1:1"},  {"VEXILO__SERVER__API_KEY", "k"},
      {"VEXILO__REPO__TYPE", "glisk"},           {"VEXILO__REPO__PATH", "/repo"},
      {"vexilo__media__image__format", "webp"},  {"VEXILO__MEDIA__IMAGE__QUALITY__WEBP", "70"},
      {"VEXILO_SERVER__ADRES", "x"},  // one underscore: not ours
  };
  auto c = build_configuration(s);
  // ASSERT leaves the test on failure, which keeps the lines below from reading a result that
  // holds an error.
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->server.address.to_string(), "0.0.0.0:8080");  // skipped, as before
  std::vector<std::pair<std::string, std::string>> seen;
  // Takes the sources as well as the built result, and must be given the same sources that built
  // it. Each entry is copied into a pair so that the whole list can be compared at once.
  for (auto& u : unknown_keys(s, *c)) seen.emplace_back(u.key, u.source);
  const std::string file = "the file " + (dir.path() / "settings.toml").string();
  // The order counts: sorted by key, and for `server.adress` the file comes before the variable.
  // `nonsense` is reported once as a table, without a further entry for `nonsense.x`, and the
  // variable keeps its own spelling.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"media.image.max_widht", file},
                      {"nonsense", file},
                      {"server.adress", file},
                      {"server.adress", "the environment variable VEXILO__SERVER__ADRESS"}}));
}

TEST(Layers, HigherSourcesReplaceExactlyTheirKeys) {
  TempDir dir;
  // Each key here is either left alone by the higher layers or replaced by one of them.
  // `max_file_count` goes through three: 4 here, 6 from the environment, 8 from the overrides.
  dir.write("settings.toml", R"(
    [server]
    address = "127.0.0.1:9000"
    max_file_count = 4
    api_key = "from-file"
    [client]
    timeout = 10
    [metrics]
    prometheus_address = "127.0.0.1:9100"
    [media.video]
    audio_codec = "vorbis"
    [repo]
    type = "postgres"
    url = "postgres://db/vexilo"
  )");
  ConfigSources s;
  s.config_file = dir.path() / "settings";  // found as settings.toml
  s.environment = Environment{
      {"VEXILO__SERVER__MAX_FILE_COUNT", "6"},
      {"vexilo__client__timeout", "45"},
      {"VEXILO__CLIENT__ALLOW_PRIVATE_ADDRESSES", "true"},
      {"VEXILO__SERVER__READ_ONLY", "TRUE"},
      {"VEXILO__SERVER__API_KEY", "0123"},
      {"VEXILO__OLD_REPO__PATH", "/old"},
      {"VEXILO_SERVER__ADDRESS", "0.0.0.0:1"},  // one underscore: not ours
      {"PATH", "/usr/bin"},
  };
  // Overrides are the strongest layer. Only these three fields are set; the others must leave what
  // the file and the environment gave.
  s.overrides.server.max_file_count = 8;
  s.overrides.media.image.quality.webp = 70;
  // Only `proxy` of the retention table is set, so `variants` must still show its default of 7d
  // below: layers merge key by key, not table by table.
  s.overrides.media.retention.proxy = RetentionValue{3, RetentionUnits::Hour};
  auto c = build_configuration(s);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->server.address.to_string(), "127.0.0.1:9000");  // file only
  EXPECT_EQ(c->server.max_file_count, 8u);                     // file, env and overrides
  EXPECT_EQ(c->client.timeout, 45u);                           // file and env
  EXPECT_TRUE(c->client.allow_private_addresses);              // env only
  EXPECT_TRUE(c->server.read_only);
  // Had the text gone through an integer on the way, the leading zero would be lost and the key
  // would read "123".
  EXPECT_EQ(c->server.api_key, std::optional<std::string>("0123"));  // env text kept as given
  EXPECT_EQ(c->metrics.prometheus_address->to_string(), "127.0.0.1:9100");
  EXPECT_EQ(c->media.video.audio_codec, std::optional<AudioCodec>(AudioCodec::Vorbis));
  EXPECT_EQ(c->media.retention.proxy.to_string(), "3h");
  EXPECT_EQ(c->media.retention.variants.to_string(), "7d");
  // `quality` is optional as a whole and so is each format in it. The single `webp` override is
  // enough to make the table present, while `png` stays unset.
  ASSERT_TRUE(c->media.image.quality);
  EXPECT_EQ(c->media.image.quality->webp, std::optional<uint8_t>(70));
  EXPECT_FALSE(c->media.image.quality->png);
  // The `type` in the file picks the alternative of the variant. std::get throws when another one
  // is held, which also fails the test.
  EXPECT_EQ(std::get<Postgres>(c->repo).url.str(), "postgres://db/vexilo");
  // No `type` was given for the old repository; its path alone must be enough for it to be
  // present.
  ASSERT_TRUE(c->old_repo_path());
  EXPECT_EQ(*c->old_repo_path(), "/old");
}

// The type of the key decides how a variable's text is read, not the look of the text: "TRUE" and
// "1e3" stay strings for string keys, while "false" becomes a bool for a bool key.
TEST(Layers, EnvironmentTextKeepsItsOriginalForm) {
  ConfigSources s;
  s.environment = Environment{{"VEXILO__SERVER__API_KEY", "TRUE"},
                              {"VEXILO__TRACING__OPENTELEMETRY__SERVICE_NAME", "1e3"},
                              {"VEXILO__SERVER__ADDRESS", "0.0.0.0:9090"},
                              {"VEXILO__MEDIA__VIDEO__ENABLE", "false"},
                              {"VEXILO__MEDIA__IMAGE__MAX_WIDTH", "2.5"}};
  auto c = build_configuration(s);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->server.api_key, std::optional<std::string>("TRUE"));
  EXPECT_EQ(c->tracing.opentelemetry.service_name, "1e3");
  EXPECT_EQ(c->server.address.to_string(), "0.0.0.0:9090");
  EXPECT_FALSE(c->media.video.enable);
  // 2.5 becomes 3 for an integer key. Cutting off the fraction or rounding half to even would both
  // give 2.
  EXPECT_EQ(c->media.image.max_width, 3u);
}

// A list setting from the environment is one text of names separated by commas; what the
// file holds is replaced, and a name of another form (JSON brackets) is kept as written, for
// the start to name as enabling nothing.
TEST(Layers, AListFromTheEnvironmentIsSplitAtCommas) {
  using Names = std::set<std::string>;
  // `value` is the variable's text, `filters` the set it must load as, and `unknown` the names
  // from that set that enable nothing, in the order `unknown_filters` returns them.
  struct Case {
    std::string value;
    Names filters;
    std::vector<std::string> unknown;
  };
  // Spaces around names are trimmed, empty pieces dropped and repeats merged: " resize , blur ,,
  // resize," gives just blur and resize. Names are case-sensitive, so "Blur" is unknown. The JSON
  // text is cut at its comma into two odd names, and the one starting with a quote sorts before
  // the one starting with a bracket.
  const std::vector<Case> cases = {
      {"blur", {"blur"}, {}},
      {"blur,resize", {"blur", "resize"}, {}},
      {" resize , blur ,, resize,", {"blur", "resize"}, {}},
      {"", {}, {}},
      {"Blur,thumbnail", {"Blur", "thumbnail"}, {"Blur"}},
      {"5", {"5"}, {"5"}},
      {R"(["blur","resize"])", {R"(["blur")", R"("resize"])"}, {R"("resize"])", R"(["blur")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The file names `crop`, so a `crop` in the result would mean that the two lists were merged
    // instead of replaced.
    auto loaded = test::load("[media]\nfilters = [\"crop\"]\n", {{"VEXILO__MEDIA__FILTERS", c.value}});
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->media.filters, c.filters);
    // An unknown filter doesn't fail the load; it stays in `filters` and is only reported here.
    EXPECT_EQ(unknown_filters(*loaded), c.unknown);
  }
  // Only the environment's text is a list: a text in the file is not.
  EXPECT_NE(test::load_error("[media]\nfilters = \"blur\"\n").find("expected a sequence"), std::string::npos);
  auto defaults = test::load("");
  ASSERT_TRUE(defaults);
  EXPECT_TRUE(unknown_filters(*defaults).empty());
}

// A value beyond the width of its key fails loading with an error naming the key, whichever
// source gives it; the largest value that fits loads unchanged.
TEST(Layers, ValuesBeyondTheirKeysWidthFailNamingTheKey) {
  // `path` serves both as the dotted key written to the file and as the key the error must name;
  // `env` is the variable for the same setting. `read` widens the loaded field to 64 bits so that
  // keys of different widths share one comparison.
  struct Key {
    std::string path, env;
    uint64_t max;
    uint64_t (*read)(const ConfigFile&);
  };
  // The limits are the largest values of unsigned 8, 16 and 32-bit integers. The lambdas capture
  // nothing, which lets them convert to the plain function pointer in `Key`.
  const Key keys[] = {
      {"media.image.max_width", "VEXILO__MEDIA__IMAGE__MAX_WIDTH", 65535,
       [](const ConfigFile& c) -> uint64_t { return c.media.image.max_width; }},
      // 255 loads: the encoders cap a quality at 100 when they use it.
      {"media.image.quality.jpeg", "VEXILO__MEDIA__IMAGE__QUALITY__JPEG", 255,
       [](const ConfigFile& c) -> uint64_t { return c.media.image.quality->jpeg.value_or(0); }},
      {"media.video.quality.crf_max", "VEXILO__MEDIA__VIDEO__QUALITY__CRF_MAX", 255,
       [](const ConfigFile& c) -> uint64_t { return c.media.video.quality.crf_max; }},
      {"server.max_file_count", "VEXILO__SERVER__MAX_FILE_COUNT", 4294967295u,
       [](const ConfigFile& c) -> uint64_t { return c.server.max_file_count; }},
      {"media.animation.max_area", "VEXILO__MEDIA__ANIMATION__MAX_AREA", 4294967295u,
       [](const ConfigFile& c) -> uint64_t { return c.media.animation.max_area; }},
  };
  for (const Key& k : keys) {
    // `max` is 64 bits wide, so adding one to 4294967295 gives 4294967296 and doesn't wrap to 0.
    for (uint64_t v : {k.max, k.max + 1}) {
      const std::string text = std::to_string(v);
      const Result<ConfigFile, ConfigError> from_file = load(k.path + " = " + text + "\n");
      const Result<ConfigFile, ConfigError> from_env = load("", {{k.env, text}});
      // Loops over pointers so that the address tells which source a result came from, for the
      // trace text below.
      for (const auto* r : {&from_file, &from_env}) {
        SCOPED_TRACE(k.path + " = " + text + (r == &from_file ? " in the file" : " in the environment"));
        if (v == k.max) {
          ASSERT_TRUE(*r) << r->error().message();
          EXPECT_EQ(k.read(r->value()), v);
        } else {
          ASSERT_FALSE(*r);
          EXPECT_EQ(r->error().kind(), ConfigErrorKind::InvalidValue);
          EXPECT_EQ(r->error().key_path(), k.path);
          // The message must quote the number as given: 65536 for `media.image.max_width`, not a
          // value already cut to 16 bits, which would be 0.
          EXPECT_NE(r->error().message().find(text), std::string::npos) << r->error().message();
        }
      }
    }
  }
  // The other file formats, and values of other kinds that convert beyond the width.
  TempDir dir;
  // The extension in `name` selects the parser, and `value` is how the error must describe the
  // offending value, with its kind.
  struct File {
    std::string name, text, value;
  };
  // All four are over 255 once converted. The message shows the value as the source wrote it: the
  // string keeps its quotes and 499.6 isn't shown as a whole number.
  const File files[] = {
      {"settings.json", R"({"media": {"image": {"quality": {"jpeg": 500}}}})", "integer `500`"},
      {"settings.yml", "media:\n  image:\n    quality:\n      jpeg: 500\n", "integer `500`"},
      {"text.toml", "media.image.quality.jpeg = \"500\"\n", "string \"500\""},
      {"float.toml", "media.image.quality.jpeg = 499.6\n", "floating point `499.6`"},
  };
  for (const File& f : files) {
    ConfigSources s;
    s.environment = Environment{};
    s.config_file = dir.write(f.name, f.text);
    auto r = build_configuration(s);
    ASSERT_FALSE(r) << f.name;
    EXPECT_EQ(r.error().message(), "invalid value: " + f.value +
                                       ", expected an unsigned 8-bit integer (0 to 255) for key "
                                       "`media.image.quality.jpeg`");
  }
}

TEST(Layers, FileLookupAndFormats) {
  TempDir dir;
  // One set of sources serves every step below; only `config_file` changes, so each result depends
  // on that file alone.
  ConfigSources s;
  s.environment = Environment{};
  s.config_file = dir.path() / "missing";
  auto missing = build_configuration(s);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("not found"), std::string::npos);

  // The file exists here, so the error must be about its extension and differ from the one for a
  // missing file.
  s.config_file = dir.write("settings.ini", "[server]\n");
  auto unknown = build_configuration(s);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("not of a registered file format"), std::string::npos);

  // A syntax error is reported as kind `File`, unlike a well-formed file with a bad value, which
  // gives `InvalidValue`.
  s.config_file = dir.write("broken.toml", "[server\n");
  auto broken = build_configuration(s);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ConfigErrorKind::File);

  // `concurrency` is a string in the JSON; text that reads as a number is converted for an integer
  // key in files too.
  s.config_file = dir.write("settings.json", R"({"server": {"max_file_count": 3}, "upgrade": {"concurrency": "7"}})");
  auto json = build_configuration(s);
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_EQ(json->server.max_file_count, 3u);
  EXPECT_EQ(json->upgrade.concurrency, 7u);

  // Covers YAML's own spellings: `yes` is true, `~` leaves the optional setting unset, the quoted
  // "0123" stays text, and 0x1c is 1 * 16 + 12 = 28.
  s.config_file = dir.write("settings.yml", R"(
server:
  max_file_count: 5
  api_key: "0123"
  read_only: yes
media:
  external_validation: ~
  filters: [blur, resize]
  video: {allow_audio: true, quality: {crf_720: 0x1c}}
)");
  auto yaml = build_configuration(s);
  ASSERT_TRUE(yaml) << yaml.error().message();
  EXPECT_EQ(yaml->server.max_file_count, 5u);
  EXPECT_EQ(yaml->server.api_key, std::optional<std::string>("0123"));
  EXPECT_TRUE(yaml->server.read_only);
  EXPECT_FALSE(yaml->media.external_validation);
  EXPECT_EQ(yaml->media.filters, (std::set<std::string>{"blur", "resize"}));
  EXPECT_TRUE(yaml->media.video.allow_audio);
  EXPECT_EQ(yaml->media.video.quality.crf_720, std::optional<uint8_t>(28));

  // With `implicit_some` a bare value may stand for an optional one, and an explicit `Some(...)`
  // must work beside it. The sample also holds both comment styles, a raw string, a trailing
  // comma, digit separators, a map in place of a struct, and 0x50, which is 80.
  s.config_file = dir.write("settings.ron", R"(
#![enable(implicit_some)]
// the run's settings
(
  server: (max_file_count: 7, api_key: Some("k\u{e9}y"), read_only: true),
  tracing: (logging: (format: "json")),
  media: (
    filters: ["blur", r#"re"size"#,],
    external_validation: None,
    image: (max_width: 1_000, quality: {"webp": 0x50}),
  ), /* trailing */
)
)");
  auto ron = build_configuration(s);
  ASSERT_TRUE(ron) << ron.error().message();
  EXPECT_EQ(ron->server.max_file_count, 7u);
  EXPECT_EQ(ron->server.api_key, std::optional<std::string>("k\xC3\xA9y"));
  EXPECT_TRUE(ron->server.read_only);
  EXPECT_EQ(ron->tracing.logging.format, LogFormat::Json);
  EXPECT_EQ(ron->media.filters, (std::set<std::string>{"blur", "re\"size"}));
  EXPECT_EQ(ron->media.image.max_width, 1000u);
  EXPECT_EQ(ron->media.image.quality->webp, std::optional<uint8_t>(80));

  // Two parentheses are opened and one is closed, so the parser reaches the end of the text too
  // early.
  s.config_file = dir.write("bad.ron", "(server: (max_file_count: 7)");
  auto bad_ron = build_configuration(s);
  ASSERT_FALSE(bad_ron);
  EXPECT_EQ(bad_ron.error().kind(), ConfigErrorKind::File);

  s.config_file = dir.write("bad.yaml", "server: [1, 2\n");
  auto bad_yaml = build_configuration(s);
  ASSERT_FALSE(bad_yaml);
  EXPECT_EQ(bad_yaml.error().kind(), ConfigErrorKind::File);
}

TEST(Layers, OverridesThatCannotBeWrittenFail) {
  ConfigSources bad_path;
  bad_path.environment = Environment{};
  // The byte 0xFF can't occur in UTF-8, yet a POSIX path may hold it. The failure comes from
  // turning the override into text, before anything could be saved.
  bad_path.overrides.old_repo = OldGlisk{std::filesystem::path("/old/\xff"), std::nullopt};
  auto p = build_configuration(bad_path);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "path contains invalid UTF-8 characters for key `old_repo.path`");

  ConfigSources s;
  s.environment = Environment{};
  // This is 2^63 - 1, the largest signed 64-bit integer, and must still pass. One more fits the
  // unsigned field but not the written value, and the error must give the value, the limit and the
  // key.
  s.overrides.client.timeout = 9223372036854775807ull;
  EXPECT_TRUE(build_configuration(s));
  s.overrides.client.timeout = 9223372036854775808ull;
  auto c = build_configuration(s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), ConfigErrorKind::OutOfRange);
  EXPECT_NE(c.error().message().find("9223372036854775808"), std::string::npos);
  EXPECT_NE(c.error().message().find("9223372036854775807"), std::string::npos);
  EXPECT_NE(c.error().message().find("client.timeout"), std::string::npos);
}

TEST(Layers, AbsentOverridesLeaveLowerLayersInForce) {
  ConfigFormat empty;
  // An override that isn't set must leave no entry, not even an empty table. A default written
  // here would beat the file and the environment, as overrides are the top layer.
  auto tree = write_overrides(empty);
  ASSERT_TRUE(tree);
  EXPECT_EQ(*tree, Value::table());

  ConfigFormat some;
  // `false` is set on purpose: a set value must be written even when it is false, while the fields
  // left unset don't appear in the text below.
  some.store = ObjectStorageOverride{*Url::parse("http://s3:9000"), false};
  some.tracing.logging.format = LogFormat::Json;
  auto written = write_overrides(some);
  ASSERT_TRUE(written);
  auto text = to_toml(*written);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[tracing.logging]\nformat = \"json\"\n\n"
            "[store]\ntype = \"object_storage\"\nendpoint = \"http://s3:9000/\"\nuse_path_style = false\n");
}

TEST(Saving, DefaultsSaveInRecordOrder) {
  TempDir dir;
  ConfigSources s;
  s.environment = Environment{};
  // With `save_to` set, `build_configuration` writes the finished configuration to that path as
  // part of the build.
  s.save_to = dir.path() / "saved.toml";
  ASSERT_TRUE(build_configuration(s));
  // Compares the full text, so table order, key order and blank lines are all fixed. Optional
  // settings without a value, such as `api_key`, are left out. A new setting with a default has to
  // be added here at its place.
  EXPECT_EQ(read_file(*s.save_to), R"([server]
address = "0.0.0.0:8080"
read_only = false
danger_dummy_mode = false
max_file_count = 1

[client]
timeout = 30
allow_private_addresses = false

[upgrade]
concurrency = 32

[tracing.logging]
format = "normal"
targets = "info"

[tracing.console]
buffer_capacity = 102400

[tracing.opentelemetry]
service_name = "vexilo"
targets = "info"

[media]
external_validation_timeout = 30
max_file_size = 40
process_timeout = 30
filters = ["blur", "crop", "identity", "resize", "thumbnail"]

[media.retention]
variants = "7d"
proxy = "7d"

[media.image]
max_width = 10000
max_height = 10000
max_area = 40000000
max_file_size = 40

[media.animation]
max_width = 1920
max_height = 1920
max_area = 2073600
max_file_size = 40
max_frame_count = 900

[media.video]
enable = true
allow_audio = false
max_width = 3840
max_height = 3840
max_area = 8294400
max_file_size = 40
max_frame_count = 900

[media.video.quality]
crf_max = 32

[repo]
type = "glisk"
path = "/mnt/glisk-repo"
cache_capacity = 67108864
export_path = "/mnt/exports"

[store]
type = "filesystem"
path = "/mnt/files"
)");
}

TEST(Saving, RoundTripsPrivatelyAndReadsInPython) {
  TempDir dir;
  // The values are picked for being easy to damage on the way out and back: quotes and a tab
  // inside a string, an IPv6 address, an empty `quality` table, percent escapes, and a host with a
  // capital letter.
  const auto config_path = dir.write("in.toml", R"(
    [server]
    address = "[::1]:8081"
    api_key = "key \"with\" quotes\tand tab"
    [tracing.logging]
    targets = "warn,vexilo"
    [tracing.console]
    address = "127.0.0.1:6669"
    [tracing.opentelemetry]
    url = "http://collector:4317"
    [media]
    external_validation = "http://validator"
    preprocess_steps = "thumbnail=256&blur=2+3&x=%C3%A9"
    filters = ["resize", "blur"]
    [media.image]
    format = "webp"
    quality = {}
    [media.animation.quality]
    avif = 50
    [media.video]
    video_codec = "h264"
    audio_codec = "aac"
    quality = { crf_720 = 28 }
    [old_repo]
    path = "/var/lib/old"
    [store]
    type = "object_storage"
    endpoint = "https://S3.example.com"
    use_path_style = true
    bucket_name = "media"
    region = "eu"
    access_key = "ak"
    secret_key = "sk"
    session_token = "st"
    public_endpoint = "https://cdn.example.com/media"
  )");
  ConfigSources s;
  s.config_file = config_path;
  // This setting comes only from the environment, so finding it in the saved file shows that the
  // merged result is saved, not a copy of the input file.
  s.environment = Environment{{"VEXILO__METRICS__PROMETHEUS_ADDRESS", "0.0.0.0:9000"}};
  s.save_to = dir.path() / "out.toml";
  ::umask(0022);
  auto first = build_configuration(s);
  ASSERT_TRUE(first) << first.error().message();

  struct stat st{};
  ASSERT_EQ(::stat(s.save_to->c_str(), &st), 0);
  // Under the umask of 0022 a file created in the usual way would end up as 0644, so 0600 has to
  // be set by the save itself. The mask 0777 drops the file-type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string saved = read_file(*s.save_to);
  // Saved values are in normalised form: a target without a level gets `=trace`, and the URL gets
  // a lower-case host and a closing slash.
  EXPECT_NE(saved.find("targets = \"warn,vexilo=trace\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("endpoint = \"https://s3.example.com/\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("[store]\ntype = \"object_storage\"\n"), std::string::npos) << saved;
  // The default store is a filesystem one with this path; choosing another `type` must not carry
  // that key along.
  EXPECT_EQ(saved.find("path = \"/mnt/files\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("prometheus_address = \"0.0.0.0:9000\""), std::string::npos) << saved;
  // The search text ends in " =", so the line for `external_validation_timeout` isn't mistaken for
  // this one.
  EXPECT_EQ(saved.find("external_validation ="), saved.find("external_validation = \"http://validator/\""));

  // The second load has an empty environment, so everything, the metrics address included, must
  // come from the saved file.
  ConfigSources again;
  again.config_file = *s.save_to;
  again.environment = Environment{};
  auto second = build_configuration(again);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(debug_text(*second), debug_text(*first));

  // An independent TOML reader accepts the file and sees the same values.
  const std::string cmd = "python3 -c 'import sys, tomllib; d = tomllib.load(open(sys.argv[1], \"rb\")); "
                          "print(d[\"server\"][\"api_key\"]); print(list(d[\"store\"])[0]); "
                          "print(d[\"media\"][\"preprocess_steps\"])' " +
                          s.save_to->string();
  FILE* p = ::popen(cmd.c_str(), "r");
  // popen starts a shell, so a missing python3 or `tomllib` module doesn't show here but in the
  // exit status from pclose.
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  // Python dicts keep insertion order, so the second line shows that `type` comes first in
  // `[store]`. The first line has real quotes and a real tab: the escapes were undone.
  EXPECT_EQ(out, "key \"with\" quotes\tand tab\ntype\nthumbnail=256&blur=2+3&x=%C3%A9\n");
}

TEST(Saving, ValuesTomlCannotHoldFailTheSave) {
  TempDir dir;
  ConfigFile c = *build_configuration(ConfigSources{{}, {}, {}, Environment{}});
  // 2^63 fits the unsigned field but is one above the largest integer the save can write. It is
  // set after the build, so that `save_configuration` itself has to catch it.
  std::get<Glisk>(c.repo).cache_capacity = 9223372036854775808ull;
  auto r = save_configuration(c, dir.path() / "out.toml");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("repo.cache_capacity"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.toml"));
  // The folder must be empty, not just lack the target, so a failed save can't leave a partly
  // written file under another name either.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // TOML is UTF-8; an environment variable need not be. The key is named, the value is not.
  ConfigSources s{{}, {}, dir.path() / "out.toml", Environment{{"VEXILO__SERVER__API_KEY", "S3CRET\xff"}}};
  // The build fails because of the save: the third member of the sources is the path to save to.
  auto bad = build_configuration(s);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("invalid UTF-8 characters for key `server.api_key`"), std::string::npos)
      << bad.error().message();
  // The key may be a secret, so the message must not repeat even the readable part of it.
  EXPECT_EQ(bad.error().message().find("S3CRET"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace vex::config
