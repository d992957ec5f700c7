// Memory and time the service spends on what hostile clients send, against the real binary:
// many clients that hold their upload bodies unfinished, and small files crafted to make a
// media tool grow or run long. The service's own memory and that of every tool it starts
// stay bounded, and each hostile file is answered with its own clear error.
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "handlers/upload_service.h"
#include "support/child_watch.h"
#include "support/hostile_media.h"
#include "support/send_all.h"

namespace vex::handlers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::uint64_t bytes_under(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& p : test_media::regular_files_under(dir)) {
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    if (!ec) total += size;
  }
  return total;
}

int connect_to(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(BoundedResources, UnfinishedUploadBodiesHoldLittleOfTheServicesMemory) {
  // Each client sends all of a 16 MiB file part but its last bytes and waits: before the
  // body ends nothing may be processed, and nothing of it needs to be in memory.
  constexpr int kClients = 24;
  constexpr std::size_t kBody = 16u << 20;
  Service service;
  ASSERT_NE(service.port(), 0) << service.output();
  const std::uint64_t before = testing::status_bytes(service.pid(), "VmRSS");

  const std::string boundary = "vexilo-unfinished";
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"images[]\"; filename=\"big.png\"\r\n"
                           "Content-Type: image/png\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const std::string part(kBody, 'x');
  const std::string request = "POST /image HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
                              boundary + "\r\nContent-Length: " +
                              std::to_string(head.size() + part.size() + tail.size()) + "\r\n\r\n" + head;
  std::vector<int> clients;
  // Every client sent so far trickles one of its last bytes each second, inside the idle cut
  // that ends a stalled upload; 60 rounds at most, so no body ever ends.
  std::mutex mu;
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (int round = 0; round < 60 && !done.load(); ++round) {
      for (int k = 0; k < 10 && !done.load(); ++k) std::this_thread::sleep_for(100ms);
      std::lock_guard lock(mu);
      for (int fd : clients) (void)testing::send_all(fd, "x");
    }
  });
  struct Stop {
    std::atomic<bool>& done;
    std::thread& trickle;
    ~Stop() {
      done = true;
      trickle.join();
    }
  } stop{done, trickle};
  for (int i = 0; i < kClients; ++i) {
    int fd = connect_to(service.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::send_all(fd, request));
    ASSERT_TRUE(testing::send_all(fd, std::string_view(part).substr(0, part.size() - 64)));
    std::lock_guard lock(mu);
    clients.push_back(fd);
  }
  // Wait (bounded) until the service has taken in nearly all that was sent.
  const std::uint64_t sent = std::uint64_t{kClients} * (kBody - 64);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (bytes_under(service.tmp()) < sent - kClients * (1u << 20) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  const std::uint64_t held = bytes_under(service.tmp());
  const std::uint64_t peak = testing::status_bytes(service.pid(), "VmHWM");
  done = true;
  EXPECT_GE(held, sent - kClients * (1u << 20)) << "the bodies went to temporary files";
  // 384 MiB in flight; the service grew by a small part of it.
  std::printf("service resident: %llu MiB at start, peak %llu MiB with %d unfinished %zu MiB bodies\n",
              static_cast<unsigned long long>(before >> 20), static_cast<unsigned long long>(peak >> 20), kClients,
              kBody >> 20);
  EXPECT_LT(peak - std::min(peak, before), sent / 8) << "peak " << (peak >> 20) << " MiB, at start " << (before >> 20);

  // The clients leave; their files go, and the service still takes a large upload whole.
  {
    std::lock_guard lock(mu);
    for (int fd : clients) ::close(fd);
    clients.clear();
  }
  const auto gone = std::chrono::steady_clock::now() + 20s;
  while (!test_media::regular_files_under(service.tmp()).empty() && std::chrono::steady_clock::now() < gone)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(test_media::regular_files_under(service.tmp()).size(), 0u);

  test_media::TempFolder scratch("vex-bounded");
  const fs::path noise = scratch.path() / "noise.png";
  const auto made = test_media::shell("ffmpeg -nostdin -v error -f lavfi -i 'nullsrc=s=800x800,geq=random(1)*255:random(2)*255:random(3)*255' "
                                      "-frames:v 1 " + quote(noise.string()) + " 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  ASSERT_GT(fs::file_size(noise), 1u << 20);
  const Answer a = service.curl("-F " + quote("images[]=@" + noise.string()), "/image");
  ASSERT_EQ(a.status, 201u) << a.body;
  EXPECT_EQ(a.json()["files"][0]["details"]["width"], 800);
}


// A JPEG with one APP11 JUMBF segment after its start marker, whose packet sequence number
// ExifTool takes as an array index.
std::string with_jumbf(const std::string& jpeg, std::uint32_t sequence) {
  std::string seg = "JP";
  seg += std::string("\x00\x01", 2);
  for (int shift = 24; shift >= 0; shift -= 8) seg.push_back(static_cast<char>((sequence >> shift) & 0xFF));
  seg += std::string("\x00\x00\x00\x10jumb\x00\x00", 10);
  std::string app = "\xFF\xEB";
  app.push_back(static_cast<char>((seg.size() + 2) >> 8));
  app.push_back(static_cast<char>((seg.size() + 2) & 0xFF));
  return jpeg.substr(0, 2) + app + seg + jpeg.substr(2);
}

// Small files crafted to make a tool grow or run long: each gets its answer, and neither the
// service nor any tool it starts grows large meanwhile.
TEST(BoundedResources, CraftedFilesGetTheirAnswerWithinBoundedMemory) {
  struct Case {
    std::string name;
    std::string bytes;
    unsigned status;
    std::string code;  // none for a stored upload
  };
  const std::string jpeg = test_media::Fixtures::get().bytes("jpeg");
  const std::string png = test_media::Fixtures::get().bytes("png");
  const std::vector<Case> cases = {
      // ffprobe and ExifTool each inflate a text or profile chunk whole (3 MB of chunk, 3 GiB
      // of text, which took both past a gigabyte together): measured before either runs.
      {"ztxt.png", test_media::png_with_compressed_chunk(png, "zTXt", std::uint64_t{3} << 30), 400, "command-failure"},
      {"iccp.png", test_media::png_with_compressed_chunk(png, "iCCP", std::uint64_t{1} << 30), 400, "command-failure"},
      {"small-ztxt.png", test_media::png_with_compressed_chunk(png, "zTXt", std::uint64_t{1} << 20), 201, ""},
      // Counted from their structure, not by a tool that would run to its time-out: an APNG
      // whose "acTL" says one frame of the 4,000 of 1440x1440 it holds, and 40,000 scans of
      // 10000x4000.
      {"lying.apng", test_media::apng_frames(1440, 1440, 1, 4000), 400, "validate-frames"},
      {"scans.jpg", test_media::jpeg_scans(10000, 4000, 40000), 400, "command-failure"},
      // ExifTool would take gigabytes for the array; the segment goes before it reads.
      {"jumbf.jpg", with_jumbf(jpeg, 0x7FFFFFF0), 201, ""},
      {"jumbf-small.jpg", with_jumbf(jpeg, 0x04000000), 201, ""},
      // 5,001 frames in 230 KB, 5,000 of them inside the first frame's chunk.
      {"nested.webp", test_media::webp_nested_frames(5000), 400, "validate-frames"},
      // ImageMagick would hold 120 frames of 1080p where ffmpeg sees a 64x64 screen; ffmpeg
      // would stop at the stray byte, ImageMagick read 899 more frames.
      {"past-screen.gif", test_media::gif_frames(64, 64, 120, 1920, 1080, false), 400, "command-failure"},
      {"stray.gif", test_media::gif_frames(64, 64, 900, 64, 64, true), 400, "command-failure"},
  };
  Service service;
  ASSERT_NE(service.port(), 0) << service.output();
  test_media::TempFolder scratch("vex-crafted");
  const long cpus = std::max(::sysconf(_SC_NPROCESSORS_ONLN) - 1, 1L);
  const std::uint64_t share =
      static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) /
      static_cast<std::uint64_t>(cpus);
  for (const auto& c : cases) {
    const fs::path file = scratch.path() / c.name;
    std::ofstream(file, std::ios::binary) << c.bytes;
    Answer a;
    const auto start = std::chrono::steady_clock::now();
    const testing::ChildWatch watch = testing::watched(service.pid(), [&] {
      a = service.curl("-F " + quote("images[]=@" + file.string()), "/image");
    });
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 10s) << c.name << ": no tool ran to its time-out";
    // The service and the largest of its tools together, against one permit's share of the
    // machine (its memory divided among one permit per processor but one).
    const std::uint64_t service_peak = testing::status_bytes(service.pid(), "VmHWM");
    std::printf("%-16s %u in %.1f s; peak: service %llu MiB, tools %llu MiB; a permit's share %llu MiB\n",
                c.name.c_str(), a.status, took.count(), static_cast<unsigned long long>(service_peak >> 20),
                static_cast<unsigned long long>(watch.peak_bytes >> 20), static_cast<unsigned long long>(share >> 20));
    EXPECT_LT(service_peak + watch.peak_bytes, share) << c.name;
    if (c.code.empty()) {
      EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    } else {
      expect_error(a, c.status, c.code, c.name);
    }
    EXPECT_LT(watch.peak_bytes, std::uint64_t{512} << 20) << c.name;
    EXPECT_LT(testing::status_bytes(service.pid(), "VmHWM"), std::uint64_t{512} << 20) << c.name;
  }
}

