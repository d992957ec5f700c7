// PostgresRepo: the metadata repository over PostgreSQL.
//
// connect() migrates the schema over a connection of its own, builds the pool (P x 8
// connections, P the processors available to the process) and starts the task that turns
// the server's notifications into wake-ups, and the listener session that keeps both
// channels subscribed (see notifications.h). The delegator, and the connections of callers
// on loops that lend no home, live on the repository's own I/O threads, so they do not
// depend on the thread that asked for them; such callers hop there for the libpq work and
// back. A caller on a home (an HTTP worker) opens its connections on its own loop and runs
// their exchanges there (see pool.h).
//
// The URL may hold a password: it is handed to libpq and never logged, shown in an error or
// put in a span. TLS follows the URL's sslmode (libpq's default tries TLS first).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error_base.h"
#include "core/errors/dyn_error.h"
#include "core/result.h"
#include "repo/access_batch.h"
#include "repo/repo.h"
#include "repo/postgres/connection.h"
#include "repo/postgres/notifications.h"
#include "repo/postgres/pool.h"
#include "sync/join_handle.h"
#include "sync/semaphore.h"

namespace vex::repo::postgres {

class ConnectPostgresError final : public ErrorBase {
 public:
  enum class Kind : std::uint8_t { ConnectForMigration, Migration, BuildPool };
  ConnectPostgresError() = default;
  ConnectPostgresError(Kind kind, DynError source) : kind_(kind), source_(std::move(source)) {}
  Kind kind() const noexcept { return kind_; }
  std::string message() const override;
  const ErrorBase* cause() const override { return source_.empty() ? nullptr : &source_; }
  std::string log_form() const override;

 private:
  Kind kind_ = Kind::ConnectForMigration;
  DynError source_;
};

// The threads that drive the connections of every PostgreSQL repository: each connection
// lives on one of them, handed out in turn (libpq work of many connections must not queue
// behind one thread); the first also runs the notification delegators.
Executor io_executor();
Executor next_io_executor();
// True on one of those threads, and once they have been stopped (the process is ending):
// then nothing may wait for work that they run.
bool cannot_wait_for_io_threads();

// The pool size for P available processors (8 per processor, 8 when unknown).
std::size_t pool_size(std::optional<std::size_t> processors);

struct ConnectOptions {
  // The pool's size and time-outs; max_size 0 means P x 8.
  PoolSettings pool{0};
};

// A variant's access time as the batch holds it: the hash in its SQL text and the variant,
// to the time as the column stores it.
using VariantAccesses = AccessBatch<std::pair<std::string, std::string>, DateTime>;

struct PostgresShared {
  PostgresShared();
  PostgresShared(const PostgresShared&) = delete;
  PostgresShared& operator=(const PostgresShared&) = delete;

  std::shared_ptr<Pool> pool;
  std::shared_ptr<Notifiers> notifiers;
  // The session that keeps the channels subscribed; it ends with the repository.
  std::shared_ptr<Listener> listener;
  std::atomic<std::uint64_t> health_counter{0};
  // The server acknowledges commits before they are on disk: flush() writes them out.
  bool asynchronous_commit = false;
  // Last, so that at the end it writes the access times still recorded while the pool is
  // there (it waits for them unless it goes on a thread that drives connections).
  VariantAccesses variant_accesses;
};

class PostgresRepo final : public FullRepo {
 public:
  static asio::awaitable<Result<PostgresRepo, ConnectPostgresError>> connect(
      std::string url, ConnectOptions options = {});

  asio::awaitable<Result<PooledConnection, PostgresPoolError>> get_connection() const {
    return shared_->pool->get();
  }
  const std::shared_ptr<PostgresShared>& shared() const noexcept { return shared_; }
  // The debug form; it never shows the pool.
  std::string log_form() const override { return "PostgresRepo { pool: \"pool\" }"; }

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
  RepoFuture<std::pair<JobId, JobPayload>> pop(std::string queue_name,
                                               WorkerId worker_id) const override;
  RepoFuture<void> heartbeat(std::string queue_name, WorkerId worker_id,
                             JobId job_id) const override;
  RepoFuture<void> complete_job(std::string queue_name, WorkerId worker_id,
                                JobId job_id) const override;

