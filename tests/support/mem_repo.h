// MemRepo: an in-memory FullRepo for tests. It keeps the interface's contract (absent
// records are none, *already exists* answers, wait failing with AlreadyClaimed, pop waiting
// for a job) so that code built on the repository can be tested without a database.
//
// Beyond the contract it counts the calls of every operation and can be told to fail an
// operation with a given RepoError, which lets tests check the provided operations and the
// error paths of their callers. Operation names are those of the interface ("bound",
// "hashes_ordered", "identifier", ...).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repo/repo.h"

namespace vex::testing {

class MemRepo final : public repo::FullRepo {
 public:
  MemRepo() = default;
  static std::shared_ptr<MemRepo> make() { return std::make_shared<MemRepo>(); }

  // ---- test controls
  // Every later call of `op` fails with `error` until clear_failure(op).
  void fail(std::string_view op, RepoError error);
  void clear_failure(std::string_view op);
  // How often `op` was called.
  std::size_t calls(std::string_view op) const;
  void reset_calls();
  // How long wait and pop sleep between two looks.
  void set_poll_interval(std::chrono::milliseconds interval);

  // ---- UploadRepo
  repo::RepoFuture<UploadId> create_upload() const override;
  repo::RepoFuture<UploadResult> wait(UploadId upload_id) const override;
  repo::RepoFuture<void> claim(UploadId upload_id) const override;
  repo::RepoFuture<void> complete_upload(UploadId upload_id,
                                         UploadResult upload_result) const override;

  // ---- SettingsRepo
  repo::RepoFuture<void> set(std::string key, repo::SettingValue value) const override;
  repo::RepoFuture<std::optional<repo::SettingValue>> get(std::string key) const override;
  repo::RepoFuture<void> remove(std::string key) const override;

  // ---- DetailsRepo
  repo::RepoFuture<void> relate_details(repo::Identifier identifier, Details details) const override;
  repo::RepoFuture<std::optional<Details>> details(repo::Identifier identifier) const override;
  repo::RepoFuture<void> cleanup_details(repo::Identifier identifier) const override;

  // ---- AliasRepo
  repo::RepoFuture<repo::Created<repo::AliasAlreadyExists>> create_alias(
      Alias alias, DeleteToken delete_token, Hash hash) const override;
  repo::RepoFuture<std::optional<DeleteToken>> delete_token(Alias alias) const override;
  repo::RepoFuture<std::optional<Hash>> hash(Alias alias) const override;
  repo::RepoFuture<std::vector<Alias>> aliases_for_hash(Hash hash) const override;
  repo::RepoFuture<void> cleanup_alias(Alias alias) const override;

  // ---- QueueRepo
  repo::RepoFuture<JobId> push(std::string queue_name, repo::JobPayload job) const override;
  repo::RepoFuture<std::pair<JobId, repo::JobPayload>> pop(std::string queue_name,
                                                           repo::WorkerId worker_id) const override;
  repo::RepoFuture<void> heartbeat(std::string queue_name, repo::WorkerId worker_id,
                                   JobId job_id) const override;
  repo::RepoFuture<void> complete_job(std::string queue_name, repo::WorkerId worker_id,
                                      JobId job_id) const override;

  // ---- HashRepo
  repo::RepoFuture<std::uint64_t> size() const override;
  repo::RepoFuture<HashPage> hash_page_by_date(DateTime date, std::size_t limit) const override;
  repo::RepoFuture<std::optional<OrderedHash>> bound(Hash hash) const override;
  repo::RepoFuture<HashPage> hashes_ordered(std::optional<OrderedHash> bound,
                                            std::size_t limit) const override;
  repo::RepoFuture<repo::Created<repo::HashAlreadyExists>> create_hash_with_timestamp(
      Hash hash, repo::Identifier identifier, DateTime timestamp) const override;
  repo::RepoFuture<void> update_identifier(Hash hash, repo::Identifier identifier) const override;
  repo::RepoFuture<std::optional<repo::Identifier>> identifier(Hash hash) const override;
  repo::RepoFuture<repo::Created<repo::VariantAlreadyExists>> relate_variant_identifier(
      Hash hash, repo::VariantPath variant, repo::Identifier identifier) const override;
  repo::RepoFuture<std::optional<repo::Identifier>> variant_identifier(
      Hash hash, repo::VariantPath variant) const override;
  repo::RepoFuture<std::vector<std::pair<repo::VariantPath, repo::Identifier>>> variants(
      Hash hash) const override;
  repo::RepoFuture<void> remove_variant(Hash hash, repo::VariantPath variant) const override;
  repo::RepoFuture<void> relate_motion_identifier(Hash hash,
                                                  repo::Identifier identifier) const override;
  repo::RepoFuture<std::optional<repo::Identifier>> motion_identifier(Hash hash) const override;
  repo::RepoFuture<void> cleanup_hash(Hash hash) const override;
  repo::RepoFuture<repo::UnnamedHashCleanup> cleanup_unnamed_hash(std::optional<Alias> alias, Hash hash,
                                                                  repo::Identifier identifier) const override;
  repo::RepoFuture<bool> identifier_named(repo::Identifier identifier) const override;

