// Requests that cost the processing permits, end to end against the service as a child
// process on its defaults, with the repository's magick front first on its search path:
// uploads whose clients send slowly, blurs with a wide sigma, and long full-HD animations
// turned into every animated format.
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/media/media_fixtures.h"
#include "support/send_all.h"
#include "upload_service.h"
#include "support/proc_text.h"

namespace vex::handlers {
namespace {

namespace fs = std::filesystem;
using test_media::quote;
using test_media::shell;

Env with_front(Env env = {}) {
  env.push_back({"PATH", std::string(VEXILO_MAGICK_DIR) + ":" + std::getenv("PATH")});
  return env;
}

// The alias of `file` uploaded to `s`, or "" (with a failure) when the upload is refused or
// takes longer than `max_seconds`.
std::string upload_file(const Service& s, const fs::path& file, int max_seconds = 60) {
  Answer a = s.curl("--max-time " + std::to_string(max_seconds) + " -F " + quote("images[]=@" + file.string()), "/image");
  auto j = nlohmann::json::parse(a.body, nullptr, false);
  if (a.status != 201 || j.is_discarded() || !j.contains("files") || j["files"].empty()) {
    ADD_FAILURE() << "upload of " << file << " failed: " << a.status << " " << a.body;
    return "";
  }
  return j["files"][0]["file"].get<std::string>();
}

// Writes the body of a GET of `path` to `out`; the status (0 after `max_seconds`).
unsigned get_to(const Service& s, const std::string& path, const fs::path& out, int max_seconds = 120) {
  auto r = shell("curl -sS --max-time " + std::to_string(max_seconds) + " -o " + quote(out.string()) +
                 " -w '%{http_code}' " + quote(s.url(path)) + " 2>/dev/null");
  return static_cast<unsigned>(std::atoi(r.out.c_str()));
}

// The permits of the processing semaphore: one less than the processors, at least one.
int permits() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::max(n - 1, 1);
}

// Uploads whose clients send their file one byte a second each, well within the idle cut.
class TricklingUploads {
 public:
  TricklingUploads(unsigned short port, int count) {
    const std::string head =
        "POST /image HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: multipart/form-data; boundary=slowslow\r\nContent-Length: 100000\r\n\r\n"
        "--slowslow\r\nContent-Disposition: form-data; name=\"images[]\"; filename=\"a.png\"\r\n"
        "Content-Type: image/png\r\n\r\n\x89PNG";
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !testing::send_all(fd, head))
        ADD_FAILURE() << "a slow upload cannot start";
      fds_.push_back(fd);
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (++ticks_ % 10 != 0) continue;
        for (int fd : fds_) testing::send_all(fd, "x");
      }
    });
  }
  ~TricklingUploads() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  int ticks_ = 0;
  std::thread thread_;
};

TEST(CostlyRequests, UploadsStillSendingHoldNoProcessingPermit) {
  test_media::TempFolder dir("vex-trickle");
  const fs::path png = dir.path() / "a.png", other = dir.path() / "b.png";
  ASSERT_EQ(shell("convert-im6.q16 -size 64x48 gradient:red-blue png:" + quote(png.string()) +
                  " && convert-im6.q16 -size 64x48 gradient:green-white png:" + quote(other.string()))
                .status,
            0);
  Service s(with_front());
  ASSERT_NE(s.port(), 0) << s.output();
  const std::string alias = upload_file(s, png);
  ASSERT_FALSE(alias.empty());

  TricklingUploads slow(s.port(), permits());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // every one is in its ingest

  // The trickling bodies never end while the test runs, so a permit they held would keep
  // these waiting past their client's time-out.
  EXPECT_FALSE(upload_file(s, other, 20).empty()) << "an upload waited for the slow ones";
  EXPECT_EQ(get_to(s, "/image/process.png?src=" + alias + "&thumbnail=9", dir.path() / "v.png", 20), 200u)
      << "a new variant waited for the slow uploads";
  EXPECT_EQ(shell("identify -format '%w %h' " + quote((dir.path() / "v.png").string())).out, "9 7");
}

