// FullRepo: the repository interface. All metadata of the service (hashes and their files,
// aliases and delete tokens, variants, details, settings, job queues, backgrounded uploads,
// store-migration progress, proxied URLs, access times) is reached through it.
//
// One object implements it and is shared by every thread (ArcRepo). Every operation is
// asynchronous, takes the repository as shared and read-only, takes its arguments by value
// (they live in the coroutine frame) and yields its result or a RepoError. Absent records
// give none, an empty list or false, never an error; the one exception is `wait` for an
// upload that is gone (AlreadyClaimed). Creating an alias, a hash or a variant that exists
// already gives the *already exists* outcome, an ordinary answer that callers handle.
//
// The provided operations (hash_page, create_hash, accessed_alias, accessed_variant,
// identifier_from_alias, aliases_from_alias) are written once here over the others; they
// are not virtual, and implementations do not replace them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/alias.h"
#include "core/bytes.h"
#include "core/date_time.h"
#include "core/details.h"
#include "core/errors/wrapped.h"
#include "core/hash.h"
#include "core/result.h"
#include "core/uuid.h"
#include "rivlet/stream.h"

namespace vex::repo {

// The store's key of one stored file (a relative path, an object key).
using Identifier = std::string;
// The variant path of a generated variant: the processing chain with its extension.
using VariantPath = std::string;
// Setting values are opaque bytes.
using SettingValue = Bytes;
// One job worker.
using WorkerId = Uuid;
// The payload of a job.
using JobPayload = nlohmann::json;

// Setting keys and queue names in use.
inline constexpr const char* kLastPathKey = "last-path";
inline constexpr const char* kNotFoundAliasKey = "404-alias";
inline constexpr const char* kHealthValueKey = "health-value";
inline constexpr const char* kCleanupQueue = "cleanup";
inline constexpr const char* kProcessQueue = "process";

// The size of the pages that the all-hashes stream asks for.
inline constexpr std::size_t kHashesPageSize = 100;

template <class T>
using RepoResult = Result<T, RepoError>;
template <class T>
using RepoFuture = boost::asio::awaitable<Result<T, RepoError>>;
// A stream whose items are each a value or a RepoError.
template <class T>
using RepoStream = rivlet::BoxStream<Result<T, RepoError>>;

// The *already exists* answers.
struct AliasAlreadyExists {};
struct HashAlreadyExists {};
struct VariantAlreadyExists {};
// Success, or the *already exists* answer E.
template <class E>
using Created = Result<void, E>;

class UploadRepo {
 public:
  virtual ~UploadRepo() = default;
  // Creates a pending upload record.
  virtual RepoFuture<UploadId> create_upload() const = 0;
  // Waits for the stored outcome; AlreadyClaimed when the record no longer exists.
  virtual RepoFuture<UploadResult> wait(UploadId upload_id) const = 0;
  // Removes the record; succeeds also when it is gone.
  virtual RepoFuture<void> claim(UploadId upload_id) const = 0;
  // Stores the outcome and wakes the waiters of the upload.
  virtual RepoFuture<void> complete_upload(UploadId upload_id, UploadResult upload_result) const = 0;
};

class SettingsRepo {
 public:
  virtual ~SettingsRepo() = default;
  virtual RepoFuture<void> set(std::string key, SettingValue value) const = 0;
  virtual RepoFuture<std::optional<SettingValue>> get(std::string key) const = 0;
  virtual RepoFuture<void> remove(std::string key) const = 0;
};

class DetailsRepo {
 public:
  virtual ~DetailsRepo() = default;
  virtual RepoFuture<void> relate_details(Identifier identifier, Details details) const = 0;
  virtual RepoFuture<std::optional<Details>> details(Identifier identifier) const = 0;
  virtual RepoFuture<void> cleanup_details(Identifier identifier) const = 0;
};

class AliasRepo {
 public:
  virtual ~AliasRepo() = default;
  // AliasAlreadyExists when the alias is taken; nothing changes then.
  virtual RepoFuture<Created<AliasAlreadyExists>> create_alias(Alias alias, DeleteToken delete_token,
                                                               Hash hash) const = 0;
  virtual RepoFuture<std::optional<DeleteToken>> delete_token(Alias alias) const = 0;
  virtual RepoFuture<std::optional<Hash>> hash(Alias alias) const = 0;
  virtual RepoFuture<std::vector<Alias>> aliases_for_hash(Hash hash) const = 0;
  virtual RepoFuture<void> cleanup_alias(Alias alias) const = 0;
};

class QueueRepo {
 public:
  virtual ~QueueRepo() = default;
  virtual RepoFuture<JobId> push(std::string queue_name, JobPayload job) const = 0;
  // Waits until a job of the queue can be taken and marks it as running for the worker.
  virtual RepoFuture<std::pair<JobId, JobPayload>> pop(std::string queue_name,
                                                       WorkerId worker_id) const = 0;
  virtual RepoFuture<void> heartbeat(std::string queue_name, WorkerId worker_id,
                                     JobId job_id) const = 0;
  virtual RepoFuture<void> complete_job(std::string queue_name, WorkerId worker_id,
                                        JobId job_id) const = 0;
};

// The hashes a page of `limit` reads: the page's, and one more that tells whether a following
// page exists. Held at the most rows a database hands back (a signed 64-bit count), so that no
// limit a client asks for wraps around; no repository holds that many hashes.
constexpr std::uint64_t page_reads(std::size_t limit) noexcept {
  constexpr std::uint64_t most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return limit >= most ? most : static_cast<std::uint64_t>(limit) + 1;
}

// What cleanup_unnamed_hash did with the hash.
struct UnnamedHashCleanup {
  // An alias names the hash: it is kept, with every file its records name.
  bool named = false;
  // The files that the removed records named (the variants, the original, the motion file,
  // in that order), empty when nothing was removed.
  std::vector<Identifier> removed;
};

class HashRepo {
 public:
  virtual ~HashRepo() = default;
  virtual RepoFuture<std::uint64_t> size() const = 0;
  // Provided. The page that starts at the hash the slug names. A slug that names no hash
  // (not URL-safe base64, not 39 bytes, an unknown format code) or a hash that is not stored
  // gives the first page.
  RepoFuture<HashPage> hash_page(std::optional<std::string> slug, std::size_t limit) const;
  // The page that starts at the newest hash created before `date`.
  virtual RepoFuture<HashPage> hash_page_by_date(DateTime date, std::size_t limit) const = 0;
  virtual RepoFuture<std::optional<OrderedHash>> bound(Hash hash) const = 0;
  // Up to `limit` hashes, newest first, starting at `bound` inclusive (at the newest hash
  // without one); `next` starts the following page, `prev` the preceding one.
  virtual RepoFuture<HashPage> hashes_ordered(std::optional<OrderedHash> bound,
                                              std::size_t limit) const = 0;
  // Provided: create_hash_with_timestamp with the current time in UTC.
  RepoFuture<Created<HashAlreadyExists>> create_hash(Hash hash, Identifier identifier) const;
  virtual RepoFuture<Created<HashAlreadyExists>> create_hash_with_timestamp(
      Hash hash, Identifier identifier, DateTime timestamp) const = 0;
  virtual RepoFuture<void> update_identifier(Hash hash, Identifier identifier) const = 0;
  virtual RepoFuture<std::optional<Identifier>> identifier(Hash hash) const = 0;
  virtual RepoFuture<Created<VariantAlreadyExists>> relate_variant_identifier(
      Hash hash, VariantPath variant, Identifier identifier) const = 0;
  virtual RepoFuture<std::optional<Identifier>> variant_identifier(Hash hash,
                                                                   VariantPath variant) const = 0;
  virtual RepoFuture<std::vector<std::pair<VariantPath, Identifier>>> variants(Hash hash) const = 0;
  virtual RepoFuture<void> remove_variant(Hash hash, VariantPath variant) const = 0;
  virtual RepoFuture<void> relate_motion_identifier(Hash hash, Identifier identifier) const = 0;
  virtual RepoFuture<std::optional<Identifier>> motion_identifier(Hash hash) const = 0;
  // Removes the hash's record together with its variant records.
  virtual RepoFuture<void> cleanup_hash(Hash hash) const = 0;
  // Removes `alias` when given, then, in the same step, the hash's record with its variant
  // records, but only while no alias names the hash and its record names `identifier`: a
  // record made again under the same hash is another upload's and stays. Whatever the hash,
  // the alias is removed.
  virtual RepoFuture<UnnamedHashCleanup> cleanup_unnamed_hash(std::optional<Alias> alias, Hash hash,
                                                              Identifier identifier) const = 0;
  // Whether a hash's record, a variant's or a motion record names the file.
  virtual RepoFuture<bool> identifier_named(Identifier identifier) const = 0;
};

class StoreMigrationRepo {
 public:
  virtual ~StoreMigrationRepo() = default;
  virtual RepoFuture<bool> is_continuing_migration() const = 0;
  virtual RepoFuture<void> mark_migrated(Identifier old_identifier,
                                         Identifier new_identifier) const = 0;
  // True when a record names the identifier as its new one: the file was moved already.
  virtual RepoFuture<bool> is_migrated(Identifier identifier) const = 0;
  virtual RepoFuture<void> clear() const = 0;
};

class AliasAccessRepo {
 public:
  virtual ~AliasAccessRepo() = default;
  // Provided: set_accessed_alias with the current time in UTC.
  RepoFuture<void> accessed_alias(Alias alias) const;
  virtual RepoFuture<void> set_accessed_alias(Alias alias, DateTime accessed) const = 0;
  virtual RepoFuture<std::optional<DateTime>> alias_accessed_at(Alias alias) const = 0;
  // The aliases whose last access lies before the timestamp.
  virtual RepoFuture<RepoStream<Alias>> older_aliases(DateTime timestamp) const = 0;
  virtual RepoFuture<void> remove_alias_access(Alias alias) const = 0;
};

class VariantAccessRepo {
 public:
  virtual ~VariantAccessRepo() = default;
  // Provided: set_accessed_variant with the current time in UTC.
  RepoFuture<void> accessed_variant(Hash hash, VariantPath variant) const;
  virtual RepoFuture<void> set_accessed_variant(Hash hash, VariantPath variant,
                                                DateTime accessed) const = 0;
  virtual RepoFuture<std::optional<DateTime>> variant_accessed_at(Hash hash,
                                                                  VariantPath variant) const = 0;
  // The variants whose last access lies before the timestamp.
  virtual RepoFuture<RepoStream<std::pair<Hash, VariantPath>>> older_variants(
      DateTime timestamp) const = 0;
  virtual RepoFuture<void> remove_variant_access(Hash hash, VariantPath variant) const = 0;
};

// Media fetched from a URL and served under an alias. The URL is given as its text, as the
// caller parsed and normalised it.
class ProxyRepo {
 public:
  virtual ~ProxyRepo() = default;
  virtual RepoFuture<void> relate_url(std::string url, Alias alias) const = 0;
  virtual RepoFuture<std::optional<Alias>> related(std::string url) const = 0;
  virtual RepoFuture<void> remove_relation(Alias alias) const = 0;
};

// What serving a variant reads first: the hash the alias points to and, where the repository
// reads them in the same step, the variant's identifier under that hash and that file's
// details. A part not read is left to the operation that reads it alone.
struct VariantRecord {
  std::optional<Hash> hash;
  // Whether `identifier` holds what variant_identifier would give.
  bool variant_read = false;
  std::optional<Identifier> identifier;
  // The identifier's details when they were read with it and are recorded.
  std::optional<Details> details;
};

class FullRepo : public UploadRepo,
                 public SettingsRepo,
                 public DetailsRepo,
                 public AliasRepo,
                 public QueueRepo,
                 public HashRepo,
                 public StoreMigrationRepo,
                 public AliasAccessRepo,
                 public VariantAccessRepo,
                 public ProxyRepo {
 public:
  // Proves that the repository accepts a write.
  virtual RepoFuture<void> health_check() const = 0;
  // Makes every write acknowledged so far durable; a clean stop calls it last. A repository
  // whose commits are durable by themselves has nothing to do.
  virtual RepoFuture<void> flush() const;
  // The hash of the alias and, where one read gives them with it, the variant's identifier
  // and details (see VariantRecord); by default the hash alone.
  virtual RepoFuture<VariantRecord> variant_record(Alias alias, VariantPath variant) const;
  // Provided: the identifier of the original file of the hash the alias points to.
  RepoFuture<std::optional<Identifier>> identifier_from_alias(Alias alias) const;
  // Provided: all aliases of the hash the alias points to.
  RepoFuture<std::vector<Alias>> aliases_from_alias(Alias alias) const;
  // The implementation's name and state, for logs.
  virtual std::string log_form() const = 0;
};

// The one shared handle of the repository.
using ArcRepo = std::shared_ptr<const FullRepo>;

// Every stored hash, newest first, read lazily in pages of kHashesPageSize. A failing page
// request is the last item. When the hash that starts the next page is removed before that
// page is asked for, the walk starts again at the newest hash.
RepoStream<Hash> hashes(ArcRepo repo);

}  // namespace vex::repo
