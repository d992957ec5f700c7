// Every kind of upload to every output the process route offers, end to end: the service as a
// child process on its defaults, each input uploaded through POST /image, then
// thumbnail=64 asked for in every output extension. Each answer is a 200 whose bytes are the
// requested format (by their magic), fit in 64x64, and stay animated where the input is
// animated and the output can animate.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "handlers/upload_service.h"
#include "support/media/media_fixtures.h"

namespace vex::generate {
namespace {

namespace fs = std::filesystem;
using handlers::Answer;
using handlers::Env;
using handlers::Service;
using test_media::quote;
using test_media::shell;

struct Input {
  const char* fixture;
  bool animated;
};

// Animated AVIF is not among them: its upload stops before generation (the metadata strip
// refuses the file); the front's reading of it is tested on its own.
const Input kInputs[] = {
    {"fmt-jpeg", false},     {"fmt-png", false},        {"fmt-gif-still", false},
    {"fmt-gif-anim", true},  {"fmt-webp-still", false}, {"fmt-webp-anim", true},
    {"fmt-apng", true},      {"fmt-avif-still", false}, {"fmt-jxl", false},
    {"fmt-mp4", false},      {"fmt-webm-alpha", false},
};

const char* const kOutputs[] = {"apng", "avif", "gif", "jpeg", "jxl", "png", "webp"};

bool starts_with(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// Whether the bytes are a file of the extension's format.
bool has_magic(const std::string& b, std::string_view ext) {
  if (ext == "png" || ext == "apng") return starts_with(b, "\x89PNG\r\n\x1a\n");
  if (ext == "gif") return starts_with(b, "GIF87a") || starts_with(b, "GIF89a");
  if (ext == "jpeg") return starts_with(b, "\xff\xd8\xff");
  if (ext == "webp") return b.size() > 12 && starts_with(b, "RIFF") && b.compare(8, 4, "WEBP") == 0;
  if (ext == "avif")
    return b.size() > 12 && b.compare(4, 4, "ftyp") == 0 &&
           (b.compare(8, 4, "avif") == 0 || b.compare(8, 4, "avis") == 0);
  if (ext == "jxl") return starts_with(b, "\xff\x0a") || starts_with(b, std::string_view("\0\0\0\x0cJXL ", 8));
  return false;
}

// The number of frames in the output as its own format counts them.
std::uint32_t frames(const std::string& b, std::string_view ext, const fs::path& file) {
  if (ext == "avif") return b.compare(8, 4, "avis") == 0 ? 2 : 1;  // a sequence, or one image
  if (ext == "apng") {
    // acTL's num_frames, big-endian, right after the chunk type.
    auto at = b.find("acTL");
    if (at == std::string::npos || at + 8 > b.size()) return 1;
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) n = (n << 8) | static_cast<unsigned char>(b[at + 4 + k]);
    return n;
  }
  auto r = shell("identify-im6.q16 -format '%w\\n' " + quote(file.string()) + " 2>/dev/null");
  std::uint32_t n = 0;
  for (char c : r.out) n += c == '\n';
  return n;
}

// "W H" of the first frame (JPEG XL through djxl, everything else through ImageMagick).
std::string geometry(std::string_view ext, const fs::path& file) {
  std::string path = file.string();
  if (ext == "jxl") {
    const std::string png = path + ".png";
    if (shell("djxl " + quote(path) + " " + quote(png) + " >/dev/null 2>&1").status != 0) return "";
    path = png;
  }
  return shell("identify-im6.q16 -format '%w %h' " + quote(path + "[0]") + " 2>/dev/null").out;
}

// The service runs the magick front of this tree, whatever another one installed.
Env with_front(Env env = {}) {
  const char* path = std::getenv("PATH");
  env.push_back({"PATH", std::string(VEXILO_MAGICK_DIR) + ":" + (path ? path : "/usr/bin:/bin")});
  return env;
}

// The service, shared by the whole table: uploads are what the table varies.
class FormatTable : public ::testing::TestWithParam<Input> {
 protected:
  static void SetUpTestSuite() { service_ = new Service(with_front()); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(service_->port(), 0) << service_->output(); }
  static inline Service* service_ = nullptr;
};

std::string upload(const Service& s, const std::string& fixture) {
  Answer a = s.upload(fixture);
  auto j = nlohmann::json::parse(a.body, nullptr, false);
  if (a.status != 201 || j.is_discarded() || !j.contains("files") || j["files"].empty()) {
    ADD_FAILURE() << fixture << ": upload failed: " << a.status << " " << a.body;
    return "";
  }
  return j["files"][0]["file"].get<std::string>();
}

// The variant's bytes (curl -o), with the status.
struct Variant {
  unsigned status = 0;
  std::string bytes;
};

Variant fetch(const Service& s, const fs::path& dir, const std::string& file, const std::string& ext,
              const std::string& query) {
  const fs::path out = dir / ("variant." + ext);
  Answer a = s.curl("-o " + quote(out.string()), "/image/process." + ext + "?src=" + file + "&" + query);
  return {a.status, test_media::read_file(out)};
}

TEST_P(FormatTable, EveryOutputOfAThumbnailIsItsFormatWithinTheBox) {
  const Input in = GetParam();
  const std::string file = upload(*service_, in.fixture);
  ASSERT_FALSE(file.empty());
  test_media::TempFolder dir("vex-format-table");
  for (const std::string ext : kOutputs) {
    const std::string what = std::string(in.fixture) + " -> " + ext;
    Variant v = fetch(*service_, dir.path(), file, ext, "thumbnail=64");
    EXPECT_NE(v.status, 500u) << what << ": " << v.bytes.substr(0, 300);
    ASSERT_EQ(v.status, 200u) << what << ": " << v.bytes.substr(0, 300);
    EXPECT_TRUE(has_magic(v.bytes, ext)) << what;
    const fs::path saved = dir.path() / ("variant." + ext);
    // Every input is 120x90: a thumbnail of 64 is 64x48.
    EXPECT_EQ(geometry(ext, saved), "64 48") << what;
    // APNG and GIF are animations by their format; AVIF and WebP keep the input's kind.
    const bool can_animate = ext == "apng" || ext == "gif" || ext == "avif" || ext == "webp";
    if (in.animated && can_animate) EXPECT_GE(frames(v.bytes, ext, saved), 2u) << what;
    if (!in.animated && (ext == "avif" || ext == "webp")) EXPECT_EQ(frames(v.bytes, ext, saved), 1u) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, FormatTable, ::testing::ValuesIn(kInputs),
                         [](const ::testing::TestParamInfo<Input>& i) {
                           std::string name = i.param.fixture + 4;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

// A video's still is taken in the configured still format; where that format holds alpha,
// the transparent half of a VP9 video with alpha stays transparent in every variant that can
// hold it.
TEST(VideoStillAlpha, AVp9AlphaVideoKeepsItsTransparencyInStillsThatHoldIt) {
  for (const std::string still : {"png", "webp"}) {
    Service s(with_front({{"VEXILO__MEDIA__IMAGE__FORMAT", still}}));
    ASSERT_NE(s.port(), 0) << s.output();
    const std::string file = upload(s, "fmt-webm-alpha");
    ASSERT_FALSE(file.empty());
    test_media::TempFolder dir("vex-alpha");
    for (const std::string ext : {"png", "webp"}) {
      const std::string what = "still " + still + " -> " + ext;
      Variant v = fetch(s, dir.path(), file, ext, "thumbnail=64");
      ASSERT_EQ(v.status, 200u) << what << ": " << v.bytes.substr(0, 300);
      const std::string path = (dir.path() / ("variant." + ext)).string();
      // A pixel of the left half and one of the right half.
      auto alpha = [&](int x) {
        return shell("convert-im6.q16 " + quote(path + "[0]") + " -alpha extract -format '%[fx:u.p{" +
                     std::to_string(x) + ",24}]' info:- 2>/dev/null").out;
      };
      EXPECT_EQ(alpha(10), "0") << what;
      EXPECT_EQ(alpha(54), "1") << what;
    }
  }
}

}  // namespace
}  // namespace vex::generate
