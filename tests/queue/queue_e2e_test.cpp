// The job queue end to end: the service as a child process, curl as its client, and the
// repository and store opened by the test between two lives of the service to set up what
// a test needs (variant records, aged access times, queued jobs) and to read what the jobs
// left behind.
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "handlers/upload_service.h"
#include "queue/payload.h"
#include "queue/push.h"
#include "repo/glisk/glisk_repo.h"
#include "store/file_store/file_store.h"
#include "repo/postgres/pg_test_db.h"
#include "sync/runtime.h"
#include "support/eventually.h"

namespace vex::queue {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using handlers::Answer;
using handlers::curl_at;
using handlers::Env;
using test_media::Fixtures;
using test_media::quote;
using Clock = std::chrono::steady_clock;
using vex::testing::eventually;

// A loopback port nobody listens on at the moment of asking.
unsigned short free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The folders of one service kept across its lives: each start() is a new process on the
// same repository and store, with the metrics exposed on a port of its own.
class Site {
 public:
  Site() : tmp_("vex-queue-tmp"), root_("vex-queue-root") {}

  void start(Env extra = {}) {
    metrics_port_ = free_port();
    Env env = {{"TMPDIR", tmp_.path().string()},
               {"VEXILO__SERVER__ADDRESS", "127.0.0.1:0"},
               {"VEXILO__SERVER__API_KEY", "test-key"},
               {"VEXILO__STORE__TYPE", "filesystem"},
               {"VEXILO__STORE__PATH", files().string()},
               {"VEXILO__REPO__TYPE", "glisk"},
               {"VEXILO__REPO__PATH", (root_.path() / "repo").string()},
               {"VEXILO__METRICS__PROMETHEUS_ADDRESS", "127.0.0.1:" + std::to_string(metrics_port_)},
               {"VEXILO__TRACING__LOGGING__TARGETS", "warn"}};
    for (auto& e : extra) env.push_back(std::move(e));
    process_.reset();
    process_ = std::make_unique<testing::ServerProcess>(VEX_SERVICE_BINARY, std::move(env), "listening on ");
    port_ = process_->port();
    ASSERT_NE(port_, 0) << process_->output();
  }
  // A clean stop makes the last writes durable: the next life reads what this one wrote.
  void stop() {
    ASSERT_EQ(process_->stop(), 0) << process_->output();
    logs_ += process_->output();
    process_.reset();
  }
  void kill_hard() {
    ::kill(process_->pid(), SIGKILL);
    process_->wait();
    logs_ += process_->output();
    process_.reset();
  }

  Answer curl(const std::string& args, const std::string& path) const { return curl_at(port_, args, path); }
  Answer upload(const std::string& fixture) const {
    return curl("-F " + quote("images[]=@" + Fixtures::get().path(fixture).string()), "/image");
  }
  // The counter summed over its series whose labels hold every one of `labels`.
  std::uint64_t counter(const std::string& name, const std::vector<std::string>& labels) const {
    Answer a = curl_at(metrics_port_, "", "/metrics");
    std::uint64_t n = 0;
    std::size_t at = 0;
    while ((at = a.body.find("\n" + name + "{", at)) != std::string::npos) {
      std::size_t end = a.body.find('\n', at + 1);
      std::string line = a.body.substr(at + 1, end - at - 1);
      at = end;
      bool all = true;
      for (const auto& l : labels) all = all && line.find(l) != std::string::npos;
      if (all) n += std::stoull(line.substr(line.rfind(' ') + 1));
    }
    return n;
  }

  fs::path files() const { return root_.path() / "files"; }
  // Every file under the store folder, by its path below it.
  std::vector<std::string> stored() const {
    std::vector<std::string> out;
    for (const auto& p : test_media::regular_files_under(files())) out.push_back(fs::relative(p, files()).string());
    return out;
  }
  std::string output() const { return logs_ + (process_ ? process_->output() : std::string()); }

  // Runs `fn` with the repository and the store while no service holds them.
  template <class F>
  void offline(F fn) const {
    auto repo = repo::glisk::GliskRepo::build(root_.path() / "repo", 64 << 20, root_.path() / "exports");
    ASSERT_TRUE(repo.has_value()) << repo.error().message();
    std::shared_ptr<repo::glisk::GliskRepo> r = *repo;
    rt::LocalSet set;
    auto store = set.block_on(store::FileStore::build(files(), r));
    ASSERT_TRUE(store.has_value());
    fn(set, repo::ArcRepo(r), *store);
  }

