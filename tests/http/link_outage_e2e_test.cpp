// The service over a shaped link, end to end: the service in a network namespace of its own,
// curl in another, joined by a veth pair paced by a token bucket (tbf) so that a transfer takes
// seconds, and cut both ways for a while in the middle of a download and of an upload. The cut
// drops every packet as it arrives (nftables), so the sender's TCP backs off its
// retransmissions as it does on a real outage (a link set down would fail them locally, and
// TCP would retry every half second instead). Both transfers finish with the right bytes, and
// the service cuts nothing. Needs root for the namespaces; skipped with the reason where they
// cannot be made.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "handlers/upload_service.h"

namespace vex::handlers {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kServerAddress = "10.81.0.1";
constexpr const char* kClientAddress = "10.81.0.2";

std::string random_bytes(std::size_t n) {
  std::mt19937 gen(81);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

test_media::ShellResult sh(const std::string& command) { return test_media::shell(command + " 2>&1"); }

// Two namespaces joined by a veth pair: "vs0" (the service's side) and "vc0" (the client's).
class ShapedLink : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> made{0};
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(made++);
    server_ns_ = "vex-srv-" + tag;
    client_ns_ = "vex-cli-" + tag;
    if (auto r = sh("ip netns add " + server_ns_); r.status != 0) GTEST_SKIP() << "no network namespace: " << r.out;
    if (auto r = sh("ip netns add " + client_ns_); r.status != 0) GTEST_SKIP() << "no network namespace: " << r.out;
    made_ = true;
    for (const std::string& step : {
             "ip -n " + server_ns_ + " link add vs0 type veth peer name vc0 netns " + client_ns_,
             "ip -n " + server_ns_ + " addr add " + kServerAddress + "/24 dev vs0",
             "ip -n " + client_ns_ + " addr add " + kClientAddress + "/24 dev vc0",
             "ip -n " + server_ns_ + " link set lo up", "ip -n " + client_ns_ + " link set lo up",
             "ip -n " + server_ns_ + " link set vs0 up", "ip -n " + client_ns_ + " link set vc0 up"}) {
      if (auto r = sh(step); r.status != 0) GTEST_SKIP() << "the link cannot be made (" << step << "): " << r.out;
    }
    if (auto r = sh("command -v nft"); r.status != 0) GTEST_SKIP() << "nft is missing (scripts/setup.sh installs it)";

    const std::vector<std::pair<std::string, std::string>> env = {
        {"TMPDIR", tmp_.path().string()},
        {"VEXILO__SERVER__ADDRESS", std::string(kServerAddress) + ":0"},
        {"VEXILO__SERVER__DANGER_DUMMY_MODE", "true"},
        {"VEXILO__STORE__TYPE", "filesystem"},
        {"VEXILO__STORE__PATH", (root_.path() / "files").string()},
        {"VEXILO__REPO__TYPE", "glisk"},
        {"VEXILO__REPO__PATH", (root_.path() / "repo").string()}};
    service_ = std::make_unique<testing::ServerProcess>(
        "/usr/sbin/ip", env, "listening on ",
        std::vector<std::string>{"netns", "exec", server_ns_, VEX_SERVICE_BINARY, "run"});
    port_ = service_->port();
    ASSERT_NE(port_, 0) << service_->output();
  }

  void TearDown() override {
    service_.reset();
    if (made_) {
      sh("ip netns del " + server_ns_);
      sh("ip netns del " + client_ns_);
    }
  }

  // Paces what `side` ("vs0" in the service's namespace, "vc0" in the client's) sends. A short
  // queue keeps the round trip, and so TCP's retransmission timeout, near its floor.
  void pace(const std::string& side, const std::string& rate) {
    const std::string& ns = side == "vs0" ? server_ns_ : client_ns_;
    auto r = sh("tc -n " + ns + " qdisc replace dev " + side + " root tbf rate " + rate + " burst 16kb latency 50ms");
    ASSERT_EQ(r.status, 0) << r.out;
  }

  // Drops every packet that arrives over the link, on both sides, or lets them through again.
  void cut(bool on) {
    for (const auto& [ns, dev] : {std::pair{server_ns_, "vs0"}, std::pair{client_ns_, "vc0"}}) {
      const std::string nft = "ip netns exec " + ns + " nft ";
      auto r = on ? sh(nft + "add table inet outage && " + nft +
                       "'add chain inet outage in { type filter hook input priority 0; policy accept; }' && " + nft +
                       "add rule inet outage in iifname " + dev + " drop")
                  : sh(nft + "delete table inet outage");
      ASSERT_EQ(r.status, 0) << r.out;
    }
  }

