/*
 * Keeps a whole repository in memory behind one mutex, for tests that need uploads, settings,
 * aliases, hashes, queues and access times without a database. A repository method first passes
 * through enter, which counts the call and may hand back an error the test has planted, and then
 * takes the mutex and works on plain containers. As enter locks the same mutex itself, it has to
 * run before the method takes its own lock. Waiting for an upload or a job is done by polling:
 * look under the lock, release it, sleep, look again. Hash pages are cut from a newest-first list
 * that is sorted afresh for each request, and the older-than queries return streams over a
 * snapshot.
 */
#include "support/mem_repo.h"

#include <algorithm>
#include <tuple>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vex::testing {

namespace {

using repo::Created;
using repo::Identifier;
using repo::RepoFuture;
using repo::RepoStream;
using repo::VariantPath;

// A stream over items gathered when the stream was made.
template <class T>
class VecStream final : public rivlet::Stream<Result<T, RepoError>> {
 public:
  explicit VecStream(std::vector<T> items) : items_(std::move(items)) {}
  // Single pass: each item is moved out as it is handed over, and once the list is used up every
  // further call gives nullopt. It never suspends, and it never yields an error, since a failure
  // is reported before the stream exists.
  boost::asio::awaitable<std::optional<Result<T, RepoError>>> next() override {
    if (pos_ >= items_.size()) co_return std::nullopt;
    co_return std::optional<Result<T, RepoError>>(Result<T, RepoError>(std::move(items_[pos_++])));
  }