// A stop lets the uploads in flight finish with the tools they use: a kept ExifTool started
// by a worker that ends first is still another worker's.
TEST(BoundedResources, AStopLetsUploadsInFlightFinish) {
  test_media::TempFolder scratch("vex-stop");
  const fs::path photo = scratch.path() / "photo.jpg";
  const auto made = test_media::shell("ffmpeg -nostdin -v error -f lavfi -i 'nullsrc=s=1200x900,geq=random(1)*255:128:128' "
                                      "-frames:v 1 -q:v 2 " + quote(photo.string()) + " 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  for (int round = 0; round < 2; ++round) {
    Service service;
    ASSERT_NE(service.port(), 0) << service.output();
    std::string transfers;
    for (int i = 0; i < 64; ++i)
      transfers += std::string(i ? " --next" : "") + " -sS --max-time 60 -w '\\nstatus=%{http_code}\\n' -F " +
                   quote("images[]=@" + photo.string()) + " " + quote(service.url("/image"));
    test_media::ShellResult answers;
    std::thread clients([&] {
      answers = test_media::shell("curl -Z --parallel-immediate --parallel-max 64" + transfers + " 2>/dev/null");
    });
    // Stop once the first uploads are answered, with others still in flight.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (bytes_under(service.root() / "files") == 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    service.stop(SIGTERM);
    clients.join();
    EXPECT_EQ(answers.out.find("SIGKILL"), std::string::npos) << answers.out;
    EXPECT_EQ(answers.out.find("status=500"), std::string::npos) << answers.out;
    EXPECT_NE(answers.out.find("status=201"), std::string::npos) << answers.out;
  }
}

}  // namespace
}  // namespace vex::handlers
