// The command line as configuration overrides and an operation: which keys each option
// writes, in what form, and which it leaves to the lower sources.
#include <gtest/gtest.h>

#include "config/cli/support.h"
#include "config/fixture.h"

namespace vex::cli::test {
namespace {

using Keys = std::vector<std::string>;

// `keys` lists the overrides as "key=value" in the order of the configuration, not of the command
// line: server.max_file_count comes before client.timeout even when the option was written after
// it.
struct OverrideCase {
  std::vector<std::string> words;
  Keys keys;
  friend void PrintTo(const OverrideCase& c, std::ostream* os) {
    for (const auto& w : c.words) *os << w << ' ';
  }
};

class OverrideKeys : public ::testing::TestWithParam<OverrideCase> {};

// The complete lists are compared, so an extra override fails the test just as a missing one does.
// An empty list means that the options given write nothing into the configuration.
TEST_P(OverrideKeys, WritesExactlyTheGivenOptions) {
  const OverrideCase& c = GetParam();
  Overrides o = parsed(c.words).into_overrides();
  EXPECT_EQ(override_keys(o.config), c.keys);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, OverrideKeys,
    ::testing::Values(
        OverrideCase{{"run"}, {}},
        // Global options, before any subcommand.
        OverrideCase{{"-c", "a.toml", "--save-to", "b.toml", "run"}, {}},
        OverrideCase{{"--log-format", "json", "--log-targets", "warn,vexilo=debug", "run"},
                     {"tracing.logging.format=json", "tracing.logging.targets=warn,vexilo=debug"}},
        OverrideCase{{"--console-address", "127.0.0.1:6669", "--console-buffer-capacity", "+10",
                      "--opentelemetry-url", "HTTP://Collector:4317", "--opentelemetry-service-name",
                      "svc", "--opentelemetry-targets", "info", "run"},
                     {"tracing.console.address=127.0.0.1:6669", "tracing.console.buffer_capacity=10",
                      "tracing.opentelemetry.url=http://collector:4317/",
                      "tracing.opentelemetry.service_name=svc", "tracing.opentelemetry.targets=info"}},
        // A leading zero is decimal, not octal; cache capacity alone writes old_repo without path.
        OverrideCase{{"--old-repo-cache-capacity", "010", "run"}, {"old_repo.cache_capacity=10"}},
        OverrideCase{{"--old-repo-path", "/old", "migrate-repo", "glisk", "glisk"},
                     {"old_repo.path=/old"}},
        // Server, client, upgrade and metrics.
        OverrideCase{{"run", "-a", "[::1]:8081", "--api-key", "", "--client-timeout", "5",
                      "--upgrade-concurrency", "64", "--metrics-prometheus-address", "0.0.0.0:9000",
                      "--max-file-count", "4294967295"},
                     {"server.address=[::1]:8081", "server.api_key=", "server.max_file_count=4294967295",
                      "client.timeout=5", "upgrade.concurrency=64",
                      "metrics.prometheus_address=0.0.0.0:9000"}},
        // "--name=" is the empty value, and a value inside its option's word may begin with
        // a hyphen; neither takes the next word.
        OverrideCase{{"run", "--api-key=", "--read-only"}, {"server.api_key=", "server.read_only=true"}},
        OverrideCase{{"run", "--client-allow-private-addresses"}, {"client.allow_private_addresses=true"}},
        OverrideCase{{"run", "--api-key=-k", "--media-filters=", "-a", "0.0.0.0:1"},
                     {"server.address=0.0.0.0:1", "server.api_key=-k", "media.filters=[]"}},
        // Switches are written only in the direction they can move.
        OverrideCase{{"run", "--read-only", "--danger-dummy-mode", "--media-video-disable",
                      "--media-video-allow-audio"},
                     {"server.read_only=true", "server.danger_dummy_mode=true",
                      "media.video.enable=false", "media.video.allow_audio=true"}},
        // Filters: one value per occurrence, in order, never split at commas.
        OverrideCase{{"run", "--media-filters", "blur", "--media-filters", "crop"},
                     {"media.filters=[blur,crop]"}},
        OverrideCase{{"run", "--media-filters", "blur,crop"}, {"media.filters=[blur,crop]"}},
        OverrideCase{{"run", "--media-preprocess-steps", "crop=16x9&resize=300",
                      "--media-external-validation", "http://validator", "--media-retention-variants",
                      "7DAY", "--media-retention-proxy", "12h", "--media-max-file-size", "8",
                      "--media-process-timeout", "9", "--media-external-validation-timeout", "10"},
                     {"media.max_file_size=8", "media.process_timeout=9",
                      "media.preprocess_steps=crop=16x9&resize=300",
                      "media.external_validation=http://validator/",
                      "media.external_validation_timeout=10", "media.retention.variants=7d",
                      "media.retention.proxy=12h"}},
        // Range edges of the narrow numbers; 255 passes although the help speaks of 100.
        OverrideCase{{"run", "--media-image-max-width", "65535", "--media-image-max-area",
                      "4294967295", "--media-image-quality-avif", "255", "--media-image-format", "avif"},
                     {"media.image.max_width=65535", "media.image.max_area=4294967295",
                      "media.image.format=avif", "media.image.quality.avif=255"}},
        OverrideCase{{"run", "--media-animation-format", "avif", "--media-animation-quality-apng",
                      "3", "--media-animation-max-frame-count", "100"},
                     {"media.animation.max_frame_count=100", "media.animation.format=avif",
                      "media.animation.quality.apng=3"}},
        OverrideCase{{"run", "--media-video-quality-720", "20"}, {"media.video.quality.crf_720=20"}},
        OverrideCase{{"run", "--media-video-codec", "h265", "--media-video-audio-codec", "opus",
                      "--media-video-quality-max", "40", "--media-video-max-file-size", "100"},
                     {"media.video.max_file_size=100", "media.video.video_codec=h265",
                      "media.video.audio_codec=opus", "media.video.quality.crf_max=40"}},
        // Storage and repository subcommands of run.
        OverrideCase{{"run", "filesystem"}, {"store.type=filesystem"}},
        OverrideCase{{"run", "filesystem", "glisk"}, {"repo.type=glisk", "store.type=filesystem"}},
        OverrideCase{{"run", "filesystem", "-p", "/data", "glisk", "-p", "/db"},
                     {"repo.type=glisk", "repo.path=/db", "store.type=filesystem", "store.path=/data"}},
        // A short option's value after "=" is the text behind it.
        OverrideCase{{"run", "-a=[::1]:80", "filesystem", "-p=/data", "glisk", "-p="},
                     {"server.address=[::1]:80", "repo.type=glisk", "repo.path=", "store.type=filesystem",
                      "store.path=/data"}},
        OverrideCase{{"run", "object-storage", "-e", "http://localhost:9000"},
                     {"store.type=object_storage", "store.endpoint=http://localhost:9000/",
                      "store.use_path_style=false"}},
        OverrideCase{{"run", "object-storage", "-e", "http://s3", "-u", "-b", "media", "-r", "minio",
                      "-a", "AK", "-s", "SK", "--session-token", "T", "--signature-duration", "5",
                      "--client-timeout", "6", "postgres", "-u", "postgres://u:pw@db/vexilo"},
                     {"repo.type=postgres", "repo.url=postgres://u:pw@db/vexilo",
                      "store.type=object_storage", "store.endpoint=http://s3/",
                      "store.use_path_style=true", "store.bucket_name=media", "store.region=minio",
                      "store.access_key=AK", "store.secret_key=SK", "store.session_token=T",
                      "store.signature_duration=5", "store.client_timeout=6"}},
        // The migrations write no store override and none of run's sections.
        OverrideCase{{"migrate-store", "filesystem", "filesystem"}, {}},
        OverrideCase{{"migrate-store", "filesystem", "filesystem", "glisk", "-c", "5"},
                     {"repo.type=glisk", "repo.cache_capacity=5"}},
        OverrideCase{{"migrate-repo", "glisk", "postgres", "-u", "postgres://db/x"}, {}}));

TEST(Operation, RunAndPaths) {
  Overrides o = parsed({"-c", "/etc/vexilo.toml", "--save-to", "/tmp/out.toml", "run"}).into_overrides();
  // The operation is a variant with one alternative for each top-level subcommand, so its type
  // alone tells which one was chosen.
  EXPECT_TRUE(std::holds_alternative<op::Run>(o.operation));
  EXPECT_EQ(o.config_file, std::filesystem::path("/etc/vexilo.toml"));
  EXPECT_EQ(o.save_to, std::filesystem::path("/tmp/out.toml"));
  // The short and the long name are one option.
  EXPECT_EQ(parsed({"--config-file", "/etc/vexilo.toml", "run"}).config_file,
            std::filesystem::path("/etc/vexilo.toml"));
}

TEST(Operation, MigrateStoreDefaultsAndGivenStores) {
  Overrides bare = parsed({"migrate-store", "filesystem", "filesystem"}).into_overrides();
  // A reference into `bare`, which therefore has to be a named variable that outlives `m`.
  const auto& m = std::get<op::MigrateStore>(bare.operation);
  EXPECT_FALSE(m.skip_missing_files);
  EXPECT_EQ(m.concurrency, 32u);
  EXPECT_EQ(std::get<op::FilesystemStore>(m.from).path, "/mnt/files");
  // Both sides default to the same folder, and parsing accepts this without comparing them.
  EXPECT_EQ(std::get<op::FilesystemStore>(m.to).path, "/mnt/files");

  Overrides full = parsed({"migrate-store", "--skip-missing-files", "--concurrency", "0",
                           "object-storage", "-e", "http://src", "-b", "b", "-r", "r", "-a", "a",
                           "-s", "s", "--public-endpoint", "https://cdn.example", "filesystem", "-p",
                           "/dest", "postgres", "-u", "postgres://db/x"})
                       .into_overrides();
  const auto& f = std::get<op::MigrateStore>(full.operation);
  EXPECT_TRUE(f.skip_missing_files);
  // A given 0 is kept as it is and not replaced by the default of 32.
  EXPECT_EQ(f.concurrency, 0u);
  const auto& from = std::get<op::ObjectStorageStore>(f.from);
  EXPECT_EQ(from.endpoint.str(), "http://src/");
  EXPECT_EQ(from.bucket_name, "b");
  EXPECT_EQ(from.secret_key, "s");
  EXPECT_EQ(from.public_endpoint->str(), "https://cdn.example/");
  // A duration that was not given stays empty in the operation, which keeps "not given" apart from
  // any number until store_config fills it in.
  EXPECT_FALSE(from.signature_duration);
  EXPECT_EQ(std::get<op::FilesystemStore>(f.to).path, "/dest");
  // Source and destination live in the operation only. The repository named after the two stores
  // is the one thing written into the configuration.
  EXPECT_EQ(override_keys(full.config), (Keys{"repo.type=postgres", "repo.url=postgres://db/x"}));

  // The durations left out take the store defaults when the store is built.
  const auto built = std::get<config::ObjectStorage>(store_config(f.from));
  // 15 and 30 were given nowhere above; store_config puts them in place of the two empty
  // durations.
  EXPECT_EQ(built.signature_duration, 15u);
  EXPECT_EQ(built.client_timeout, 30u);
  // Secrets stay out of the operation's debug text.
  EXPECT_EQ(debug_text(full.operation).find("\"s\""), std::string::npos);
}

TEST(Operation, MigrateRepoCompletesGliskWithDefaults) {
  Overrides o = parsed({"migrate-repo", "glisk", "postgres", "-u", "postgres://db/x"}).into_overrides();
  const auto& m = std::get<op::MigrateRepo>(o.operation);
  // The fields are path, cache capacity and export path. None of them was given, so all three are
  // defaults; the capacity 67108864 is 64 * 1024 * 1024.
  EXPECT_EQ(std::get<config::Glisk>(m.from),
            (config::Glisk{"/mnt/glisk-repo", 67108864, "/mnt/exports"}));
  EXPECT_EQ(std::get<config::Postgres>(m.to).url.str(), "postgres://db/x");

  Overrides back = parsed({"migrate-repo", "postgres", "-u", "postgres://db/x", "glisk", "-p", "/g"})
                       .into_overrides();
  const auto& b = std::get<op::MigrateRepo>(back.operation);
  EXPECT_TRUE(std::holds_alternative<config::Postgres>(b.from));
  // With the order reversed, `-p` belongs to the destination. It replaces the path alone, and the
  // other two fields keep their defaults.
  EXPECT_EQ(std::get<config::Glisk>(b.to), (config::Glisk{"/g", 67108864, "/mnt/exports"}));
}

// The overrides over a configuration file: what the command line does not say, the file
// keeps, and the one-way switches never turn the file's setting back.
TEST(Layering, FileKeepsWhatTheCommandLineLeavesOut) {
  // The switches in this file are set to the values that the command line can also set, so if an
  // option that was left out were written as its opposite, the checks on `plain` would catch it.
  const std::string file = R"(
[server]
read_only = true
danger_dummy_mode = true
[media.video]
enable = false
allow_audio = true
[media.video.quality]
crf_480 = 30
[old_repo]
path = "/old"
[store]
type = "object_storage"
endpoint = "http://s3"
use_path_style = true
bucket_name = "b"
region = "r"
access_key = "a"
secret_key = "s"
[repo]
type = "glisk"
path = "/file-db"
cache_capacity = 5
)";
  // `run` alone yields no override, so everything read from `plain` is the file's own setting.
  auto plain = config::test::load(file, {}, parsed({"run"}).into_overrides().config);
  // The result must hold a configuration before it is dereferenced below, so this check has to be
  // a fatal one.
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_TRUE(plain->server.read_only);
  EXPECT_TRUE(plain->server.danger_dummy_mode);
  EXPECT_FALSE(plain->media.video.enable);
  EXPECT_TRUE(plain->media.video.allow_audio);