 private:
  std::vector<T> items_;
  std::size_t pos_ = 0;
};

// Position in creation order: instant first, then the stored bytes of the hash.
auto order_key(const DateTime& t, const Hash& h) {
  // Tuples compare field by field, so the nanoseconds matter only within the same second and the
  // hash only for the same instant. With the hash as last field, two hashes created at one instant
  // still have a fixed order, which paging needs to neither repeat nor skip one.
  return std::make_tuple(t.unix_seconds(), t.nanosecond(), h.to_bytes());
}
auto order_key(const OrderedHash& o) { return order_key(o.timestamp, o.hash); }

// Compares instants only, strictly: equal times are not before each other, whatever hash or alias
// they belong to.
bool before(const DateTime& a, const DateTime& b) {
  return std::make_pair(a.unix_seconds(), a.nanosecond()) <
         std::make_pair(b.unix_seconds(), b.nanosecond());
}

// The timer runs on the executor of the awaiting coroutine, so the thread stays free for other
// coroutines meanwhile, among them the one that will complete the upload or push the job being
// waited for.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

// ---- test controls

void MemRepo::fail(std::string_view op, RepoError error) {
  // `op` is the text a method passes to enter, such as "create_upload". The error stays in force
  // for each later call until clear_failure; planting another one for the same op replaces it.
  std::lock_guard lock(mu_);
  failures_.insert_or_assign(std::string(op), std::move(error));
}

void MemRepo::clear_failure(std::string_view op) {
  std::lock_guard lock(mu_);
  // Looks up by string_view and erases by iterator, because erasing by a key of another type is
  // only in the standard containers from C++23. Clearing an op that has no failure does nothing.
  if (auto it = failures_.find(op); it != failures_.end()) failures_.erase(it);
}

std::size_t MemRepo::calls(std::string_view op) const {
  // An op that was never called has no entry and counts as 0. Calls that ended in a planted
  // failure are included.
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

void MemRepo::reset_calls() {
  // Forgets the counts only; planted failures stay.
  std::lock_guard lock(mu_);
  calls_.clear();
}

void MemRepo::set_poll_interval(std::chrono::milliseconds interval) {
  // A wait or pop already under way reads the interval again in each round, so the new value
  // applies after its current sleep.
  std::lock_guard lock(mu_);
  poll_interval_ = interval;
}

// The gate of the repository methods. It must be called without mu_ held, as it takes the lock for
// its own short step.
Result<void, RepoError> MemRepo::enter(std::string_view op) const {
  std::lock_guard lock(mu_);
  auto c = calls_.find(op);
  if (c == calls_.end()) c = calls_.emplace(std::string(op), 0).first;
  // Counted before the failure check, so a test can see that a failing operation was attempted,
  // and how often it was retried.
  ++c->second;
  // The error is copied out and stays planted, so a retry fails in the same way.
  if (auto f = failures_.find(op); f != failures_.end()) return Err(f->second);
  return {};
}

// ---- UploadRepo

RepoFuture<UploadId> MemRepo::create_upload() const {
  VEX_CO_TRY(enter("create_upload"));
  UploadId id = UploadId::generate();
  std::lock_guard lock(mu_);
  // An entry without a result means the upload is pending; a missing entry means claimed or never
  // created.
  uploads_.emplace(id.to_string(), std::nullopt);
  co_return id;
}

// Polls until complete_upload has stored a result. The result is copied and the entry stays, so
// waiting again gives the same answer until claim removes it. A planted failure is looked at on
// entry only, not between rounds.
RepoFuture<UploadResult> MemRepo::wait(UploadId upload_id) const {
  VEX_CO_TRY(enter("wait"));
  const std::string key = upload_id.to_string();
  for (;;) {
    std::chrono::milliseconds interval;
    {
      // The lock ends with this block, before the sleep. Held across the suspension it would keep
      // complete_upload out, and the result waited for could never arrive.
      std::lock_guard lock(mu_);
      auto it = uploads_.find(key);
      // Also the answer for a waiter whose upload is claimed while it sleeps, and for an id that
      // was never created.
      if (it == uploads_.end()) co_return Err(RepoError(RepoError::AlreadyClaimed{}));
      if (it->second) co_return *it->second;
      interval = poll_interval_;
    }
    co_await sleep_for(interval);
  }
}

RepoFuture<void> MemRepo::claim(UploadId upload_id) const {
  VEX_CO_TRY(enter("claim"));
  std::lock_guard lock(mu_);
  // Claiming an unknown or already claimed upload is no error; the erase then finds nothing.
  uploads_.erase(upload_id.to_string());
  co_return Result<void, RepoError>();
}

RepoFuture<void> MemRepo::complete_upload(UploadId upload_id, UploadResult upload_result) const {
  VEX_CO_TRY(enter("complete_upload"));
  std::lock_guard lock(mu_);
  // A claimed upload stays gone.
  if (auto it = uploads_.find(upload_id.to_string()); it != uploads_.end()) {
    // Completing the same upload again replaces the earlier result.
    it->second = std::move(upload_result);
  }
  co_return Result<void, RepoError>();
}

// ---- SettingsRepo

RepoFuture<void> MemRepo::set(std::string key, repo::SettingValue value) const {
  VEX_CO_TRY(enter("set"));
  std::lock_guard lock(mu_);
  settings_.insert_or_assign(std::move(key), std::move(value));
  co_return Result<void, RepoError>();
}

RepoFuture<std::optional<repo::SettingValue>> MemRepo::get(std::string key) const {
  VEX_CO_TRY(enter("get"));
  std::lock_guard lock(mu_);
  auto it = settings_.find(key);
  // A missing key is an empty optional, not an error; the lookups of details, aliases, hashes and
  // access times below answer in the same way.
  if (it == settings_.end()) co_return std::optional<repo::SettingValue>();
  co_return std::optional<repo::SettingValue>(it->second);
}

RepoFuture<void> MemRepo::remove(std::string key) const {
  VEX_CO_TRY(enter("remove"));
  std::lock_guard lock(mu_);
  settings_.erase(key);
  co_return Result<void, RepoError>();
}

// ---- DetailsRepo

RepoFuture<void> MemRepo::relate_details(Identifier identifier, Details details) const {
  VEX_CO_TRY(enter("relate_details"));
  std::lock_guard lock(mu_);
  // One set of details per identifier: relating again replaces the old one.
  details_.insert_or_assign(std::move(identifier), std::move(details));
  co_return Result<void, RepoError>();
}

RepoFuture<std::optional<Details>> MemRepo::details(Identifier identifier) const {
  VEX_CO_TRY(enter("details"));
  std::lock_guard lock(mu_);
  auto it = details_.find(identifier);
  if (it == details_.end()) co_return std::optional<Details>();
  co_return std::optional<Details>(it->second);
}

RepoFuture<void> MemRepo::cleanup_details(Identifier identifier) const {
  VEX_CO_TRY(enter("cleanup_details"));
  std::lock_guard lock(mu_);
  details_.erase(identifier);
  co_return Result<void, RepoError>();
}

// ---- AliasRepo

RepoFuture<Created<repo::AliasAlreadyExists>> MemRepo::create_alias(Alias alias,
                                                                    DeleteToken delete_token,
                                                                    Hash hash) const {
  VEX_CO_TRY(enter("create_alias"));
  std::lock_guard lock(mu_);
  // The text is taken before `alias` is moved into the record below.
  std::string key = alias.to_string();
  if (aliases_.contains(key)) {
    // A taken name is an expected outcome, so it travels inside Created and not as a RepoError.
    // The stored alias keeps its token and hash, and no sequence number is used up.
    co_return Created<repo::AliasAlreadyExists>(Err(repo::AliasAlreadyExists{}));
  }
  // The rising sequence number records the order of creation, which aliases_for_hash needs because
  // the container is keyed by the alias text.
  aliases_.emplace(std::move(key), AliasRecord{std::move(alias), std::move(delete_token),
                                               std::move(hash), ++seq_});
  co_return Created<repo::AliasAlreadyExists>();
}

RepoFuture<std::optional<DeleteToken>> MemRepo::delete_token(Alias alias) const {
  VEX_CO_TRY(enter("delete_token"));
  std::lock_guard lock(mu_);
  auto it = aliases_.find(alias.to_string());
  if (it == aliases_.end()) co_return std::optional<DeleteToken>();
  co_return std::optional<DeleteToken>(it->second.token);
}

RepoFuture<std::optional<Hash>> MemRepo::hash(Alias alias) const {
  VEX_CO_TRY(enter("hash"));
  std::lock_guard lock(mu_);
  auto it = aliases_.find(alias.to_string());
  if (it == aliases_.end()) co_return std::optional<Hash>();
  co_return std::optional<Hash>(it->second.hash);
}

// Scans the aliases and returns those of the hash, oldest first. An unknown hash gives an empty
// list.
RepoFuture<std::vector<Alias>> MemRepo::aliases_for_hash(Hash hash) const {
  VEX_CO_TRY(enter("aliases_for_hash"));
  std::lock_guard lock(mu_);
  // Pointers into aliases_ spare copying the records for the sort. They are good only while the
  // lock is held, so the aliases are copied out before it is released.
  std::vector<const AliasRecord*> found;
  for (const auto& [key, rec] : aliases_) {
    if (rec.hash == hash) found.push_back(&rec);
  }
  std::sort(found.begin(), found.end(),
            [](const AliasRecord* a, const AliasRecord* b) { return a->seq < b->seq; });
  std::vector<Alias> out;
  for (const AliasRecord* rec : found) out.push_back(rec->alias);
  co_return out;
}

RepoFuture<void> MemRepo::cleanup_alias(Alias alias) const {
  VEX_CO_TRY(enter("cleanup_alias"));
  std::lock_guard lock(mu_);
  // Removes the alias record alone. Its access time and its proxied URLs are kept in other
  // containers, with remove_alias_access and remove_relation to drop them.
  aliases_.erase(alias.to_string());
  co_return Result<void, RepoError>();
}

// ---- QueueRepo

RepoFuture<JobId> MemRepo::push(std::string queue_name, repo::JobPayload job) const {
  VEX_CO_TRY(enter("push"));
  JobId id = JobId::generate();
  std::lock_guard lock(mu_);
  // The queue comes into being with its first job. The empty worker marks the job as free for pop.
  queues_[std::move(queue_name)].push_back(
      JobRecord{id, std::move(job), std::nullopt, std::chrono::steady_clock::now()});
  co_return id;
}

// Hands out the oldest job that no worker holds, or polls until there is one. The job is marked
// and copied, not taken out: it stays in the queue until complete_job erases it, and later pops
// pass over it.
RepoFuture<std::pair<JobId, repo::JobPayload>> MemRepo::pop(std::string queue_name,
                                                            repo::WorkerId worker_id) const {
  VEX_CO_TRY(enter("pop"));
  for (;;) {
    std::chrono::milliseconds interval;
    {
      // Finding a free job and marking it happen under one lock, so two workers cannot get the
      // same job. The lock is gone before the sleep, or push could not add the job waited for.
      std::lock_guard lock(mu_);
      for (JobRecord& job : queues_[queue_name]) {
        if (!job.worker) {
          job.worker = worker_id;
          job.heartbeat = std::chrono::steady_clock::now();
          co_return std::make_pair(job.id, job.payload);
        }
      }
      interval = poll_interval_;
    }
    co_await sleep_for(interval);
  }
}

RepoFuture<void> MemRepo::heartbeat(std::string queue_name, repo::WorkerId worker_id,
                                    JobId job_id) const {
  VEX_CO_TRY(enter("heartbeat"));
  std::lock_guard lock(mu_);
  for (JobRecord& job : queues_[queue_name]) {
    // Only the worker that holds the job can renew it. A beat from another worker, or for a
    // finished job, changes nothing and still succeeds.
    if (job.id == job_id && job.worker == worker_id) job.heartbeat = std::chrono::steady_clock::now();
  }
  co_return Result<void, RepoError>();
}

RepoFuture<void> MemRepo::complete_job(std::string queue_name, repo::WorkerId,
                                       JobId job_id) const {
  VEX_CO_TRY(enter("complete_job"));
  std::lock_guard lock(mu_);
  // The job goes by its id alone, whichever worker reports it; a job already gone is no error.
  std::erase_if(queues_[queue_name], [&](const JobRecord& j) { return j.id == job_id; });
  co_return Result<void, RepoError>();
}

// ---- HashRepo

std::vector<OrderedHash> MemRepo::ordered_locked() const {
  std::vector<OrderedHash> out;
  out.reserve(hashes_.size());
  for (const auto& [key, entry] : hashes_) out.push_back(OrderedHash{entry.second.created, entry.first});
  std::sort(out.begin(), out.end(),
            [](const OrderedHash& a, const OrderedHash& b) { return order_key(a) > order_key(b); });
  return out;
}

RepoFuture<std::uint64_t> MemRepo::size() const {
  VEX_CO_TRY(enter("size"));
  std::lock_guard lock(mu_);
  co_return static_cast<std::uint64_t>(hashes_.size());
}

// Turns the date into a bound, the newest hash strictly older than it, and leaves the paging to
// hashes_ordered. With hashes made at 30, 20 and 10, the date 20 gives the one of 10 as bound.
RepoFuture<HashPage> MemRepo::hash_page_by_date(DateTime date, std::size_t limit) const {
  VEX_CO_TRY(enter("hash_page_by_date"));
  std::optional<OrderedHash> bound;
  {
    // Released before hashes_ordered is awaited, since that method locks mu_ again.
    std::lock_guard lock(mu_);
    for (const OrderedHash& o : ordered_locked()) {
      if (before(o.timestamp, date)) {
        bound = o;
        break;
      }
    }
  }
  // This passes through enter a second time: a call here also counts as "hashes_ordered", and a
  // failure planted for that op shows up here too.
  co_return co_await hashes_ordered(std::move(bound), limit);
}

RepoFuture<std::optional<OrderedHash>> MemRepo::bound(Hash hash) const {
  VEX_CO_TRY(enter("bound"));
  std::lock_guard lock(mu_);
  auto it = hashes_.find(hash.to_hex());
  if (it == hashes_.end()) co_return std::optional<OrderedHash>();
  co_return std::optional<OrderedHash>(OrderedHash{it->second.second.created, it->second.first});
}

// Cuts one page, starting at the bound itself. For A to E, newest first, and a limit of 2: bound C
// gives C and D, next E, prev A; bound D gives D and E, no next, prev B.
RepoFuture<HashPage> MemRepo::hashes_ordered(std::optional<OrderedHash> bound,
                                             std::size_t limit) const {
  VEX_CO_TRY(enter("hashes_ordered"));
  std::lock_guard lock(mu_);
  std::vector<OrderedHash> all = ordered_locked();
  std::size_t start = 0;
  if (bound) {
    // Compares positions and does not look for the hash, so a bound whose hash has since been
    // removed still works: the page starts at the next older one.
    auto key = order_key(*bound);
    while (start < all.size() && order_key(all[start]) > key) ++start;
  }
  HashPage page;
  page.limit = limit;
  std::size_t end = std::min(all.size(), start + limit);
  for (std::size_t i = start; i < end; ++i) page.hashes.push_back(all[i].hash);
  // `next` is the first hash after this page, which is the bound of the following one.
  if (end < all.size()) page.next = all[end].hash;
  // One limit back, or the newest hash when fewer than that come before: start 3 with limit 2
  // gives index 1, start 1 gives index 0.
  if (bound && start > 0) page.prev = all[start > limit ? start - limit : 0].hash;
  co_return page;
}

RepoFuture<Created<repo::HashAlreadyExists>> MemRepo::create_hash_with_timestamp(
    Hash hash, Identifier identifier, DateTime timestamp) const {
  VEX_CO_TRY(enter("create_hash_with_timestamp"));
  std::lock_guard lock(mu_);
  std::string key = hash.to_hex();
  // An existing hash keeps its identifier, timestamp and motion file.
  if (hashes_.contains(key)) co_return Created<repo::HashAlreadyExists>(Err(repo::HashAlreadyExists{}));
  hashes_.emplace(std::move(key),
                  std::make_pair(std::move(hash), HashRecord{std::move(identifier), timestamp, {}}));
  co_return Created<repo::HashAlreadyExists>();
}

RepoFuture<void> MemRepo::update_identifier(Hash hash, Identifier identifier) const {
  VEX_CO_TRY(enter("update_identifier"));
  std::lock_guard lock(mu_);
  // An unknown hash is passed over without an error, and no record is made for it.
  if (auto it = hashes_.find(hash.to_hex()); it != hashes_.end()) {
    it->second.second.identifier = std::move(identifier);
  }
  co_return Result<void, RepoError>();
}

RepoFuture<std::optional<Identifier>> MemRepo::identifier(Hash hash) const {
  VEX_CO_TRY(enter("identifier"));
  std::lock_guard lock(mu_);
  auto it = hashes_.find(hash.to_hex());
  if (it == hashes_.end()) co_return std::optional<Identifier>();
  co_return std::optional<Identifier>(it->second.second.identifier);
}

RepoFuture<Created<repo::VariantAlreadyExists>> MemRepo::relate_variant_identifier(
    Hash hash, VariantPath variant, Identifier identifier) const {
  VEX_CO_TRY(enter("relate_variant_identifier"));
  std::lock_guard lock(mu_);
  // emplace never overwrites: a variant that is already related keeps its first identifier, and
  // the caller is told so. The hash itself need not have a record in hashes_.
  auto [pos, inserted] = variants_[hash.to_hex()].emplace(std::move(variant), std::move(identifier));
  if (!inserted) co_return Created<repo::VariantAlreadyExists>(Err(repo::VariantAlreadyExists{}));
  co_return Created<repo::VariantAlreadyExists>();
}

RepoFuture<std::optional<Identifier>> MemRepo::variant_identifier(Hash hash,
                                                                  VariantPath variant) const {
  VEX_CO_TRY(enter("variant_identifier"));
  std::lock_guard lock(mu_);
  auto it = variants_.find(hash.to_hex());
  if (it == variants_.end()) co_return std::optional<Identifier>();
  auto v = it->second.find(variant);
  if (v == it->second.end()) co_return std::optional<Identifier>();
  co_return std::optional<Identifier>(v->second);
}

RepoFuture<std::vector<std::pair<VariantPath, Identifier>>> MemRepo::variants(Hash hash) const {
  VEX_CO_TRY(enter("variants"));
  std::lock_guard lock(mu_);
  std::vector<std::pair<VariantPath, Identifier>> out;
  if (auto it = variants_.find(hash.to_hex()); it != variants_.end()) {
    for (const auto& v : it->second) out.push_back(v);
  }
  co_return out;
}

RepoFuture<void> MemRepo::remove_variant(Hash hash, VariantPath variant) const {
  VEX_CO_TRY(enter("remove_variant"));
  std::lock_guard lock(mu_);
  std::string key = hash.to_hex();
  if (auto it = variants_.find(key); it != variants_.end()) it->second.erase(variant);
  // The access time goes together with the variant, so older_variants does not list a variant that
  // was removed.
  variant_access_.erase(std::make_pair(key, variant));
  co_return Result<void, RepoError>();
}

RepoFuture<void> MemRepo::relate_motion_identifier(Hash hash, Identifier identifier) const {
  VEX_CO_TRY(enter("relate_motion_identifier"));
  std::lock_guard lock(mu_);
  if (auto it = hashes_.find(hash.to_hex()); it != hashes_.end()) {
    it->second.second.motion = std::move(identifier);
  }
  co_return Result<void, RepoError>();
}

RepoFuture<std::optional<Identifier>> MemRepo::motion_identifier(Hash hash) const {
  VEX_CO_TRY(enter("motion_identifier"));
  std::lock_guard lock(mu_);
  auto it = hashes_.find(hash.to_hex());
  if (it == hashes_.end()) co_return std::optional<Identifier>();
  // Empty both for an unknown hash and for a known one without a motion file.
  co_return it->second.second.motion;
}

RepoFuture<void> MemRepo::cleanup_hash(Hash hash) const {
  VEX_CO_TRY(enter("cleanup_hash"));
  std::lock_guard lock(mu_);
  // As both repositories do (a foreign key, a check under the engine's lock): a hash that an
  // alias names is not removed.
  for (const auto& [name, rec] : aliases_)
    if (rec.hash == hash) co_return Err(RepoError(RepoError::Canceled{}));
  std::string key = hash.to_hex();
  hashes_.erase(key);
  variants_.erase(key);
  // The access keys are pairs of hash text and variant, so the entries of one hash are found by
  // comparing the first half.
  std::erase_if(variant_access_, [&](const auto& e) { return e.first.first == key; });
  co_return Result<void, RepoError>();
}

// Drops an alias, if one is given, and then the hash if nothing names it any more, returning the
// identifiers that were released. It all happens under one lock, so no new alias can slip in
// between the check and the removal.
RepoFuture<repo::UnnamedHashCleanup> MemRepo::cleanup_unnamed_hash(std::optional<Alias> alias, Hash hash,
                                                                   Identifier identifier) const {
  VEX_CO_TRY(enter("cleanup_unnamed_hash"));
  std::lock_guard lock(mu_);
  repo::UnnamedHashCleanup out;
  // Erased before the check below, so that only the other aliases count. It stays erased even when
  // the hash is then kept.
  if (alias) aliases_.erase(alias->to_string());
  for (const auto& [name, rec] : aliases_)
    if (rec.hash == hash) out.named = true;
  std::string key = hash.to_hex();
  auto it = hashes_.find(key);
  // The hash is kept when an alias still names it, when it is unknown, or when it now points to
  // another identifier than the caller expects, as after update_identifier. `removed` is then
  // empty.
  if (out.named || it == hashes_.end() || it->second.second.identifier != identifier) co_return out;
  // The identifiers are gathered before the records that hold them are erased: first the variants,
  // then the main file, then the motion file if there is one.
  for (const auto& [variant, id] : variants_[key]) out.removed.push_back(id);
  out.removed.push_back(it->second.second.identifier);
  if (it->second.second.motion) out.removed.push_back(*it->second.second.motion);
  hashes_.erase(it);
  variants_.erase(key);
  std::erase_if(variant_access_, [&](const auto& e) { return e.first.first == key; });
  co_return out;
}

// Looks for the identifier as main file, motion file or variant of some hash. An absent motion
// file matches nothing, as an empty optional never equals a value.
RepoFuture<bool> MemRepo::identifier_named(Identifier identifier) const {
  VEX_CO_TRY(enter("identifier_named"));
  std::lock_guard lock(mu_);
  for (const auto& [key, rec] : hashes_)
    if (rec.second.identifier == identifier || rec.second.motion == identifier) co_return true;
  for (const auto& [key, list] : variants_)
    for (const auto& [variant, id] : list)
      if (id == identifier) co_return true;
  co_return false;
}

// ---- StoreMigrationRepo

RepoFuture<bool> MemRepo::is_continuing_migration() const {
  VEX_CO_TRY(enter("is_continuing_migration"));
  std::lock_guard lock(mu_);
  // The records themselves are the sign of a migration under way; clear ends it by removing them.
  co_return !migrated_.empty();
}

RepoFuture<void> MemRepo::mark_migrated(Identifier old_identifier, Identifier new_identifier) const {
  VEX_CO_TRY(enter("mark_migrated"));
  std::lock_guard lock(mu_);
  // Keyed by the old identifier, so marking the same file again replaces its new one.
  migrated_.insert_or_assign(std::move(old_identifier), std::move(new_identifier));
  co_return Result<void, RepoError>();
}

// After mark_migrated(a, b) with two different identifiers, b counts as migrated and a does not.
// The container is keyed by the old one, hence the scan.
RepoFuture<bool> MemRepo::is_migrated(Identifier identifier) const {
  VEX_CO_TRY(enter("is_migrated"));
  std::lock_guard lock(mu_);
  // A file is migrated once a record names it as the new identifier.
  for (const auto& [old_id, new_id] : migrated_) {
    if (new_id == identifier) co_return true;
  }
  co_return false;
}

RepoFuture<void> MemRepo::clear() const {
  VEX_CO_TRY(enter("clear"));
  std::lock_guard lock(mu_);
  migrated_.clear();
  co_return Result<void, RepoError>();
}

// ---- AliasAccessRepo

RepoFuture<void> MemRepo::set_accessed_alias(Alias alias, DateTime accessed) const {
  VEX_CO_TRY(enter("set_accessed_alias"));
  std::lock_guard lock(mu_);
  std::string key = alias.to_string();
  // The latest call wins, even with an earlier time. The alias is stored beside its text key so
  // that older_aliases can return it as an Alias.
  alias_access_.insert_or_assign(std::move(key), std::make_pair(std::move(alias), accessed));
  co_return Result<void, RepoError>();
}

RepoFuture<std::optional<DateTime>> MemRepo::alias_accessed_at(Alias alias) const {
  VEX_CO_TRY(enter("alias_accessed_at"));
  std::lock_guard lock(mu_);
  auto it = alias_access_.find(alias.to_string());
  if (it == alias_access_.end()) co_return std::optional<DateTime>();
  co_return std::optional<DateTime>(it->second.second);
}

// Streams the aliases last accessed strictly before `timestamp`, least recent first. The list is
// fixed when the stream is made, so the reader may remove access records while going through it.
RepoFuture<RepoStream<Alias>> MemRepo::older_aliases(DateTime timestamp) const {
  VEX_CO_TRY(enter("older_aliases"));
  std::vector<std::pair<DateTime, Alias>> found;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, entry] : alias_access_) {
      if (before(entry.second, timestamp)) found.emplace_back(entry.second, entry.first);
    }
  }
  // Works on copies, so the lock is no longer needed here.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return before(a.first, b.first); });
  std::vector<Alias> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  co_return RepoStream<Alias>(std::make_unique<VecStream<Alias>>(std::move(out)));
}

