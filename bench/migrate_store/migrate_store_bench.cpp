// Store migration throughput: 2,000 files of 1 MiB moved from a file store into s3rver's bucket
// at concurrency 8, against `aws s3 cp --recursive` of the same folder into another bucket in
// the same run; prints both times, the ratio (aws time / migration time) and the peak resident
// memory. Needs VEXILO_S3_ENDPOINT (scripts/s3-server.sh) and awscli.
//   migrate_store_bench [files] [MiB per file]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "core/details.h"
#include "core/formats.h"
#include "core/uuid.h"
#include "http_client/client.h"
#include "migrate_store/migrate_store.h"
#include "store/file_store/file_store.h"
#include "store/object_store/object_store.h"
#include "support/mem_repo.h"
#include "sync/runtime.h"

namespace {

namespace fs = std::filesystem;

// Builds a shell command line with the credentials as environment assignments in front, so they
// apply to this one aws process. Only stdout is discarded: error messages still reach the
// terminal, and std::system returns a status that shows whether aws failed.
std::string aws(const std::string& endpoint, const std::string& args) {
  return "AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_DEFAULT_REGION=us-east-1 "
         "AWS_EC2_METADATA_DISABLED=true aws --endpoint-url " +
         endpoint + " " + args + " >/dev/null";
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const char* e = std::getenv("VEXILO_S3_ENDPOINT");
  if (!e || !*e) {
    std::fprintf(stderr, "VEXILO_S3_ENDPOINT is not set (scripts/s3-server.sh start <dir>)\n");
    return 2;
  }
  const std::string endpoint = e;
  const int files = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::size_t size = (argc > 2 ? std::atoi(argv[2]) : 1) << 20;
  // Eight characters of a random UUID name both buckets and the temporary folder, so leftovers of
  // an earlier run do not get mixed into this one.
  const std::string tag = vex::Uuid::new_v4().to_string().substr(0, 8);
  const std::string ours = "bench-migrate-" + tag, theirs = "bench-aws-" + tag;
  const fs::path dir = fs::temp_directory_path() / ("vex-migrate-bench-" + tag);
  fs::create_directories(dir);
  if (std::system(aws(endpoint, "s3 mb s3://" + ours).c_str()) != 0 ||
      std::system(aws(endpoint, "s3 mb s3://" + theirs).c_str()) != 0) {
    std::fprintf(stderr, "could not make the buckets\n");
    return 1;
  }

  vex::rt::LocalSet set;
  auto repo = vex::testing::MemRepo::make();
  auto from = set.block_on(vex::store::FileStore::build(dir / "files", repo));
  if (!from) return 1;
  std::mt19937_64 rng(7);
  std::string content(size, '\0');
  // One made-up description serves for all files: the content is random bytes, not a real 1x1 PNG.
  const auto details = vex::Details::from_parts(vex::InternalFormat(vex::ImageFormat::Png), 1, 1, std::nullopt);
  for (int i = 0; i < files; ++i) {
    // The size is a whole number of MiB and so a multiple of 8, which lets the 8-byte steps fill
    // the content with no tail left over.
    for (std::size_t k = 0; k + 8 <= size; k += 8) {
      const std::uint64_t v = rng();
      std::memcpy(content.data() + k, &v, 8);
    }
    auto id = set.block_on(from->save_bytes(vex::Bytes::copy_from(content), details.media_type())).value();
    (void)set.block_on(repo->relate_details(id, details));
    // The file's own leading random bytes serve as its digest. That gives each file a different
    // hash record without the cost of hashing it.
    vex::Hash::Digest digest{};
    std::memcpy(digest.data(), content.data(), digest.size());
    (void)set.block_on(repo->create_hash(vex::Hash(digest, size, details.internal_format()), id));
  }

  // Path style puts the bucket in the URL path and not in the host name, so a local endpoint needs
  // no DNS name for each bucket. The object store shares the repository with the file store.
  auto setup = set.block_on(vex::store::ObjectStore::build(*vex::config::Url::parse(endpoint), ours,
                                                           vex::store::s3::UrlStyle::Path, "us-east-1", "S3RVER",
                                                           "S3RVER", std::nullopt, 15, 300, std::nullopt, repo));
  vex::store::ObjectStore to = std::move(setup).value().attach_client(*vex::http_client::build_client());

  vex::migrate_store::MigrateOptions options;
  options.concurrency = 8;
  // The clock starts after the files are written and both stores are built, so none of that setup
  // counts as migration time.
  auto started = std::chrono::steady_clock::now();
  auto migrated = set.block_on(vex::migrate_store::migrate_store(*from, to, repo, nullptr, options));
  const double ours_s = seconds_since(started);
  if (!migrated) {
    std::fprintf(stderr, "migration failed: %s\n", migrated.error().debug_text().c_str());
    return 1;
  }

  started = std::chrono::steady_clock::now();
  // std::system waits for the command to finish, so the measured time includes the start-up of the
  // shell and of aws.
  const int copied = std::system(aws(endpoint, "s3 cp --recursive --quiet " + (dir / "files").string() + " s3://" +
                                                   theirs).c_str());
  const double theirs_s = seconds_since(started);

  // RUSAGE_SELF leaves out the aws child processes. The peak covers this process from its start,
  // filling the file store included. Linux reports it in KiB, hence the division by 1024 for MiB.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("files %d x %zu MiB\nmigrate-store (concurrency 8): %.2f s\naws s3 cp --recursive: %.2f s%s\n"
              "ratio (aws / migrate-store): %.2fx\npeak RSS: %ld MiB\n",
              files, size >> 20, ours_s, theirs_s, copied == 0 ? "" : " (failed)", theirs_s / ours_s,
              usage.ru_maxrss / 1024);
  // A bucket must be empty before S3 deletes it; --force removes the objects first.
  std::system(aws(endpoint, "s3 rb --force s3://" + ours).c_str());
  std::system(aws(endpoint, "s3 rb --force s3://" + theirs).c_str());
  // With an error code remove_all does not throw, so a failed clean-up cannot turn a finished
  // measurement into a crash.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