  auto given = config::test::load(
      file, {},
      parsed({"--old-repo-cache-capacity", "7", "run", "--media-video-quality-720", "20",
              "object-storage", "-e", "http://other", "glisk", "-p", "/cli-db"})
          .into_overrides()
          .config);
  ASSERT_TRUE(given) << given.error().message();
  // Giving only the cache capacity writes one key of the section and must not drop the path that
  // the file sets next to it.
  EXPECT_EQ(given->old_repo.path, std::filesystem::path("/old"));
  // Three sources meet in one section: 720 comes from the command line, 480 from the file, and the
  // maximum of 32 from the defaults, as neither of the two sets it.
  EXPECT_EQ(given->media.video.quality.crf_720, 20);
  EXPECT_EQ(given->media.video.quality.crf_480, 30);
  EXPECT_EQ(given->media.video.quality.crf_max, 32);
  const auto& store = std::get<config::ObjectStorage>(given->store);
  EXPECT_FALSE(store.use_path_style);  // written as false although not given
  EXPECT_EQ(store.endpoint.str(), "http://other/");
  // Naming the same store kind again replaces single keys and not the whole section, so the bucket
  // from the file survives beside the new endpoint.
  EXPECT_EQ(store.bucket_name, "b");
  // The path is from the command line, the capacity of 5 from the file and the export path from
  // the defaults.
  EXPECT_EQ(std::get<config::Glisk>(given->repo), (config::Glisk{"/cli-db", 5, "/mnt/exports"}));

  // `run filesystem` switches the store kind and keeps the default path.
  auto fs = config::test::load(file, {}, parsed({"run", "filesystem"}).into_overrides().config);
  ASSERT_TRUE(fs) << fs.error().message();
  // The file has no store path, so the default applies. Its object storage keys are still there
  // when the kind changes, and loading must succeed in spite of them.
  EXPECT_EQ(std::get<config::Filesystem>(fs->store).path, "/mnt/files");
}

}  // namespace
}  // namespace vex::cli::test