RepoFuture<void> MemRepo::remove_alias_access(Alias alias) const {
  VEX_CO_TRY(enter("remove_alias_access"));
  std::lock_guard lock(mu_);
  alias_access_.erase(alias.to_string());
  co_return Result<void, RepoError>();
}

// ---- VariantAccessRepo

RepoFuture<void> MemRepo::set_accessed_variant(Hash hash, VariantPath variant,
                                               DateTime accessed) const {
  VEX_CO_TRY(enter("set_accessed_variant"));
  std::lock_guard lock(mu_);
  // Built in its own statement because it reads `hash`, which the next one moves away.
  auto key = std::make_pair(hash.to_hex(), std::move(variant));
  variant_access_.insert_or_assign(std::move(key), std::make_pair(std::move(hash), accessed));
  co_return Result<void, RepoError>();
}

RepoFuture<std::optional<DateTime>> MemRepo::variant_accessed_at(Hash hash,
                                                                 VariantPath variant) const {
  VEX_CO_TRY(enter("variant_accessed_at"));
  std::lock_guard lock(mu_);
  auto it = variant_access_.find(std::make_pair(hash.to_hex(), std::move(variant)));
  if (it == variant_access_.end()) co_return std::optional<DateTime>();
  co_return std::optional<DateTime>(it->second.second);
}