  // curl in the client's namespace; its output ends with the status code on a line of its own.
  test_media::ShellResult curl(const std::string& args, const std::string& path) {
    return test_media::shell("ip netns exec " + client_ns_ + " curl -sS --max-time 120 -w '\\n%{http_code}' " + args +
                             " " + quote("http://" + std::string(kServerAddress) + ":" + std::to_string(port_) + path));
  }

  // Runs `transfer` (a curl) while the link is cut for `outage`, 2 s into it.
  test_media::ShellResult through_outage(std::chrono::milliseconds outage,
                                         const std::function<test_media::ShellResult()>& transfer) {
    auto running = std::async(std::launch::async, transfer);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(running.wait_for(0s), std::future_status::timeout) << "the transfer ended before the outage";
    cut(true);
    std::this_thread::sleep_for(outage);
    cut(false);
    return running.get();
  }

  static unsigned status_of(const test_media::ShellResult& r) {
    const auto nl = r.out.rfind('\n');
    return nl == std::string::npos ? 0 : static_cast<unsigned>(std::atoi(r.out.c_str() + nl + 1));
  }

  std::string upload(const std::filesystem::path& file) {
    auto r = curl("-F " + quote("images[]=@" + file.string()), "/image");
    EXPECT_EQ(status_of(r), 201u) << r.out << service_->output();
    auto j = nlohmann::json::parse(r.out.substr(0, r.out.rfind('\n')), nullptr, false);
    if (j.is_discarded() || !j.contains("files")) return "";
    return j["files"][0]["file"].get<std::string>();
  }

  std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void expect_nothing_cut() {
    const std::string log = service_->output();
    EXPECT_EQ(log.find("Connection cut"), std::string::npos) << log;
  }

  std::string server_ns_, client_ns_;
  bool made_ = false;
  test_media::TempFolder tmp_{"vex-outage-tmp"}, root_{"vex-outage-root"}, scratch_{"vex-outage"};
  std::unique_ptr<testing::ServerProcess> service_;
  unsigned short port_ = 0;
};

// A download of 1 MiB at 1 Mbit/s (about 8 s), cut 2 s in for 4.5 s and for 15 s.
TEST_F(ShapedLink, ADownloadOutlivesALinkOutage) {
  const std::string file = random_bytes(1 << 20);
  const auto source = scratch_.path() / "source.bin";
  std::ofstream(source, std::ios::binary) << file;
  const std::string alias = upload(source);
  ASSERT_FALSE(alias.empty());
  pace("vs0", "1mbit");
  for (auto outage : {4500ms, 15000ms}) {
    SCOPED_TRACE(outage.count());
    const auto got = scratch_.path() / ("got-" + std::to_string(outage.count()));
    const auto start = Clock::now();
    auto r = through_outage(outage, [&] { return curl("-o " + quote(got.string()), "/image/original/" + alias); });
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(status_of(r), 200u) << r.out;
    EXPECT_TRUE(read_file(got) == file) << "the download's bytes differ";
    EXPECT_GT(Clock::now() - start, outage + 2s);
  }
  expect_nothing_cut();
}

// An upload of 512 KiB at 64 KiB/s (about 8 s), cut 2 s in for 4.5 s and for 15 s; what was
// stored is what was sent.
TEST_F(ShapedLink, AnUploadOutlivesALinkOutage) {
  pace("vc0", "512kbit");
  for (auto outage : {4500ms, 15000ms}) {
    SCOPED_TRACE(outage.count());
    const std::string file = random_bytes((512 << 10) + outage.count());
    const auto source = scratch_.path() / ("up-" + std::to_string(outage.count()));
    std::ofstream(source, std::ios::binary) << file;
    auto r = through_outage(outage, [&] { return curl("-F " + quote("images[]=@" + source.string()), "/image"); });
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(status_of(r), 201u) << r.out << service_->output();
    auto j = nlohmann::json::parse(r.out.substr(0, r.out.rfind('\n')), nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    const std::string alias = j["files"][0]["file"].get<std::string>();
    const auto got = scratch_.path() / ("got-up-" + std::to_string(outage.count()));
    auto back = curl("-o " + quote(got.string()), "/image/original/" + alias);
    EXPECT_EQ(status_of(back), 200u) << back.out;
    EXPECT_TRUE(read_file(got) == file) << "the stored bytes differ from the upload's";
  }
  expect_nothing_cut();
}

}  // namespace
}  // namespace vex::handlers
