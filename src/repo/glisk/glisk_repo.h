// GliskRepo: the repository kept in the embedded engine, in 22 named trees of the database
// under `path`/"v0.5.0" (key and value layouts in keys.h).
//
// Every engine step runs on the blocking pool: a named "glisk-io" task inside the caller's
// span, or (for the transactions of aliases, hashes and proxies) a plain pool job. A lost
// blocking job is "Operation panicked" or "Panic in blocking operation", by operation.
// Multi-tree changes are engine transactions, so they land whole or not at all.
//
// Soundness choices: a scan that meets three engine errors in a row at one position fails
// with the engine error instead of returning a partial list; delete tokens never reach a
// span or a log (job payloads are recorded with any "token" member as "[redacted]");
// store-migration marks are keyed by the new identifier, and `is_migrated(id)` asks
// whether `id` is the new identifier of a recorded move. As PostgreSQL's foreign keys do,
// create_alias fails for a hash without a record and cleanup_hash while an alias names the
// hash, both with "Error in database" and nothing written.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "repo/access_batch.h"
#include "repo/glisk/kv.h"
#include "repo/glisk/walk.h"
#include "repo/repo.h"
#include "sync/notify.h"

namespace vex::repo::glisk {

// Engine keys to their encoded access times.
using AccessBatch = repo::AccessBatch<std::string, std::string>;

inline constexpr const char* kTarget = "vexilo::repo::glisk";
inline constexpr std::int64_t kStaleClaimSeconds = 30;

// The engine's error as a service error: its display text and debug form.
class EngineError final : public ErrorBase {
 public:
  explicit EngineError(kv::KvError e) : e_(std::move(e)) {}
  std::string message() const override { return e_.display; }
  std::string log_form() const override { return e_.debug; }

 private:
  kv::KvError e_;
};

// The engine database of `path`/"v0.5.0" ("/" added unless `path` ends with one).
Result<kv::KvDb, ::vex::GliskError> open_database(const std::filesystem::path& path,
                                                  std::uint64_t cache_capacity);

class GliskRepo final : public FullRepo {
 public:
  struct State;
  using Clock = std::function<DateTime()>;

  // Opens the database and its trees; the error report wraps the engine's error.
  static Result<std::shared_ptr<GliskRepo>, DynError> build(const std::filesystem::path& path,
                                                            std::uint64_t cache_capacity,
                                                            const std::filesystem::path& export_path);

  explicit GliskRepo(std::shared_ptr<State> st) : st_(std::move(st)) {}

  // The clock that the job queue judges claims by (tests move it; default: now in UTC).
  void set_queue_clock(Clock clock) const;

  // Copies the whole database into `export_path`/<RFC 3339 time of now>/"v0.5.0".
  RepoFuture<void> export_db() const;
  // How far the database's log is written and how far of it is durable.
  kv::KvDb::DurablePoint durable_point() const;

  RepoFuture<void> health_check() const override;
  // Writes the access times still batched, then flushes the engine's log.
  RepoFuture<void> flush() const override;
  std::string log_form() const override { return "GliskRepo"; }

  RepoFuture<UploadId> create_upload() const override;
  RepoFuture<UploadResult> wait(UploadId upload_id) const override;
  RepoFuture<void> claim(UploadId upload_id) const override;
  RepoFuture<void> complete_upload(UploadId upload_id, UploadResult upload_result) const override;

  RepoFuture<void> set(std::string key, SettingValue value) const override;
  RepoFuture<std::optional<SettingValue>> get(std::string key) const override;
  RepoFuture<void> remove(std::string key) const override;

  RepoFuture<void> relate_details(Identifier identifier, Details details) const override;
  RepoFuture<std::optional<Details>> details(Identifier identifier) const override;
  RepoFuture<void> cleanup_details(Identifier identifier) const override;

  RepoFuture<Created<AliasAlreadyExists>> create_alias(Alias alias, DeleteToken delete_token,
                                                       Hash hash) const override;
  RepoFuture<std::optional<DeleteToken>> delete_token(Alias alias) const override;
  RepoFuture<std::optional<Hash>> hash(Alias alias) const override;
  RepoFuture<std::vector<Alias>> aliases_for_hash(Hash hash) const override;
  RepoFuture<void> cleanup_alias(Alias alias) const override;

  RepoFuture<JobId> push(std::string queue_name, JobPayload job) const override;
  RepoFuture<std::pair<JobId, JobPayload>> pop(std::string queue_name, WorkerId worker_id) const override;
  RepoFuture<void> heartbeat(std::string queue_name, WorkerId worker_id, JobId job_id) const override;
  RepoFuture<void> complete_job(std::string queue_name, WorkerId worker_id, JobId job_id) const override;

