// Media files made at test time by independent encoders (ImageMagick 6's built-in images,
// ffmpeg's lavfi test sources, cjxl, avifenc, exiftool), once per test process, in a
// private temporary folder removed at exit. Header-only so that any test can use it.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vex::test_media {

// The output of a shell command and its exit status.
struct ShellResult {
  int status = -1;
  std::string out;
};

inline ShellResult shell(const std::string& command) {
  ShellResult r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 65536> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// Single quotes for a shell word.
inline std::string quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The regular files anywhere under `dir`, sorted (none when it does not exist). A service
// or bucket that removes files prunes the folders it empties, and a listing that meets a
// folder vanishing under it is taken again rather than cut short or thrown.
inline std::vector<std::filesystem::path> regular_files_under(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  for (;;) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return out;
    fs::recursive_directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code kind;
      if (it->is_regular_file(kind)) out.push_back(it->path());
    }
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) throw fs::filesystem_error("listing", dir, ec);
    std::sort(out.begin(), out.end());
    return out;
  }
}

// A fresh folder under the system temporary directory, removed when destroyed.
#ifdef VEXILO_MAGICK_DIR
// Puts the project's `magick` front first on PATH for the whole test program, as the service
// finds it when installed.
inline void put_magick_front_first() {
  std::string path = VEXILO_MAGICK_DIR;
  if (const char* p = std::getenv("PATH")) path += std::string(":") + p;
  ::setenv("PATH", path.c_str(), 1);
}
#endif