TEST(CostlyRequests, AnyBlurSigmaIsBoundedByThePictureAndAnswered) {
  test_media::TempFolder dir("vex-blur");
  const fs::path big = dir.path() / "big.jpg", small = dir.path() / "small.jpg";
  ASSERT_EQ(shell("convert-im6.q16 -seed 7 -size 800x600 plasma:fractal -quality 90 jpg:" + quote(big.string()) +
                  " && convert-im6.q16 -size 80x60 gradient:red-blue jpg:" + quote(small.string()))
                .status,
            0);
  Service s(with_front());
  ASSERT_NE(s.port(), 0) << s.output();
  const struct {
    fs::path source;
    std::string sigma, geometry;
  } cases[] = {
      {big, "100", "800 600"},
      // No sigma costs more than one as wide as the picture.
      {small, "1e20", "80 60"},
      {small, "-100000", "80 60"},
  };
  for (const auto& c : cases) {
    const std::string alias = upload_file(s, c.source);
    ASSERT_FALSE(alias.empty());
    const fs::path out = dir.path() / "blurred.jpg";
    // An unbounded sigma would run into the process time-out and answer 500.
    EXPECT_EQ(get_to(s, "/image/process.jpg?src=" + alias + "&blur=" + c.sigma, out), 200u) << c.sigma;
    EXPECT_EQ(shell("identify -format '%w %h' " + quote(out.string())).out, c.geometry) << c.sigma;
  }
}

// A still just inside the default area limit gets its size-keeping and resizing variants
// within the process time-out: ImageMagick holds its three pictures (the input, the
// resize's intermediate and its output) in memory, never in its far slower disk cache.
TEST(CostlyRequests, StillsAtTheAreaLimitMakeTheirVariants) {
  test_media::TempFolder dir("vex-large-still");
  const fs::path large = dir.path() / "large.jpg";
  ASSERT_EQ(shell("ffmpeg -nostdin -v error -f lavfi -i 'nullsrc=s=6300x6300,geq=random(1)*255:random(2)*255:128' "
                  "-frames:v 1 -q:v 3 " + quote(large.string()) + " 2>&1")
                .status,
            0);
  Service s(with_front());
  ASSERT_NE(s.port(), 0) << s.output();
  const std::string alias = upload_file(s, large);
  ASSERT_FALSE(alias.empty());
  const struct {
    std::string operations, geometry;
  } cases[] = {{"resize=6000", "6000 6000"}, {"blur=0.05", "6300 6300"}};
  for (const auto& c : cases) {
    const fs::path out = dir.path() / "variant.jpg";
    EXPECT_EQ(get_to(s, "/image/process.jpg?src=" + alias + "&" + c.operations, out), 200u) << c.operations;
    EXPECT_EQ(shell("identify -format '%w %h' " + quote(out.string())).out, c.geometry) << c.operations;
  }
}