  RepoFuture<std::uint64_t> size() const override;
  RepoFuture<HashPage> hash_page_by_date(DateTime date, std::size_t limit) const override;
  RepoFuture<std::optional<OrderedHash>> bound(Hash hash) const override;
  RepoFuture<HashPage> hashes_ordered(std::optional<OrderedHash> bound, std::size_t limit) const override;
  RepoFuture<Created<HashAlreadyExists>> create_hash_with_timestamp(Hash hash, Identifier identifier,
                                                                    DateTime timestamp) const override;
  RepoFuture<void> update_identifier(Hash hash, Identifier identifier) const override;
  RepoFuture<std::optional<Identifier>> identifier(Hash hash) const override;
  RepoFuture<Created<VariantAlreadyExists>> relate_variant_identifier(Hash hash, VariantPath variant,
                                                                      Identifier identifier) const override;
  RepoFuture<std::optional<Identifier>> variant_identifier(Hash hash, VariantPath variant) const override;
  RepoFuture<std::vector<std::pair<VariantPath, Identifier>>> variants(Hash hash) const override;
  RepoFuture<void> remove_variant(Hash hash, VariantPath variant) const override;
  RepoFuture<void> relate_motion_identifier(Hash hash, Identifier identifier) const override;
  RepoFuture<std::optional<Identifier>> motion_identifier(Hash hash) const override;
  RepoFuture<void> cleanup_hash(Hash hash) const override;
  RepoFuture<UnnamedHashCleanup> cleanup_unnamed_hash(std::optional<Alias> alias, Hash hash,
                                                      Identifier identifier) const override;
  // A walk of the hashes' and variants' records: the engine keeps no index by file.
  RepoFuture<bool> identifier_named(Identifier identifier) const override;

  RepoFuture<bool> is_continuing_migration() const override;
  RepoFuture<void> mark_migrated(Identifier old_identifier, Identifier new_identifier) const override;
  RepoFuture<bool> is_migrated(Identifier identifier) const override;
  RepoFuture<void> clear() const override;

  RepoFuture<void> set_accessed_alias(Alias alias, DateTime accessed) const override;
  RepoFuture<std::optional<DateTime>> alias_accessed_at(Alias alias) const override;
  RepoFuture<RepoStream<Alias>> older_aliases(DateTime timestamp) const override;
  RepoFuture<void> remove_alias_access(Alias alias) const override;

  RepoFuture<void> set_accessed_variant(Hash hash, VariantPath variant, DateTime accessed) const override;
  RepoFuture<std::optional<DateTime>> variant_accessed_at(Hash hash, VariantPath variant) const override;
  RepoFuture<RepoStream<std::pair<Hash, VariantPath>>> older_variants(DateTime timestamp) const override;
  RepoFuture<void> remove_variant_access(Hash hash, VariantPath variant) const override;

  RepoFuture<void> relate_url(std::string url, Alias alias) const override;
  RepoFuture<std::optional<Alias>> related(std::string url) const override;
  RepoFuture<void> remove_relation(Alias alias) const override;

 private:
  std::shared_ptr<State> st_;
};

// The trees, in the order they are opened.
struct GliskRepo::State {
  std::atomic<std::uint64_t> healthz_count{0};
  kv::KvTree healthz, settings, identifier_details, hashes, hashes_inverse, hash_aliases,
      hash_identifiers, hash_variant_identifiers, hash_motion_identifiers, aliases, alias_hashes,
      alias_delete_tokens, queue, job_state, alias_access, inverse_alias_access, variant_access,
      inverse_variant_access, proxy, inverse_proxy;
  // No alias or variant ever names a removed hash: create_alias and relate_variant_identifier
  // hold this shared over their transactions (which find the hash recorded), cleanup_hash
  // exclusively from its look at the hash's aliases and variants until its removal has landed.
  mutable std::shared_mutex hash_links;
  mutable std::shared_mutex notifier_mu;
  std::map<std::string, std::shared_ptr<sync::Notify>, std::less<>> queue_notifier;
  kv::KvTree uploads, migration_identifiers;
  std::uint64_t cache_capacity = 0;
  std::filesystem::path export_path;
  kv::KvDb db;
  mutable std::mutex clock_mu;
  Clock queue_clock;
  // Variant access times on their way to variant_access and its inverse. Last, so that it
  // writes what it still holds while the trees are open.
  std::unique_ptr<AccessBatch> variant_accesses;

  explicit State(kv::KvDb d) : db(std::move(d)) {}
};

// The job payload as it may be logged: every "token" member reads "[redacted]".
JobPayload redact_tokens(JobPayload job);

}  // namespace vex::repo::glisk