  RepoFuture<std::uint64_t> size() const override;
  RepoFuture<HashPage> hash_page_by_date(DateTime date, std::size_t limit) const override;
  RepoFuture<std::optional<OrderedHash>> bound(Hash hash) const override;
  RepoFuture<HashPage> hashes_ordered(std::optional<OrderedHash> bound,
                                      std::size_t limit) const override;
  RepoFuture<Created<HashAlreadyExists>> create_hash_with_timestamp(
      Hash hash, Identifier identifier, DateTime timestamp) const override;
  RepoFuture<void> update_identifier(Hash hash, Identifier identifier) const override;
  RepoFuture<std::optional<Identifier>> identifier(Hash hash) const override;
  RepoFuture<Created<VariantAlreadyExists>> relate_variant_identifier(
      Hash hash, VariantPath variant, Identifier identifier) const override;
  RepoFuture<std::optional<Identifier>> variant_identifier(Hash hash,
                                                           VariantPath variant) const override;
  RepoFuture<std::vector<std::pair<VariantPath, Identifier>>> variants(Hash hash) const override;
  RepoFuture<void> remove_variant(Hash hash, VariantPath variant) const override;
  RepoFuture<void> relate_motion_identifier(Hash hash, Identifier identifier) const override;
  RepoFuture<std::optional<Identifier>> motion_identifier(Hash hash) const override;
  RepoFuture<void> cleanup_hash(Hash hash) const override;
  RepoFuture<UnnamedHashCleanup> cleanup_unnamed_hash(std::optional<Alias> alias, Hash hash,
                                                      Identifier identifier) const override;
  RepoFuture<bool> identifier_named(Identifier identifier) const override;

  RepoFuture<bool> is_continuing_migration() const override;
  RepoFuture<void> mark_migrated(Identifier old_identifier,
                                 Identifier new_identifier) const override;
  // Looks the identifier up among the new ones: a file is migrated once its new copy exists.
  RepoFuture<bool> is_migrated(Identifier identifier) const override;
  RepoFuture<void> clear() const override;

  RepoFuture<void> set_accessed_alias(Alias alias, DateTime accessed) const override;
  RepoFuture<std::optional<DateTime>> alias_accessed_at(Alias alias) const override;
  RepoFuture<RepoStream<Alias>> older_aliases(DateTime timestamp) const override;
  RepoFuture<void> remove_alias_access(Alias alias) const override;

  RepoFuture<void> set_accessed_variant(Hash hash, VariantPath variant,
                                        DateTime accessed) const override;
  RepoFuture<std::optional<DateTime>> variant_accessed_at(Hash hash,
                                                          VariantPath variant) const override;
  RepoFuture<RepoStream<std::pair<Hash, VariantPath>>> older_variants(
      DateTime timestamp) const override;
  RepoFuture<void> remove_variant_access(Hash hash, VariantPath variant) const override;

  RepoFuture<void> relate_url(std::string url, Alias alias) const override;
  RepoFuture<std::optional<Alias>> related(std::string url) const override;
  RepoFuture<void> remove_relation(Alias alias) const override;

  // One statement for the hash, the variant and its details.
  RepoFuture<VariantRecord> variant_record(Alias alias, VariantPath variant) const override;

  RepoFuture<void> health_check() const override;
  // Writes the access times still batched.
  RepoFuture<void> flush() const override;

 private:
  std::shared_ptr<PostgresShared> shared_;
  std::shared_ptr<sync::JoinHandle<void>> delegator_task_;
};

}  // namespace vex::repo::postgres