class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix = "vexilo-test") {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
      path_ = base / (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
                      std::to_string(rd()));
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The recipes, by fixture name. $OUT is the file to write; $DIR a scratch folder.
inline const std::map<std::string, std::string>& recipes() {
  static const std::map<std::string, std::string> r = {
      {"png", "convert-im6.q16 logo: -resize 64x48! png:$OUT"},
      // Large enough that a strong blur of it takes the tool about a second.
      {"png-480", "convert-im6.q16 -size 480x360 gradient:red-blue png:$OUT"},
      {"jpeg", "convert-im6.q16 rose: jpg:$OUT"},
      {"jpeg-orient6", "convert-im6.q16 rose: jpg:$OUT && exiftool -q -overwrite_original -n -Orientation=6 $OUT"},
      {"jpeg-orient1", "convert-im6.q16 rose: jpg:$OUT && exiftool -q -overwrite_original -n -Orientation=1 $OUT"},
      {"gif-1", "convert-im6.q16 -size 30x20 xc:red gif:$OUT"},
      {"gif-3", "convert-im6.q16 -size 32x24 -delay 20 xc:red -delay 50 xc:blue -delay 100 xc:green gif:$OUT"},
      {"webp-still", "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=40x30 -frames:v 1 -c:v libwebp -f webp $OUT"},
      {"webp-anim", "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=40x30:rate=5 -frames:v 3 -c:v libwebp_anim -loop 0 -f webp $OUT"},
      // ImageMagick 6 writes animated WebP that FFmpeg reports as one frame of its real size.
      {"webp-anim-im", "convert-im6.q16 -size 32x32 -delay 20 xc:red xc:blue xc:green webp:$OUT"},
      {"apng", "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=32x32:rate=2 -frames:v 3 -plays 0 -f apng $OUT"},
      {"avif", "convert-im6.q16 rose: png:$DIR/avif-src.png && avifenc --min 20 --max 40 -s 10 $DIR/avif-src.png $OUT >/dev/null"},
      {"jxl", "convert-im6.q16 rose: png:$DIR/jxl-src.png && cjxl $DIR/jxl-src.png $OUT -q 90 >/dev/null 2>&1"},
      {"mp4-h264-aac", "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x48:rate=10 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 1 -c:v libx264 -pix_fmt yuv420p -c:a aac -f mp4 $OUT"},
      {"webm-vp9-opus", "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x48:rate=10 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -c:v libvpx-vp9 -deadline realtime -c:a libopus -f webm $OUT"},
      {"webm-vp8-alpha", "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x48:rate=10,format=yuva420p -t 1 -c:v libvpx -auto-alt-ref 0 -pix_fmt yuva420p -f webm $OUT"},
      {"mp4-av1", "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x48:rate=10 -t 1 -c:v libaom-av1 -cpu-used 8 -row-mt 1 -crf 40 -f mp4 $OUT"},
      {"mp4-hevc", "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x48:rate=10 -t 1 -c:v libx265 -x265-params log-level=none -pix_fmt yuv420p -f mp4 $OUT"},
      // One of each kind an upload may be, 120x90, for the table of every input to every output.
      {"fmt-jpeg", "convert-im6.q16 rose: -resize 120x90! jpg:$OUT"},
      {"fmt-png", "convert-im6.q16 logo: -resize 120x90! png:$OUT"},
      {"fmt-gif-still", "convert-im6.q16 -size 120x90 gradient:red-blue gif:$OUT"},
      {"fmt-gif-anim", "convert-im6.q16 -size 120x90 -delay 20 xc:red xc:blue xc:green gif:$OUT"},
      {"fmt-webp-still", "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=120x90 -frames:v 1 -c:v libwebp -f webp $OUT"},
      {"fmt-webp-anim", "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=120x90:rate=5 -frames:v 3 -c:v libwebp_anim -loop 0 -f webp $OUT"},
      {"fmt-apng", "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=120x90:rate=2 -frames:v 3 -plays 0 -f apng $OUT"},
      {"fmt-avif-still", "convert-im6.q16 rose: -resize 120x90! png:$DIR/fmt-avif.png && avifenc -s 10 $DIR/fmt-avif.png $OUT >/dev/null"},
      {"fmt-avif-anim", "for c in red blue green; do convert-im6.q16 -size 120x90 xc:$c png:$DIR/fmt-avif-$c.png; done && avifenc -s 10 --fps 5 $DIR/fmt-avif-red.png $DIR/fmt-avif-blue.png $DIR/fmt-avif-green.png $OUT >/dev/null"},
      {"fmt-jxl", "convert-im6.q16 rose: -resize 120x90! png:$DIR/fmt-jxl.png && cjxl $DIR/fmt-jxl.png $OUT -q 90 >/dev/null 2>&1"},
      {"fmt-mp4", "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=120x90:rate=10 -t 1 -c:v libx264 -pix_fmt yuv420p -f mp4 $OUT"},
      // The left half fully transparent.
      {"fmt-webm-alpha", "ffmpeg -nostdin -v error -f lavfi -i \"testsrc=size=120x90:rate=10,format=yuva420p,geq=lum='lum(X,Y)':cb='cb(X,Y)':cr='cr(X,Y)':a='if(lt(X,60),0,255)'\" -t 1 -c:v libvpx-vp9 -deadline realtime -pix_fmt yuva420p -f webm $OUT"},
      {"text", "printf 'just some words\\n' > $OUT"},
      {"svg", "printf '<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"><rect width=\"10\" height=\"10\"/></svg>' > $OUT"},
  };
  return r;
}

class Fixtures {
 public:
  static Fixtures& get() {
    static Fixtures f;
    return f;
  }

  // The path of the fixture, made on first use; throws when the encoder fails.
  std::filesystem::path path(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = made_.find(name);
    if (it != made_.end()) return it->second;
    auto recipe = recipes().find(name);
    if (recipe == recipes().end()) throw std::invalid_argument("no fixture " + name);
    auto out = dir_.path() / name;
    std::string cmd = "OUT=" + quote(out.string()) + " DIR=" + quote(dir_.path().string()) +
                      "; " + recipe->second + " 2>&1";
    auto r = shell(cmd);
    if (r.status != 0 || !std::filesystem::exists(out))
      throw std::runtime_error("making fixture " + name + " failed: " + r.out);
    made_.emplace(name, out);
    return out;
  }
  std::string bytes(const std::string& name) { return read_file(path(name)); }

 private:
  Fixtures() : dir_("vexilo-media") {}
  std::mutex mu_;
  TempFolder dir_;
  std::map<std::string, std::filesystem::path> made_;
};

}  // namespace vex::test_media