 private:
  test_media::TempFolder tmp_, root_;
  std::unique_ptr<testing::ServerProcess> process_;
  unsigned short port_ = 0, metrics_port_ = 0;
  std::string logs_;
};

struct Uploaded {
  std::string file, token;
};

Uploaded upload(const Site& s, const std::string& fixture) {
  Answer a = s.upload(fixture);
  EXPECT_EQ(a.status, 201u) << a.body;
  if (a.status != 201u) return {};
  auto f = a.json()["files"][0];
  return {f["file"], f["delete_token"]};
}

std::string save(rt::LocalSet& set, const store::FileStore& store, const std::string& bytes) {
  auto id = set.block_on(store.save_bytes(Bytes::from_string(bytes), MediaType::from_static("image/webp")));
  EXPECT_TRUE(id.has_value());
  return id.has_value() ? *id : std::string();
}

Hash hash_of(rt::LocalSet& set, const repo::ArcRepo& repo, const std::string& alias) {
  auto h = set.block_on(repo->hash(Alias::from_existing(alias)));
  if (!h.has_value()) throw std::runtime_error(alias + ": " + h.error().message());
  if (!h->has_value()) throw std::runtime_error(alias + ": no hash");
  return **h;
}

std::vector<std::string> listed_hashes(const Site& s) {
  Answer a = s.curl("-H 'x-api-token: test-key'", "/internal/hashes");
  EXPECT_EQ(a.status, 200u) << a.body;
  std::vector<std::string> out;
  if (a.status != 200u) return out;
  const auto page = a.json()["page"];
  for (const auto& h : page["hashes"]) out.push_back(h["hex"]);
  return out;
}

// An s3rver of the test's own, which it can stop and start again on the same port.
class OwnBucket {
 public:
  OwnBucket() : dir_("vex-queue-bucket") {
    auto r = test_media::shell(script() + " start " + quote(dir_.path().string()));
    endpoint_ = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(endpoint_.rfind("http://127.0.0.1:", 0), 0u) << r.out;
  }
  ~OwnBucket() { stop(); }
  const std::string& endpoint() const { return endpoint_; }
  void stop() const { test_media::shell(script() + " stop " + quote(dir_.path().string())); }
  // Up again on its port, with the objects it kept.
  bool restart() const {
    const std::string port = endpoint_.substr(endpoint_.rfind(':') + 1), d = quote(dir_.path().string());
    test_media::shell("node " + quote(std::string(VEX_SOURCE_DIR) + "/tests/support/s3rver/node_modules/s3rver/bin/s3rver.js") +
                      " -d " + d + "/data -a 127.0.0.1 -p " + port + " --silent --configure-bucket vexilo >" + d +
                      "/log 2>&1 & echo $! > " + d + "/pid");
    return eventually([&] { return test_media::shell("curl -sf -o /dev/null " + endpoint_ + "/vexilo").status == 0; }, 30s);
  }
  // The objects in the bucket (s3rver keeps each as a file of that suffix).
  std::size_t objects() const {
    std::size_t n = 0;
    for (const auto& p : test_media::regular_files_under(dir_.path() / "data" / "vexilo"))
      n += p.string().ends_with("._S3rver_object");
    return n;
  }

