// glisk tree layer internals: the shared context of a database, the tree record, the
// prefix-watch registry, views and the structural steps (descent, split, root hoist,
// merge) the point operations, iterators and transactions are built on.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "cache/flusher.h"
#include "cache/page_cache.h"
#include "core/oneshot.h"
#include "glisk/db.h"

namespace glisk {

namespace detail {

inline constexpr PageId REMOVED_ROOT = UINT64_MAX;
inline constexpr std::size_t PASS_LIMIT = 1'000'000;
inline constexpr std::string_view TREE_TARGET = "glisk::tree";

// True while this thread runs a transaction (holds the gate exclusively).
bool& in_transaction();

// What every tree of one database shares: the configuration, the periodic flusher and
// the page cache. The flusher goes before the page cache.
struct ContextInner {
  RunningConfig config;
  std::shared_ptr<PageCache> pc;
  std::mutex flusher_mu;
  std::unique_ptr<Flusher> flusher;

  ContextInner(RunningConfig c, std::shared_ptr<PageCache> p) : config(std::move(c)), pc(std::move(p)) {}
  ~ContextInner() {
    std::lock_guard lock(flusher_mu);
    flusher.reset();
  }
};
using Context = std::shared_ptr<ContextInner>;

// ---- prefix watches ----

// One watcher's queue of notification slots (bounded). Closing it fails blocked and
// later senders and ends the watch once the slots already queued are taken.
struct WatchQueue {
  static constexpr std::size_t CAPACITY = 1024;
  std::mutex mu;
  std::condition_variable room;
  std::deque<OneShot<Event>> slots;
  std::function<void()> waker;  // the watching task's, when it waits
  bool closed = false;

  // Queues a slot, waiting while the queue is full; false when closed.
  bool send(OneShot<Event> slot);
  void close();
};

struct SenderTable {
  std::mutex mu;
  std::map<std::uint64_t, std::shared_ptr<WatchQueue>> watchers;
};

// A writer's reserved slots: filled with the event after its write was made, released
// empty otherwise (destruction).
class ReservedBroadcast {
 public:
  void complete(const Event& event) &&;
  std::vector<std::pair<std::shared_ptr<WatchQueue>, OneShotFiller<Event>>> slots;
};

class Subscribers {
 public:
  ~Subscribers();
  // Registers a watcher of `prefix`.
  std::pair<std::uint64_t, std::shared_ptr<WatchQueue>> subscribe(std::span<const std::uint8_t> prefix);
  // Removes the watcher; the prefix goes with its last watcher.
  void unsubscribe(const std::string& prefix, std::uint64_t id);
  // Slots for every watcher of a prefix of `key`; none when nobody watches.
  std::optional<ReservedBroadcast> reserve(std::span<const std::uint8_t> key);
  std::size_t prefix_count() const;

 private:
  std::atomic<bool> ever_used_{false};
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<SenderTable>, std::less<>> watched_;
};

struct SubscriberState {
  std::weak_ptr<TreeRecord> tree;
  std::string prefix;
  std::uint64_t id = 0;
  std::shared_ptr<WatchQueue> queue;
  std::optional<OneShot<Event>> pending;
};

// ---- trees ----

struct View {
  PageId pid = 0;
  NodeView nv;
  const Node& node() const { return nv.node(); }
  PageView page() const { return nv.view; }
};

struct TreeRecord : std::enable_shared_from_this<TreeRecord> {
  IVec name;
  Context ctx;
  Subscribers subscribers;
  std::atomic<PageId> root;

  TreeRecord(IVec n, Context c, PageId r) : name(std::move(n)), ctx(std::move(c)), root(r) {}
  ~TreeRecord();
  PageCache& pc() const { return *ctx->pc; }
  // Damage of the tree a read meets, named by the log file and the offset `at` of the node.
  Error damaged(std::optional<LogOffset> at, const std::string& expected) const;

  // One attempt of a write (`value` absent: delete): the previous value, or none on a conflict.
  struct Attempt {
    bool conflict = false;
    std::optional<IVec> previous;
  };
  Result<Attempt> insert_inner(std::span<const std::uint8_t> key, std::optional<IVec> value, const Guard& g);
  // The same attempt on the leaf `v` that a descent for the key reached.
  Result<Attempt> insert_at(const View& v, std::span<const std::uint8_t> key, std::optional<IVec> value,
                            const Guard& g);
  // `leaf`, when given, receives the leaf the descent reached.
  Result<std::optional<IVec>> get_inner(std::span<const std::uint8_t> key, const Guard& g, View* leaf = nullptr);
  // A write retried until it does not conflict.
  Result<std::optional<IVec>> write(std::span<const std::uint8_t> key, std::optional<IVec> value, const Guard& g);
  // A write to the key whose leaf a read under a guard held since then reached: made on that
  // leaf while its record is still the one read (the guard keeps the record from being
  // reclaimed, so an unchanged slot means an unchanged leaf), otherwise as `write`.
  Result<std::optional<IVec>> write_at(const View& leaf, std::span<const std::uint8_t> key,
                                       std::optional<IVec> value, const Guard& g);

  Result<View> view_for_key(std::span<const std::uint8_t> key, const Guard& g);
  Result<std::optional<View>> view_for_pid(PageId pid, const Guard& g);
  Result<void> split_node(const View& v, const std::optional<View>& parent, PageId root_pid, const Guard& g);
  // Links the separator `at` of the child `to` into `parent` (not merging); false, with
  // nothing written, when the parent has that separator already.
  Result<bool> link_separator(const View& parent, IVec at, PageId to, const Guard& g);
  Result<bool> root_hoist(PageId from, PageId to, IVec at, const Guard& g);
  Result<void> merge_node(const View& parent, PageId child, const Guard& g);

  std::string debug() const;
  // Problems of the structure (empty when sound); for tests and diagnostics.
  std::vector<std::string> check() const;
};

Tree make_tree(std::shared_ptr<TreeRecord> r);

// Finds or creates the tree's root in META (racing creators agree on one).
Result<std::shared_ptr<TreeRecord>> open_or_create_tree(const Context& ctx, IVec name, const Guard& g);

struct DbState {
  Context ctx;
  mutable std::shared_mutex mu;
  std::map<IVec, Tree> tenants;
  Tree default_tree;
};

// What an attempt knows of one key: what it read (the value, and the leaf its descent
// reached, valid while the attempt's guard is held) and what it wrote. One entry per key
// serves the attempt's reads, its writes and the commit's look-up of both.
struct TxEntry {
  bool read = false;
  std::optional<IVec> value;
  View leaf;  // none (no page) when the read was not a descent
  std::optional<std::optional<IVec>> write;
};

// Transaction handle of one tree for one attempt.
struct TxHandle {
  Tree tree;
  // In key order, the order the commit applies the writes in.
  std::map<IVec, TxEntry> keys;
};

}  // namespace detail

// Problems found by a walk over the whole tree; empty when it is sound.
std::vector<std::string> check_tree(const Tree& t);

}  // namespace glisk