RepoFuture<RepoStream<std::pair<Hash, VariantPath>>> MemRepo::older_variants(
    DateTime timestamp) const {
  VEX_CO_TRY(enter("older_variants"));
  using Item = std::pair<Hash, VariantPath>;
  std::vector<std::pair<DateTime, Item>> found;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, entry] : variant_access_) {
      if (before(entry.second, timestamp)) {
        // The hash comes from the value and the variant from the key, whose other half is only the
        // hash's text.
        found.emplace_back(entry.second, Item(entry.first, key.second));
      }
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return before(a.first, b.first); });
  std::vector<Item> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  co_return RepoStream<Item>(std::make_unique<VecStream<Item>>(std::move(out)));
}

RepoFuture<void> MemRepo::remove_variant_access(Hash hash, VariantPath variant) const {
  VEX_CO_TRY(enter("remove_variant_access"));
  std::lock_guard lock(mu_);
  variant_access_.erase(std::make_pair(hash.to_hex(), std::move(variant)));
  co_return Result<void, RepoError>();
}

// ---- ProxyRepo

RepoFuture<void> MemRepo::relate_url(std::string url, Alias alias) const {
  VEX_CO_TRY(enter("relate_url"));
  std::lock_guard lock(mu_);
  // A URL leads to one alias, the last one related; an alias may have several URLs.
  proxies_.insert_or_assign(std::move(url), std::move(alias));
  co_return Result<void, RepoError>();
}

