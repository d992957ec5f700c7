// `vexilo migrate-store` as a process between the file store and s3rver's bucket: uploads go
// through the service, the migration moves every file, and the service started on the new
// store serves every alias with the same bytes. A run killed with SIGKILL is resumed from its
// records. The bucket is s3rver's (VEXILO_S3_ENDPOINT, see scripts/s3-server.sh); a bucket of
// the test's own is made with awscli so that its objects can be counted.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/uuid.h"
#include "repo/postgres/pg_test_db.h"
#include "store/s3rver_endpoint.h"
#include "support/media/media_fixtures.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;
using vex::test_media::shell;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string q(const std::string& s) { return "'" + s + "'"; }

// One `vexilo` command (not a server) with its output in a file, watched while it runs.
class Command {
 public:
  Command(const fs::path& log, std::vector<std::string> args) : log_(log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      FILE* f = std::fopen(log_.c_str(), "w");
      ::dup2(fileno(f), STDOUT_FILENO);
      ::dup2(fileno(f), STDERR_FILENO);
      std::vector<char*> argv{const_cast<char*>(VEXILO_BINARY)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(VEXILO_BINARY, argv.data());
      ::_exit(127);
    }
  }
  ~Command() {
    if (status_ == kRunning) kill_hard();
  }
  std::string output() const { return read_file(log_); }
  // Waits (at most 120 s) until the output holds `text`; false when the command ended first.
  bool wait_for(const std::string& text) {
    for (int i = 0; i < 12000; ++i) {
      if (output().find(text) != std::string::npos) return true;
      if (status_ != kRunning || reaped()) return output().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  int wait() {
    if (status_ == kRunning) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return status_;
  }
  void kill_hard() {
    ::kill(pid_, SIGKILL);
    wait();
  }

 private:
  bool reaped() {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return true;
  }
  static constexpr int kRunning = -2;
  fs::path log_;
  pid_t pid_ = -1;
  int status_ = kRunning;
};

struct MigrateStoreE2e : ::testing::Test {
  fs::path dir = fs::path(::testing::TempDir()) / ("vex-migrate-e2e-" + vex::Uuid::new_v4().to_string());
  std::string endpoint = vex::testing::s3rver_endpoint();
  std::string bucket = "migrate-" + vex::Uuid::new_v4().to_string().substr(0, 8);
  std::map<std::string, std::string> uploaded;  // alias -> bytes
  std::string first_bytes;                      // the oldest upload: the last hash a pass reaches
  int runs = 0;

  MigrateStoreE2e() { fs::create_directories(dir); }
  ~MigrateStoreE2e() override {
    aws("s3 rb --force s3://" + bucket);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  vex::test_media::ShellResult aws(const std::string& args) {
    return shell("AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_DEFAULT_REGION=us-east-1 aws --endpoint-url " +
                 endpoint + " " + args + " 2>&1");
  }
  std::size_t objects() {
    auto r = aws("s3 ls --recursive s3://" + bucket);
    return static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
  }
  // The repository: glisk under the test's folder, or a PostgreSQL database when one is set.
  std::string pg_url;
  std::vector<std::string> repo_args() const {
    if (!pg_url.empty()) return {"postgres", "-u", pg_url};
    return {"glisk", "-p", (dir / "repo").string()};
  }
  std::vector<std::string> bucket_args() const {
    return {"object-storage", "-e", endpoint, "-u", "-b", bucket, "-r", "us-east-1", "-a", "S3RVER", "-s", "S3RVER"};
  }
  Env service_env() const {
    if (!pg_url.empty())
      return {{"VEXILO__SERVER__ADDRESS", "127.0.0.1:0"}, {"VEXILO__REPO__TYPE", "postgres"},
              {"VEXILO__REPO__URL", pg_url}, {"TMPDIR", dir.string()}};
    return {{"VEXILO__SERVER__ADDRESS", "127.0.0.1:0"}, {"VEXILO__REPO__TYPE", "glisk"},
            {"VEXILO__REPO__PATH", (dir / "repo").string()}, {"TMPDIR", dir.string()}};
  }
  Env file_store_env(const fs::path& root) const {
    Env e = service_env();
    e.emplace_back("VEXILO__STORE__TYPE", "filesystem");
    e.emplace_back("VEXILO__STORE__PATH", root.string());
    return e;
  }
  Env bucket_env() const {
    Env e = service_env();
    for (auto [k, v] : Env{{"VEXILO__STORE__TYPE", "object_storage"}, {"VEXILO__STORE__ENDPOINT", endpoint},
                           {"VEXILO__STORE__USE_PATH_STYLE", "true"}, {"VEXILO__STORE__BUCKET_NAME", bucket},
                           {"VEXILO__STORE__REGION", "us-east-1"}, {"VEXILO__STORE__ACCESS_KEY", "S3RVER"},
                           {"VEXILO__STORE__SECRET_KEY", "S3RVER"}})
      e.emplace_back(k, v);
    return e;
  }

  // `n` distinct small PNGs uploaded through the service onto the file store at `root` (the
  // first alone, so that it is the oldest, the rest eight at a time); each alias with the bytes
  // the service serves for it.
  void upload(const fs::path& root, int n) {
    fs::create_directories(dir / "tiles");
    auto made = shell("convert -size " + std::to_string(10 * n) + "x10 plasma: -crop 10x10 +repage " +
                      q((dir / "tiles" / "t_%04d.png").string()) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    vex::testing::ServerProcess service(VEXILO_BINARY, file_store_env(root));
    const unsigned short port = service.port();
    ASSERT_NE(port, 0) << service.output();
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    fs::create_directories(dir / "answers");
    const std::string post = "curl -s -o ../answers/{}.json -F 'images[]=@{}' " + url + "/image";
    shell("cd " + q((dir / "tiles").string()) + " && ls | head -1 | xargs -I{} " + post);
    shell("cd " + q((dir / "tiles").string()) + " && ls | tail -n +2 | xargs -P 8 -I{} " + post);
    const fs::path got = dir / "got";
    for (int i = 0; i < n; ++i) {
      char name[40];
      std::snprintf(name, sizeof name, "t_%04d.png.json", i);
      const std::string answer = read_file(dir / "answers" / name);
      auto j = nlohmann::json::parse(answer, nullptr, false);
      ASSERT_TRUE(j.is_object() && j.contains("files")) << answer;
      const std::string alias = j["files"][0]["file"].get<std::string>();
      shell("curl -s -o " + q(got.string()) + " " + url + "/image/original/" + alias);
      uploaded[alias] = read_file(got);
      if (i == 0) first_bytes = uploaded[alias];
    }
    EXPECT_EQ(service.stop(), 0);
  }
  std::unique_ptr<Command> migrate(std::vector<std::string> from, std::vector<std::string> to,
                                   std::vector<std::string> flags = {"--concurrency", "8"}) {
    std::vector<std::string> args{"migrate-store"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), from.begin(), from.end());
    args.insert(args.end(), to.begin(), to.end());
    auto r = repo_args();
    args.insert(args.end(), r.begin(), r.end());
    return std::make_unique<Command>(dir / ("migrate-" + std::to_string(++runs) + ".log"), args);
  }
  // The service on the store serves every alias with its uploaded bytes.
  void expect_serves(const Env& env) {
    vex::testing::ServerProcess service(VEXILO_BINARY, env);
    const unsigned short port = service.port();
    ASSERT_NE(port, 0) << service.output();
    const fs::path got = dir / "got";
    for (const auto& [alias, bytes] : uploaded) {
      auto r = shell("curl -s -o " + q(got.string()) + " -w '%{http_code}' http://127.0.0.1:" +
                     std::to_string(port) + "/image/original/" + alias);
      EXPECT_EQ(r.out, "200") << alias;
      EXPECT_EQ(read_file(got), bytes) << alias;
    }
    EXPECT_EQ(service.stop(), 0);
  }
  static std::size_t files_under(const fs::path& root) { return vex::test_media::regular_files_under(root).size(); }
  // The file under `root` with these bytes.
  static fs::path find_file(const fs::path& root, const std::string& bytes) {
    for (const auto& p : vex::test_media::regular_files_under(root))
      if (read_file(p) == bytes) return p;
    return {};
  }
};

TEST_F(MigrateStoreE2e, FilesMoveBothWaysAndAKilledRunResumes) {
  const fs::path files = dir / "files";
  constexpr int kFiles = 120;
  upload(files, kFiles);
  ASSERT_EQ(uploaded.size(), static_cast<std::size_t>(kFiles));
  auto made = aws("s3 mb s3://" + bucket);
  ASSERT_EQ(made.status, 0) << made.out;

  // The oldest upload's file becomes a FIFO: opening it waits for a writer, so each run that
  // reaches it hangs there, after the other hashes, until it is killed.
  const fs::path oldest = find_file(files, first_bytes);
  ASSERT_FALSE(oldest.empty());
  fs::remove(oldest);
  ASSERT_EQ(::mkfifo(oldest.c_str(), 0600), 0);

  {
    auto run = migrate({"filesystem", "-p", files.string()}, bucket_args());
    // Killed as soon as the line is out: each file's record is durable once it is copied, so
    // only the copies in flight now are made again by the next run.
    ASSERT_TRUE(run->wait_for("Migrated 40% of hashes")) << run->output();
    run->kill_hard();
    EXPECT_NE(run->output().find("120 hashes will be migrated"), std::string::npos) << run->output();
  }
  {
    auto run = migrate({"filesystem", "-p", files.string()}, bucket_args());
    ASSERT_TRUE(run->wait_for("Caught up to previous migration's end. ")) << run->output();
    run->kill_hard();
    EXPECT_NE(run->output().find("Continuing previous migration of 120 total hashes"), std::string::npos)
        << run->output();
  }
  fs::remove(oldest);
  std::ofstream(oldest, std::ios::binary) << first_bytes;
  {
    auto run = migrate({"filesystem", "-p", files.string()}, bucket_args());
    EXPECT_EQ(run->wait(), 0) << run->output();
    const std::string out = run->output();
    EXPECT_NE(out.find("Continuing previous migration of 120 total hashes"), std::string::npos) << out;
    EXPECT_NE(out.find("Caught up to previous migration's end. "), std::string::npos) << out;
    EXPECT_NE(out.find("Migration completed successfully"), std::string::npos) << out;
    // The hashes moved before the kills are not copied again: at most the few in flight at a kill.
    std::size_t copies = objects();
    EXPECT_GE(copies, static_cast<std::size_t>(kFiles));
    EXPECT_LE(copies, static_cast<std::size_t>(kFiles + 16));
  }
  expect_serves(bucket_env());

  // Back onto a new folder, then folder to folder, each serving every alias.
  const fs::path back = dir / "back", again = dir / "again";
  {
    auto run = migrate({"object-storage", "-e", endpoint, "-u", "-b", bucket, "-r", "us-east-1", "-a", "S3RVER",
                        "-s", "S3RVER"},
                       {"filesystem", "-p", back.string()});
    EXPECT_EQ(run->wait(), 0) << run->output();
    EXPECT_NE(run->output().find("120 hashes will be migrated"), std::string::npos) << run->output();
  }
  EXPECT_EQ(files_under(back), static_cast<std::size_t>(kFiles));
  expect_serves(file_store_env(back));
  {
    auto run = migrate({"filesystem", "-p", back.string()}, {"filesystem", "-p", again.string()},
                       {"--concurrency", "1"});
    EXPECT_EQ(run->wait(), 0) << run->output();
  }
  EXPECT_EQ(files_under(again), static_cast<std::size_t>(kFiles));
  expect_serves(file_store_env(again));

  // Missing files under --skip-missing-files: the lines, success, the records kept.
  fs::remove_all(again);
  fs::create_directories(again);
  {
    auto run = migrate({"filesystem", "-p", again.string()}, {"filesystem", "-p", (dir / "last").string()},
                       {"--skip-missing-files"});
    EXPECT_EQ(run->wait(), 0) << run->output();
    EXPECT_NE(run->output().find("Skipping original file for hash Hash { hash: "), std::string::npos)
        << run->output();
  }
}

// On PostgreSQL: the files move into the bucket and back, and the service serves every alias
// from each store.
TEST_F(MigrateStoreE2e, FilesMoveOnThePostgresRepository) {
  vex::testing::PgTestDb db;
  const std::string server = vex::testing::pg_server_url();
  pg_url = server.substr(0, server.rfind('/') + 1) + db.name();
  const fs::path files = dir / "files", back = dir / "back";
  constexpr int kFiles = 24;
  upload(files, kFiles);
  ASSERT_EQ(uploaded.size(), static_cast<std::size_t>(kFiles));
  auto made = aws("s3 mb s3://" + bucket);
  ASSERT_EQ(made.status, 0) << made.out;
  {
    auto run = migrate({"filesystem", "-p", files.string()}, bucket_args());
    EXPECT_EQ(run->wait(), 0) << run->output();
    EXPECT_NE(run->output().find("Migration completed successfully"), std::string::npos) << run->output();
  }
  EXPECT_EQ(objects(), static_cast<std::size_t>(kFiles));
  expect_serves(bucket_env());
  {
    auto run = migrate(bucket_args(), {"filesystem", "-p", back.string()});
    EXPECT_EQ(run->wait(), 0) << run->output();
  }
  EXPECT_EQ(files_under(back), static_cast<std::size_t>(kFiles));
  expect_serves(file_store_env(back));
}

}  // namespace