// The largest peak resident size of any process below `pid` seen while `running` holds,
// read from /proc every few milliseconds.
class ChildMemory {
 public:
  explicit ChildMemory(pid_t pid) : pid_(pid), thread_([this] { sample(); }) {}
  ~ChildMemory() { stop(); }
  std::uint64_t stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    return peak_kb_;
  }

 private:
  void sample() {
    while (running_) {
      std::map<pid_t, pid_t> parent;
      for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::istringstream stat(testing::proc_text(e.path() / "stat"));
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parent[std::stoi(name)] = ppid;
      }
      for (const auto& [p, pp] : parent) {
        pid_t up = pp;
        for (int depth = 0; up > 1 && up != pid_ && depth < 32; ++depth) {
          auto it = parent.find(up);
          up = it == parent.end() ? 0 : it->second;
        }
        if (up != pid_) continue;
        std::istringstream status(testing::proc_text("/proc/" + std::to_string(p) + "/status"));
        for (std::string line; std::getline(status, line);)
          if (line.rfind("VmHWM:", 0) == 0) peak_kb_ = std::max<std::uint64_t>(peak_kb_, std::stoull(line.substr(6)));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  pid_t pid_;
  std::atomic<bool> running_{true};
  std::uint64_t peak_kb_ = 0;
  std::thread thread_;
};

// Full-HD animations of `frames` frames, cheap to make: a still background and a small box
// that moves a step each frame (so no two frames are alike and none is merged).
void make_gif(const fs::path& out, int frames) {
  const std::string graph =
      "color=c=navy:s=1920x1080:r=25[bg];color=c=yellow:s=24x24:r=25[fg];"
      "[bg][fg]overlay=x=mod(n*8\\,1880):y=500:shortest=1";
  auto r = shell("ffmpeg -nostdin -v error -filter_complex " + quote(graph) + " -frames:v " +
                 std::to_string(frames) + " -y " + quote(out.string()));
  ASSERT_EQ(r.status, 0) << r.out;
}

void make_webp(const fs::path& dir, const fs::path& out, int frames) {
  const fs::path bg = dir / "bg.png", fg = dir / "fg.png";
  auto r = shell("convert-im6.q16 -size 1920x1080 xc:navy " + quote(bg.string()) + " && convert-im6.q16 -size 24x24 xc:yellow " +
                 quote(fg.string()) + " && cwebp -quiet -q 20 -m 0 " + quote(bg.string()) + " -o " +
                 quote((dir / "bg.webp").string()) + " && cwebp -quiet -q 20 -m 0 " + quote(fg.string()) + " -o " +
                 quote((dir / "fg.webp").string()));
  ASSERT_EQ(r.status, 0) << r.out;
  std::string cmd = "webpmux -frame " + quote((dir / "bg.webp").string()) + " +40+0+0+0-b";
  for (int k = 1; k < frames; ++k)
    cmd += " -frame " + quote((dir / "fg.webp").string()) + " +40+" + std::to_string(k * 8 % 1880) + "+500+0+b";
  r = shell(cmd + " -loop 0 -o " + quote(out.string()) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
}

// The frames of an animation in `ext`, as its own tools read it.
int frames_of(const fs::path& file, const std::string& ext) {
  if (ext == "webp") {
    auto r = shell("webpmux -info " + quote(file.string()) + " | sed -n 's/^Number of frames: //p'");
    return std::atoi(r.out.c_str());
  }
  auto r = shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " +
                 quote(file.string()));
  return std::atoi(r.out.c_str());
}

// Animated WebPs of full 1080p frames inside every limit are counted from their chunks:
// ImageMagick decoding every frame to describe them took 40 s for 300 frames, and ran 900
// into the time-out (refused as too many frames).
TEST(CostlyRequests, FullHdWebpAnimationsUploadWithinSeconds) {
  test_media::TempFolder dir("vex-webp-frames");
  const fs::path frame = dir.path() / "frame.webp";
  ASSERT_EQ(shell("ffmpeg -nostdin -v error -f lavfi -i testsrc2=s=1920x1080 -frames:v 1 -f image2 " +
                  quote((dir.path() / "frame.png").string()) + " && cwebp -quiet -q 20 -m 0 " +
                  quote((dir.path() / "frame.png").string()) + " -o " + quote(frame.string()) + " 2>&1")
                .status,
            0);
  Service s(with_front());
  ASSERT_NE(s.port(), 0) << s.output();
  for (const int frames : {300, 900}) {
    const fs::path file = dir.path() / (std::to_string(frames) + ".webp");
    std::string cmd = "webpmux";
    for (int k = 0; k < frames; ++k) cmd += " -frame " + quote(frame.string()) + " +40+0+0+0-b";
    ASSERT_EQ(shell(cmd + " -loop 0 -o " + quote(file.string()) + " 2>&1").status, 0);
    const auto start = std::chrono::steady_clock::now();
    Answer a = s.curl("--max-time 60 -F " + quote("images[]=@" + file.string()), "/image");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(a.status, 201u) << frames << ": " << a.body;
    const auto details = a.json()["files"][0]["details"];
    EXPECT_EQ(details["frames"], frames);
    EXPECT_EQ(details["width"], 1920);
    EXPECT_EQ(details["height"], 1080);
    EXPECT_LT(took, 8.0) << frames << " frames";
  }
}

TEST(CostlyRequests, LongFullHdAnimationsMakeEveryAnimatedFormat) {
  test_media::TempFolder dir("vex-long-animations");
  struct Source {
    std::string name;
    int frames;
    fs::path file;
    std::string alias;
  };
  std::vector<Source> sources = {{"gif", 90, {}, {}}, {"gif", 900, {}, {}}, {"webp", 90, {}, {}}, {"webp", 900, {}, {}}};
  {
    std::vector<std::thread> makers;
    for (auto& src : sources) {
      src.file = dir.path() / (std::to_string(src.frames) + "." + src.name);
      const fs::path work = dir.path() / ("work-" + std::to_string(src.frames));
      fs::create_directories(work);
      makers.emplace_back([&src, work] {
        if (src.name == "gif") make_gif(src.file, src.frames);
        else make_webp(work, src.file, src.frames);
      });
    }
    for (auto& t : makers) t.join();
  }
  Service s(with_front());
  ASSERT_NE(s.port(), 0) << s.output();
  {
    std::vector<std::thread> uploads;
    for (auto& src : sources) uploads.emplace_back([&s, &src] { src.alias = upload_file(s, src.file); });
    for (auto& t : uploads) t.join();
  }
  for (auto& src : sources) ASSERT_FALSE(src.alias.empty()) << src.file;

  const std::vector<std::string> outputs = {"gif", "webp", "apng", "avif"};
  std::vector<unsigned> statuses(sources.size() * outputs.size());
  std::vector<double> seconds(statuses.size());
  ChildMemory memory(s.pid());
  {
    std::vector<std::thread> gets;
    for (std::size_t i = 0; i < sources.size(); ++i)
      for (std::size_t o = 0; o < outputs.size(); ++o)
        gets.emplace_back([&, i, o] {
          const fs::path out = dir.path() / (std::to_string(i) + "." + outputs[o]);
          const auto start = std::chrono::steady_clock::now();
          statuses[i * outputs.size() + o] =
              get_to(s, "/image/process." + outputs[o] + "?src=" + sources[i].alias + "&thumbnail=200", out);
          seconds[i * outputs.size() + o] =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        });
    for (auto& t : gets) t.join();
  }
  const std::uint64_t peak_kb = memory.stop();
  EXPECT_LT(peak_kb, 1024u * 1024u) << "a media tool's peak resident size, KiB";
  for (std::size_t i = 0; i < sources.size(); ++i) {
    for (std::size_t o = 0; o < outputs.size(); ++o) {
      // The time says how close to the time-out a variant came, waiting for a permit included.
      const std::string what = std::to_string(sources[i].frames) + " frames of " + sources[i].name + " -> " + outputs[o] +
                               " (answered after " + std::to_string(std::lround(seconds[i * outputs.size() + o])) + " s)";
      // 200 also says it was made within the process time-out.
      const unsigned status = statuses[i * outputs.size() + o];
      const fs::path out = dir.path() / (std::to_string(i) + "." + outputs[o]);
      EXPECT_EQ(status, 200u) << what << ": " << test_media::read_file(out).substr(0, 400);
      if (status != 200u) continue;
      EXPECT_GE(frames_of(out, outputs[o]), 2) << what;
      auto size = shell("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " +
                        quote(out.string()) + " 2>/dev/null");
      if (outputs[o] != "webp") {
        EXPECT_EQ(size.out.substr(0, size.out.find('\n')), "200,113") << what;
      }
    }
  }
  // Every frame of the long ones at full size costs far more than the tools' time: refused
  // before any tool runs, not after the time-out.
  for (const auto& src : sources) {
    if (src.frames != 900) continue;
    for (const std::string ext : {"gif", "webp"}) {
      const auto start = std::chrono::steady_clock::now();
      Answer a = s.curl("--max-time 60", "/image/process." + ext + "?src=" + src.alias + "&thumbnail=1920");
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      EXPECT_EQ(a.status, 400u) << src.name << " -> " << ext << ": " << a.body;
      EXPECT_NE(a.body.find("\"validate-area\""), std::string::npos) << a.body;
      EXPECT_LT(took, 20.0) << "far below the 30 s time-out";
    }
  }
}

}  // namespace
}  // namespace vex::handlers