RepoFuture<std::optional<Alias>> MemRepo::related(std::string url) const {
  VEX_CO_TRY(enter("related"));
  std::lock_guard lock(mu_);
  auto it = proxies_.find(url);
  if (it == proxies_.end()) co_return std::optional<Alias>();
  co_return std::optional<Alias>(it->second);
}

RepoFuture<void> MemRepo::remove_relation(Alias alias) const {
  VEX_CO_TRY(enter("remove_relation"));
  std::lock_guard lock(mu_);
  const std::string text = alias.to_string();
  // Removes every URL of the alias, which takes a scan because the container is keyed by URL.
  std::erase_if(proxies_, [&](const auto& p) { return p.second.to_string() == text; });
  co_return Result<void, RepoError>();
}

// ---- FullRepo

RepoFuture<void> MemRepo::health_check() const {
  VEX_CO_TRY(enter("health_check"));
  std::lock_guard lock(mu_);
  // A real write, as the contract asks: the counter's previous value under "health-value".
  std::uint64_t value = health_counter_++;
  std::string bytes(8, '\0');
  // Writes the value as eight bytes, most significant first, filling from the end: 258 puts 2 in
  // the last byte, 1 in the one before it and 0 in the rest.
  for (int i = 7; i >= 0; --i, value >>= 8) bytes[i] = static_cast<char>(value & 0xff);
  settings_.insert_or_assign(repo::kHealthValueKey, Bytes::from_string(std::move(bytes)));
  co_return Result<void, RepoError>();
}

// There is nothing to write out for data held in memory; the call is still counted and can be made
// to fail.
RepoFuture<void> MemRepo::flush() const {
  VEX_CO_TRY(enter("flush"));
  co_return Result<void, RepoError>();
}

}  // namespace vex::testing
