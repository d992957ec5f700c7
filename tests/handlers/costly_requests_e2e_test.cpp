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

namespace vex::handlers {
namespace {

namespace fs = std::filesystem;
using test_media::quote;
using test_media::shell;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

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

  auto start = Clock::now();
  EXPECT_FALSE(upload_file(s, other, 10).empty());
  EXPECT_LT(seconds_since(start), 2.0) << "an upload waited for the slow ones";

  start = Clock::now();
  EXPECT_EQ(get_to(s, "/image/process.png?src=" + alias + "&thumbnail=9", dir.path() / "v.png", 10), 200u);
  EXPECT_LT(seconds_since(start), 2.0) << "a new variant waited for the slow uploads";
  EXPECT_EQ(shell("identify -format '%w %h' " + quote((dir.path() / "v.png").string())).out, "9 7");
}

TEST(CostlyRequests, AWideBlurAnswersWithinASecondOrTwo) {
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
    auto start = Clock::now();
    EXPECT_EQ(get_to(s, "/image/process.jpg?src=" + alias + "&blur=" + c.sigma, out), 200u) << c.sigma;
    EXPECT_LT(seconds_since(start), 2.0) << c.sigma;
    EXPECT_EQ(shell("identify -format '%w %h' " + quote(out.string())).out, c.geometry) << c.sigma;
  }
}

}  // namespace
}  // namespace vex::handlers
