// What the ingest tests share: the media-tool environment (magick front on the search
// path, a private TmpDir that must be empty again after each test), an in-memory
// repository, a real file store in a scratch folder, and a configuration to adjust.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_file.h"
#include "core/hash.h"
#include "store/file_store/file_store.h"
#include "support/media/tool_test_env.h"
#include "support/mem_repo.h"

namespace vex::ingest_test {

class IngestTest : public tool_test::ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    auto built = set_.block_on(store::FileStore::build(scratch_.path() / "files", repo_));
    if (!built) throw std::runtime_error(built.error().message());
    store_.emplace(std::move(built).value());
  }

  std::shared_ptr<const config::ConfigFile> config() const {
    return std::make_shared<const config::ConfigFile>(config_);
  }
  // The stored files under the store's root.
  std::size_t stored_files() const { return test_media::regular_files_under(scratch_.path() / "files").size(); }
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return set_.block_on(std::move(op));
  }

  std::shared_ptr<testing::MemRepo> repo_ = testing::MemRepo::make();
  std::optional<store::FileStore> store_;
  config::ConfigFile config_;
};

// Every job queued on "cleanup", once the detached tasks of the set have run.
inline std::vector<nlohmann::json> cleanup_jobs(rt::LocalSet& set, testing::MemRepo& repo) {
  set.run();
  std::vector<nlohmann::json> out;
  std::size_t n = repo.calls("push");
  for (std::size_t i = 0; i < n; ++i) {
    auto job = set.block_on(repo.pop("cleanup", Uuid::new_v4()));
    if (job.has_value()) out.push_back(nlohmann::json(job.value().second));
  }
  return out;
}

inline Hash some_hash(std::uint8_t seed = 1) {
  Hash::Digest d{};
  d[0] = seed;
  return Hash(d, 42, InternalFormat::image(ImageFormat::Png));
}

}  // namespace vex::ingest_test