  // ---- StoreMigrationRepo
  repo::RepoFuture<bool> is_continuing_migration() const override;
  repo::RepoFuture<void> mark_migrated(repo::Identifier old_identifier,
                                       repo::Identifier new_identifier) const override;
  repo::RepoFuture<bool> is_migrated(repo::Identifier identifier) const override;
  repo::RepoFuture<void> clear() const override;

  // ---- AliasAccessRepo
  repo::RepoFuture<void> set_accessed_alias(Alias alias, DateTime accessed) const override;
  repo::RepoFuture<std::optional<DateTime>> alias_accessed_at(Alias alias) const override;
  repo::RepoFuture<repo::RepoStream<Alias>> older_aliases(DateTime timestamp) const override;
  repo::RepoFuture<void> remove_alias_access(Alias alias) const override;

  // ---- VariantAccessRepo
  repo::RepoFuture<void> set_accessed_variant(Hash hash, repo::VariantPath variant,
                                              DateTime accessed) const override;
  repo::RepoFuture<std::optional<DateTime>> variant_accessed_at(
      Hash hash, repo::VariantPath variant) const override;
  repo::RepoFuture<repo::RepoStream<std::pair<Hash, repo::VariantPath>>> older_variants(
      DateTime timestamp) const override;
  repo::RepoFuture<void> remove_variant_access(Hash hash, repo::VariantPath variant) const override;

  // ---- ProxyRepo
  repo::RepoFuture<void> relate_url(std::string url, Alias alias) const override;
  repo::RepoFuture<std::optional<Alias>> related(std::string url) const override;
  repo::RepoFuture<void> remove_relation(Alias alias) const override;

  // ---- FullRepo
  repo::RepoFuture<void> health_check() const override;
  // Nothing to write out; counted and failable as "flush".
  repo::RepoFuture<void> flush() const override;
  std::string log_form() const override { return "MemRepo"; }

 private:
  struct HashRecord {
    repo::Identifier identifier;
    DateTime created;
    std::optional<repo::Identifier> motion;
  };
  struct AliasRecord {
    Alias alias;
    DeleteToken token;
    Hash hash;
    std::uint64_t seq;
  };
  struct JobRecord {
    JobId id;
    repo::JobPayload payload;
    std::optional<repo::WorkerId> worker;  // set while running
    std::chrono::steady_clock::time_point heartbeat;
  };

  // Counts the call and gives the injected failure of `op`, if any.
  Result<void, RepoError> enter(std::string_view op) const;
  std::vector<OrderedHash> ordered_locked() const;  // newest first

  mutable std::mutex mu_;
  mutable std::map<std::string, std::size_t, std::less<>> calls_;
  std::map<std::string, RepoError, std::less<>> failures_;
  std::chrono::milliseconds poll_interval_{2};
  mutable std::uint64_t seq_ = 0;
  mutable std::uint64_t health_counter_ = 0;

  mutable std::map<std::string, std::optional<UploadResult>> uploads_;  // by upload id text
  mutable std::map<std::string, repo::SettingValue> settings_;
  mutable std::map<repo::Identifier, Details> details_;
  mutable std::map<std::string, AliasRecord> aliases_;  // by alias text
  mutable std::map<std::string, std::vector<JobRecord>> queues_;
  mutable std::map<std::string, std::pair<Hash, HashRecord>> hashes_;  // by hash hex
  // Variant records by hash hex, kept apart from the hash record so that a variant named
  // before its hash is recorded is kept rather than dropped.
  mutable std::map<std::string, std::map<repo::VariantPath, repo::Identifier>> variants_;
  mutable std::map<repo::Identifier, repo::Identifier> migrated_;
  mutable std::map<std::string, std::pair<Alias, DateTime>> alias_access_;
  mutable std::map<std::pair<std::string, repo::VariantPath>, std::pair<Hash, DateTime>>
      variant_access_;
  mutable std::map<std::string, Alias> proxies_;  // by URL
};

}  // namespace vex::testing