 private:
  static std::string script() { return quote(std::string(VEX_SOURCE_DIR) + "/scripts/s3-server.sh"); }
  test_media::TempFolder dir_;
  std::string endpoint_;
};

// Deletes answered while the bucket is down: every removal that the bucket refused is run
// again, and once the bucket is back, none of the deleted media's objects (originals and
// variants) is left in it.
TEST(QueueE2e, RemovalsRefusedByADownBucketRunAgainUntilTheObjectsAreGone) {
  OwnBucket bucket;
  Site s;
  s.start({{"VEXILO__STORE__TYPE", "object_storage"}, {"VEXILO__STORE__ENDPOINT", bucket.endpoint()},
           {"VEXILO__STORE__USE_PATH_STYLE", "true"}, {"VEXILO__STORE__BUCKET_NAME", "vexilo"},
           {"VEXILO__STORE__REGION", "us-east-1"}, {"VEXILO__STORE__ACCESS_KEY", "S3RVER"},
           {"VEXILO__STORE__SECRET_KEY", "S3RVER"}});
  std::vector<Uploaded> media;
  for (int i = 0; i < 3; ++i) {
    media.push_back(upload(s, "png"));
    Answer variant = s.curl("", "/image/process.webp?src=" + media.back().file + "&thumbnail=" + std::to_string(20 + i));
    EXPECT_EQ(variant.status, 200u);
  }
  // One original (the same bytes each time) and three variants.
  const std::size_t stored = bucket.objects();
  ASSERT_EQ(stored, 4u);
  const auto failed = [&] { return s.counter("vexilo_job_end_total", {"queue=\"cleanup\"", "completed=\"false\""}); };
  bucket.stop();
  for (const auto& m : media) EXPECT_EQ(s.curl("-X DELETE", "/image/delete/" + m.token + "/" + m.file).status, 204u);
  // Each removal has met the bucket down at least once.
  EXPECT_TRUE(eventually([&] { return failed() >= stored; }, 60s)) << s.output();
  ASSERT_TRUE(bucket.restart());
  EXPECT_TRUE(eventually([&] { return bucket.objects() == 0; }, 60s)) << bucket.objects() << " objects left";
  for (const auto& m : media) EXPECT_EQ(s.curl("", "/image/original/" + m.file).status, 404u);
  s.stop();
}

TEST(QueueE2e, DeleteByTokenRemovesTheFileItsVariantsAndItsMotionFile) {
  Site s;
  s.start();
  Uploaded kept = upload(s, "jpeg");
  Uploaded gone = upload(s, "png");
  s.stop();
  std::string hex, kept_hex;
  std::vector<std::string> extra;
  s.offline([&](rt::LocalSet& set, const repo::ArcRepo& repo, const store::FileStore& store) {
    Hash hash = hash_of(set, repo, gone.file);
    hex = hash.to_hex();
    kept_hex = hash_of(set, repo, kept.file).to_hex();
    for (const char* variant : {"thumbnail=10", "blur=2"}) {
      std::string id = save(set, store, std::string("variant ") + variant);
      ASSERT_TRUE(set.block_on(repo->relate_variant_identifier(hash, variant, id)).has_value());
      extra.push_back(id);
    }
    std::string motion = save(set, store, "motion file");
    ASSERT_TRUE(set.block_on(repo->relate_motion_identifier(hash, motion)).has_value());
    extra.push_back(motion);
  });
  ASSERT_EQ(s.stored().size(), 5u);

  s.start();
  auto hashes = listed_hashes(s);
  ASSERT_EQ(hashes.size(), 2u) << s.output();
  ASSERT_NE(std::find(hashes.begin(), hashes.end(), hex), hashes.end());
  Answer deleted = s.curl("-X DELETE", "/image/delete/" + gone.token + "/" + gone.file);
  ASSERT_EQ(deleted.status, 204u) << deleted.body;

  EXPECT_TRUE(eventually([&] { return s.stored().size() == 1; })) << s.output();
  for (const auto& id : extra) EXPECT_FALSE(fs::exists(s.files() / id)) << id;
  EXPECT_TRUE(eventually([&] { return listed_hashes(s).size() == 1; })) << s.output();
  EXPECT_EQ(listed_hashes(s), std::vector<std::string>{kept_hex});
  s.stop();
  EXPECT_EQ(s.output().find("Error processing jobs"), std::string::npos) << s.output();
}


// Two ingest jobs queued as a backgrounded upload queues them, one declaring a free alias,
// one an alias already taken: the first is claimed under its alias, the second records the
// refusal; both raw files are gone.
TEST(QueueE2e, BackgroundedIngestsCompleteThroughTheirJobsAndATakenAliasIsRecorded) {
  Site s;
  s.start();
  Uploaded taken = upload(s, "jpeg");
  s.stop();
  const std::string png = test_media::read_file(Fixtures::get().path("png"));
  std::map<std::string, std::string> upload_for;  // declared alias -> upload id
  std::vector<std::string> raw;
  s.offline([&](rt::LocalSet& set, const repo::ArcRepo& repo, const store::FileStore& store) {
    for (const std::string& alias : {std::string("declared.png"), taken.file}) {
      std::string id = save(set, store, png);
      raw.push_back(id);
      auto upload_id = set.block_on(repo->create_upload());
      ASSERT_TRUE(upload_id.has_value());
      ASSERT_TRUE(set.block_on(queue_ingest(repo, id, *upload_id, Alias::from_existing(alias))).has_value());
      upload_for[alias] = upload_id->to_string();
    }
  });

  s.start();
  auto claim = [&](const std::string& alias) {
    Answer a;
    // A claim waits a few seconds for the outcome and answers 204 when it is not there yet.
    eventually([&] {
      a = s.curl("", "/image/backgrounded/claim?upload_id=" + upload_for[alias]);
      return a.status != 204u;
    });
    return a;
  };
  Answer ok = claim("declared.png");
  ASSERT_EQ(ok.status, 200u) << ok.body;
  EXPECT_EQ(ok.json()["files"][0]["file"], "declared.png");
  EXPECT_EQ(s.curl("", "/image/original/declared.png").status, 200u);

  Answer refused = claim(taken.file);
  EXPECT_EQ(refused.status, 422u) << refused.body;
  EXPECT_EQ(refused.json()["code"], "duplicate-alias") << refused.body;
  for (const auto& id : raw) EXPECT_FALSE(fs::exists(s.files() / id)) << id;
  s.stop();
}

// Variants last read two hours ago go at the first run of the retention job (due at start),
// a variant read just now stays.
TEST(QueueE2e, AShortRetentionRemovesAgedVariantsAtTheNextTick) {
  Site s;
  s.start();
  Uploaded u = upload(s, "png");
  s.stop();
  std::map<std::string, std::string> file_of;  // variant -> identifier
  s.offline([&](rt::LocalSet& set, const repo::ArcRepo& repo, const store::FileStore& store) {
    Hash hash = hash_of(set, repo, u.file);
    const DateTime now = DateTime::now_utc();
    for (auto [variant, age] : std::vector<std::pair<std::string, std::int64_t>>{
             {"thumbnail=10", 7200}, {"blur=2", 7200}, {"resize=20", 0}}) {
      std::string id = save(set, store, "variant " + variant);
      ASSERT_TRUE(set.block_on(repo->relate_variant_identifier(hash, variant, id)).has_value());
      ASSERT_TRUE(
          set.block_on(repo->set_accessed_variant(hash, variant, DateTime::from_unix(now.unix_seconds() - age, 0)))
              .has_value());
      file_of[variant] = id;
    }
  });

  s.start({{"VEXILO__MEDIA__RETENTION__VARIANTS", "1m"}});
  // A variant's job queues its file's removal before it drops the record, so a file can be
  // gone while its record is still being dropped: the stop waits for every job to have ended,
  // the two retention runs, a job per aged variant and one per file.
  const auto completed = [&] { return s.counter("vexilo_job_end_total", {"queue=\"cleanup\"", "completed=\"true\""}); };
  EXPECT_TRUE(eventually([&] {
    return !fs::exists(s.files() / file_of["thumbnail=10"]) && !fs::exists(s.files() / file_of["blur=2"]) &&
           completed() >= 6;
  })) << completed() << " jobs completed\n" << s.output();
  EXPECT_TRUE(fs::exists(s.files() / file_of["resize=20"]));
  s.stop();
  s.offline([&](rt::LocalSet& set, const repo::ArcRepo& repo, const store::FileStore&) {
    Hash hash = hash_of(set, repo, u.file);
    auto variants = set.block_on(repo->variants(hash));
    ASSERT_TRUE(variants.has_value());
    ASSERT_EQ(variants->size(), 1u);
    EXPECT_EQ(variants->front().first, "resize=20");
  });
}

// The longest retentions cut off before any access time: the retention jobs find nothing and
// succeed, on either repository (the PostgreSQL one cannot store the cut-off's year -9999).
void expect_long_retention_succeeds(Env repo_env) {
  Site s;
  repo_env.emplace_back("VEXILO__MEDIA__RETENTION__VARIANTS", "100000y");
  repo_env.emplace_back("VEXILO__MEDIA__RETENTION__PROXY", "100000y");
  s.start(std::move(repo_env));
  EXPECT_TRUE(eventually([&] {
    return s.counter("vexilo_job_end_total", {"queue=\"cleanup\"", "completed=\"true\""}) >= 2;
  })) << s.output();
  EXPECT_EQ(s.counter("vexilo_job_end_total", {"queue=\"cleanup\"", "completed=\"false\""}), 0u);
  s.stop();
  EXPECT_EQ(s.output().find("Error processing jobs"), std::string::npos) << s.output();
}

TEST(QueueE2e, TheLongestRetentionSucceedsOnGlisk) { expect_long_retention_succeeds({}); }

TEST(QueueE2e, TheLongestRetentionSucceedsOnPostgres) {
  testing::PgTestDb db;
  std::string url = testing::pg_server_url();
  url = url.substr(0, url.rfind('/') + 1) + db.name();
  expect_long_retention_succeeds({{"VEXILO__REPO__TYPE", "postgres"}, {"VEXILO__REPO__URL", url}});
}

// A service killed while ingest jobs run: the next life takes the claims over once they are
// stale (30 seconds without a heartbeat), runs each job left to its end once, and every upload
// gets its outcome.
//
// The repository makes its writes durable at its periodic flush (and at a health check), so a
// kill loses what came after the last one: the test flushes once the jobs are queued. A job
// that ended after that flush is handed out again, finds its raw file gone (the store's
// removals are durable at once) and records "not-found"; one killed after its alias was made
// and before its raw file went makes a second alias. Both are allowed, in the numbers that the
// jobs ended since the flush bound.
TEST(QueueE2e, JobsOfAKilledServiceAreTakenOverOnceStaleAndEachCompletesOnce) {
  constexpr int kUploads = 24;
  const Env env = {{"VEXILO__SERVER__MAX_FILE_COUNT", std::to_string(kUploads)}};
  Site s;
  s.start(env);
  std::string form;
  for (int i = 0; i < kUploads; ++i) form += " -F " + quote("images[]=@" + Fixtures::get().path("png").string());
  Answer queued = s.curl(form, "/image/backgrounded");
  ASSERT_EQ(queued.status, 202u) << queued.body;
  std::vector<std::string> ids;
  const auto uploads = queued.json()["uploads"];
  for (const auto& u : uploads) ids.push_back(u["upload_id"]);
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kUploads));
  const std::uint64_t ended_before_flush = s.counter("vexilo_job_end_total", {"queue=\"process\""});
  ASSERT_EQ(s.curl("", "/healthz").status, 200u);

  // Killed while at least one job has started and not ended.
  std::uint64_t started = 0, ended = 0;
  ASSERT_TRUE(eventually([&] {
    started = s.counter("vexilo_job_start_total", {"queue=\"process\""});
    ended = s.counter("vexilo_job_end_total", {"queue=\"process\""});
    return started > ended;
  })) << s.output();
  s.kill_hard();
  const auto killed = Clock::now();
  // Jobs that ended after the flush (one more may end between the count and the kill).
  const std::uint64_t after_flush = ended - ended_before_flush + 1;

  // A claim is taken over by a pop that starts 30 seconds or more after the claim's last
  // heartbeat, so the next life starts once that much time has passed.
  std::this_thread::sleep_until(killed + 31s);
  s.start(env);
  std::size_t succeeded = 0;
  std::string alias;
  for (const auto& id : ids) {
    Answer a;
    EXPECT_TRUE(eventually([&] {
      a = s.curl("", "/image/backgrounded/claim?upload_id=" + id);
      return a.status != 204u;
    })) << id << "\n" << s.output();
    if (a.status == 200u) {
      ++succeeded;
      alias = a.json()["files"][0]["file"];
    } else {
      EXPECT_EQ(a.status, 422u) << a.body;
      if (a.status == 422u) EXPECT_EQ(a.json().value("code", ""), "not-found") << a.body;
    }
  }
  EXPECT_GE(succeeded + after_flush, static_cast<std::size_t>(kUploads));
  ASSERT_FALSE(alias.empty());
  Answer aliases = s.curl("-H 'x-api-token: test-key'", "/internal/aliases?alias=" + alias);
  const auto names = aliases.json()["aliases"];
  EXPECT_GE(names.size(), succeeded) << aliases.body;
  EXPECT_LE(names.size(), kUploads + after_flush) << aliases.body;

  // The second life ran only what the first left, each job once, all to their end.
  const auto rerun = s.counter("vexilo_job_start_total", {"queue=\"process\""});
  EXPECT_GE(rerun, 1u);
  EXPECT_LE(rerun, kUploads - ended_before_flush);
  EXPECT_TRUE(eventually([&] {
    return s.counter("vexilo_job_end_total", {"queue=\"process\"", "completed=\"true\""}) == rerun;
  }));
  s.stop();
}

}  // namespace
}  // namespace vex::queue
