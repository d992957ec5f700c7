// The embedded engine as the repository sees it: databases, trees, iterators, prefix
// watches and transactions over byte strings (std::string holds the bytes).
//
// This header includes nothing of the engine nor of the service: the engine's internal
// headers share names with the service's own ("core/error.h", "core/result.h"), so only
// kv.cpp, compiled apart, sees the engine. Engine errors arrive as KvError values; a state
// the engine cannot reach is thrown (std::runtime_error) and is the caller's to catch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vex::repo::kv {

// An engine error: its display text and its debug form.
struct KvError {
  std::string display;
  std::string debug;
};

// A value or an engine error.
template <class T>
class KvResult {
 public:
  KvResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}      // NOLINT
  KvResult(KvError e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const KvError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, KvError> v_;
};

using Unit = std::monostate;
using Pair = std::pair<std::string, std::string>;

struct KvBound {
  enum class Kind { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  std::string key;
  static KvBound included(std::string k) { return {Kind::Included, std::move(k)}; }
  static KvBound excluded(std::string k) { return {Kind::Excluded, std::move(k)}; }
  static KvBound unbounded() { return {}; }
};

// Ordered walk over a range; a failed step is an error item and the next step retries
// from the same position.
class KvIter {
 public:
  struct Impl;
  explicit KvIter(std::unique_ptr<Impl> impl);
  KvIter(KvIter&&) noexcept;
  KvIter& operator=(KvIter&&) noexcept;
  ~KvIter();
  std::optional<KvResult<Pair>> next();
  std::optional<KvResult<Pair>> next_back();

 private:
  std::unique_ptr<Impl> impl_;
};

// A registered prefix watch; releasing it removes the watcher.
class KvWatch {
 public:
  struct Event {
    bool insert = true;  // false: the key was removed
    std::string key;
    std::string value;
  };
  struct Poll {
    bool ready = false;           // false: pending, the waker will be called
    std::optional<Event> event;   // ready without an event: the watch has ended
  };
  struct Impl;
  explicit KvWatch(std::unique_ptr<Impl> impl);
  KvWatch(KvWatch&&) noexcept;
  KvWatch& operator=(KvWatch&&) noexcept;
  ~KvWatch();
  // Non-blocking; when pending, `waker` is called (from any thread) once it may be ready.
  Poll poll(std::function<void()> waker);

 private:
  std::unique_ptr<Impl> impl_;
};

// A shared handle on one named tree.
class KvTree {
 public:
  struct Impl;
  KvTree() = default;
  explicit KvTree(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  KvResult<std::optional<std::string>> get(const std::string& key) const;
  // get() that never waits (for an event-loop thread): none when the read would have to wait
  // for the disk or for a transaction; get() on a blocking thread answers it then.
  std::optional<KvResult<std::optional<std::string>>> try_get(const std::string& key) const;
  // The previous value.
  KvResult<std::optional<std::string>> insert(const std::string& key, const std::string& value) const;
  KvResult<std::optional<std::string>> remove(const std::string& key) const;
  // true when swapped; false when the current value was not `expected` (none: absent).
  KvResult<bool> compare_and_swap(const std::string& key, const std::optional<std::string>& expected,
                                  const std::optional<std::string>& proposed) const;
  KvResult<std::uint64_t> len() const;
  KvResult<bool> is_empty() const;
  KvResult<Unit> clear() const;
  KvResult<std::uint64_t> flush() const;

  KvIter range(KvBound start, KvBound end) const;
  KvIter scan_prefix(const std::string& prefix) const;
  KvWatch watch_prefix(const std::string& prefix) const;

  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// One tree inside one attempt of a transaction.
class KvTxTree {
 public:
  struct Impl;
  explicit KvTxTree(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  KvResult<std::optional<std::string>> get(const std::string& key);
  KvResult<std::optional<std::string>> insert(const std::string& key, const std::string& value);
  KvResult<std::optional<std::string>> remove(const std::string& key);

 private:
  std::shared_ptr<Impl> impl_;
};

// Runs `body` over the trees (one database) until it commits, and applies its writes
// together. `body` may run more than once; it returns an error to abandon the transaction
// (nothing is written then). Inside it, only the KvTxTree handles may be used.
std::optional<KvError> transaction(const std::vector<KvTree>& trees,
                                   const std::function<std::optional<KvError>(std::vector<KvTxTree>&)>& body);

// An open database.
class KvDb {
 public:
  struct Impl;
  explicit KvDb(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Opens (creating when missing) the database in `dir` with that cache capacity.
  static KvResult<KvDb> open(const std::filesystem::path& dir, std::uint64_t cache_capacity);

  KvResult<KvTree> open_tree(const std::string& name) const;
  KvResult<std::uint64_t> flush() const;
  // The engine's log positions: how far written, how far durable.
  struct DurablePoint {
    std::int64_t written = 0;
    std::int64_t durable = 0;
  };
  DurablePoint durable_point() const;
  // Every tree name, in ascending byte order.
  std::vector<std::string> tree_names() const;
  // Copies every tree of this database into `target` (which must hold none of its keys);
  // throws std::runtime_error when the copy is abandoned.
  void export_into(const KvDb& target) const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vex::repo::kv
