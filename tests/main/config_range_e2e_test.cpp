// `vexilo run` with numbers beyond the width of their settings, from each source of the
// configuration (file, environment, command line): start-up ends with an error naming the
// setting instead of serving with a value cut down to the maximum. The largest values that
// fit start the service and are kept exactly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/media/media_fixtures.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;
using vex::test_media::read_file;
using vex::test_media::TempFolder;
using vex::testing::ServerProcess;

constexpr const char* kStarted = "Starting server on ";

struct Launch {
  std::string what;
  std::vector<std::string> args;  // before and including "run" and its options
  Env env;
  std::string file_name, file_text;  // a configuration file given with --config-file
};

class ConfigRange : public ::testing::Test {
 protected:
  TempFolder dir{"vex-config-range"};

  std::unique_ptr<ServerProcess> start(const Launch& l, std::vector<std::string> extra = {}) const {
    Env env = {{"TMPDIR", dir.path().string()},
               {"VEXILO__SERVER__ADDRESS", "127.0.0.1:0"},
               {"VEXILO__STORE__TYPE", "filesystem"},
               {"VEXILO__STORE__PATH", (dir.path() / "files").string()},
               {"VEXILO__REPO__TYPE", "glisk"},
               {"VEXILO__REPO__PATH", (dir.path() / "repo").string()}};
    env.insert(env.end(), l.env.begin(), l.env.end());
    std::vector<std::string> args = std::move(extra);
    if (!l.file_name.empty()) {
      std::ofstream(dir.path() / l.file_name) << l.file_text;
      args.insert(args.end(), {"--config-file", (dir.path() / l.file_name).string()});
    }
    args.insert(args.end(), l.args.begin(), l.args.end());
    return std::make_unique<ServerProcess>(VEXILO_BINARY, std::move(env), kStarted, std::move(args));
  }
};

TEST_F(ConfigRange, ValuesBeyondTheirWidthEndStartUpNamingTheSetting) {
  struct Case {
    Launch launch;
    std::string named;
  };
  const Case cases[] = {
      {{"toml file", {"run"}, {}, "vexilo.toml", "[media.image]\nmax_width = 70000\n"},
       "for key `media.image.max_width`"},
      {{"yaml file", {"run"}, {}, "vexilo.yaml", "media:\n  image:\n    quality:\n      jpeg: 500\n"},
       "for key `media.image.quality.jpeg`"},
      {{"json file", {"run"}, {}, "vexilo.json", R"({"server": {"max_file_count": 4294967296}})"},
       "for key `server.max_file_count`"},
      {{"environment", {"run"}, {{"VEXILO__MEDIA__IMAGE__QUALITY__JPEG", "500"}}},
       "for key `media.image.quality.jpeg`"},
      {{"environment", {"run"}, {{"VEXILO__MEDIA__VIDEO__QUALITY__CRF_MAX", "256"}}},
       "for key `media.video.quality.crf_max`"},
      {{"environment", {"run"}, {{"VEXILO__MEDIA__ANIMATION__MAX_WIDTH", "65536"}}},
       "for key `media.animation.max_width`"},
      // Below what the glisk engine takes: named, not the engine's stop.
      {{"environment", {"run"}, {{"VEXILO__REPO__CACHE_CAPACITY", "255"}}}, "for key `repo.cache_capacity`"},
      {{"flag", {"run", "--media-image-max-width", "70000"}}, "'--media-image-max-width"},
      {{"flag", {"run", "--media-image-quality-jpeg", "500"}}, "'--media-image-quality-jpeg"},
      {{"flag", {"run", "--max-file-count", "4294967296"}}, "'--max-file-count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.launch.what + " " + c.named);
    auto service = start(c.launch);
    EXPECT_FALSE(service->wait_for(kStarted));
    EXPECT_NE(service->wait(), 0);
    EXPECT_NE(service->output().find(c.named), std::string::npos) << service->output();
  }
}

TEST_F(ConfigRange, TheLargestValuesThatFitStartTheServiceUnchanged) {
  const Launch launches[] = {
      {"file", {"run"}, {}, "edges.toml",
       "server.max_file_count = 4294967295\n"
       "media.image.max_width = 65535\n"
       "media.image.quality.jpeg = 255\n"},
      {"environment",
       {"run"},
       {{"VEXILO__SERVER__MAX_FILE_COUNT", "4294967295"},
        {"VEXILO__MEDIA__IMAGE__MAX_WIDTH", "65535"},
        {"VEXILO__MEDIA__IMAGE__QUALITY__JPEG", "255"}}},
      {"flag",
       {"run", "--max-file-count", "4294967295", "--media-image-max-width", "65535",
        "--media-image-quality-jpeg", "255"}},
  };
  for (const Launch& l : launches) {
    SCOPED_TRACE(l.what);
    const fs::path saved = dir.path() / ("saved-" + l.what + ".toml");
    auto service = start(l, {"--save-to", saved.string()});
    ASSERT_TRUE(service->wait_for(kStarted)) << service->output();
    const std::string text = read_file(saved);
    for (const char* line : {"max_file_count = 4294967295", "max_width = 65535", "jpeg = 255"})
      EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    EXPECT_EQ(service->stop(), 0) << service->output();
  }
}

}  // namespace
