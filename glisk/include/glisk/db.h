// glisk database and trees: what a user of the engine works with.
//
//   GLISK_TRY_ASSIGN(glisk::Db db, glisk::Config().path(dir).open(&glisk::Db::start));
//   GLISK_TRY_ASSIGN(glisk::Tree t, db.open_tree("users"));
//   GLISK_TRY(t.insert("k", "v"));
//   for (glisk::Iter it = t.scan_prefix("k"); auto item = it.next();) { ... }
//   auto r = glisk::transaction([&](glisk::TransactionalTree& a, glisk::TransactionalTree& b)
//                                   -> glisk::TxResult<int> { ...; return 1; }, t1, t2);
//
// Every operation returns the engine's `Result` (an `Error` on storage failure). A state
// a consistent database cannot reach (a broken tree, a loop limit, a failed import) is
// thrown as `InternalFailure`, never ends the process, and leaves the database usable.
// Trees are shared handles: copies share one tree; the last copy's release flushes the log.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/config.h"
#include "core/error.h"
#include "core/fatal.h"
#include "core/ivec.h"
#include "core/node.h"  // Bound
#include "core/result.h"

namespace glisk {

// `InternalFailure` (core/fatal.h): the engine met a state it cannot reach while its
// invariants hold. The operation is abandoned; callers may catch it.

// Any byte-string form a key or value may come in; the bytes are borrowed for the call.
class BytesView {
 public:
  BytesView() = default;
  BytesView(std::span<const std::uint8_t> s) : s_(s) {}                                   // NOLINT
  BytesView(const std::vector<std::uint8_t>& v) : s_(v.data(), v.size()) {}              // NOLINT
  BytesView(const IVec& v) : s_(v.as_ref()) {}                                           // NOLINT
  BytesView(std::string_view s) : s_(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()) {}  // NOLINT
  BytesView(const std::string& s) : BytesView(std::string_view(s)) {}                    // NOLINT
  BytesView(const char* s) : BytesView(std::string_view(s)) {}                           // NOLINT
  template <std::size_t N>
  BytesView(const std::array<std::uint8_t, N>& a) : s_(a.data(), N) {}                   // NOLINT

  std::span<const std::uint8_t> span() const { return s_; }
  const std::uint8_t* data() const { return s_.data(); }
  std::size_t size() const { return s_.size(); }
  IVec to_ivec() const { return IVec::from_slice(s_); }
  operator std::span<const std::uint8_t>() const { return s_; }  // NOLINT

 private:
  std::span<const std::uint8_t> s_;
};

// What a prefix watcher receives.
struct Event {
  enum class Kind { Insert, Remove };
  Kind kind = Kind::Insert;
  IVec key;
  IVec value;  // empty for Remove

  static Event insert(IVec k, IVec v) { return Event{Kind::Insert, std::move(k), std::move(v)}; }
  static Event remove(IVec k) { return Event{Kind::Remove, std::move(k), IVec()}; }
  bool is_insert() const { return kind == Kind::Insert; }
  bool is_remove() const { return kind == Kind::Remove; }
  bool operator==(const Event&) const = default;
  void fmt_debug(std::string& out) const;
};

// The outcome of a compare-and-swap whose expected value did not match.
struct CasMismatch {
  std::optional<IVec> current;
  std::optional<IVec> proposed;
  bool operator==(const CasMismatch&) const = default;
};

// A compare-and-swap: swapped, or the mismatch.
struct CasOutcome {
  std::optional<CasMismatch> mismatch;
  bool is_ok() const { return !mismatch.has_value(); }
  explicit operator bool() const { return is_ok(); }
};

namespace detail {
struct TreeRecord;
struct SubscriberState;
struct FlushState;
struct DbState;
struct TxHandle;
}  // namespace detail

// A registered prefix watch. Releasing it removes the watcher.
class Subscriber {
 public:
  // Ready with an event, ready with nothing (the watch has ended), or pending.
  struct Poll {
    bool ready = false;
    std::optional<Event> event;
  };

  Subscriber(Subscriber&&) noexcept;
  Subscriber& operator=(Subscriber&&) noexcept;
  Subscriber(const Subscriber&) = delete;
  ~Subscriber();

  // Non-blocking: when pending, `waker` is called once something may have changed
  // (it may be called from any thread, also more than once); poll again then.
  Poll poll(std::function<void()> waker);
  // Blocks until the next event; none when the watch has ended.
  std::optional<Event> next();
  // As `next`, giving up after `timeout` (then `ready` is false).
  Poll next_timeout(std::chrono::milliseconds timeout);

 private:
  friend class Tree;
  explicit Subscriber(std::unique_ptr<detail::SubscriberState> s);
  std::unique_ptr<detail::SubscriberState> s_;
};

// The asynchronous log flush of `Tree::flush_async`: nothing happens until the first
// poll or wait.
class FlushFuture {
 public:
  FlushFuture(FlushFuture&&) noexcept;
  FlushFuture& operator=(FlushFuture&&) noexcept;
  ~FlushFuture();

  // The flush's result once it is done; otherwise none, and `waker` is called when it is.
  std::optional<Result<std::uint64_t>> poll(std::function<void()> waker);
  Result<std::uint64_t> wait() &&;

 private:
  friend class Tree;
  explicit FlushFuture(std::shared_ptr<detail::FlushState> s);
  std::shared_ptr<detail::FlushState> s_;
};

class Tree;

// Ordered iteration over a range of a tree. Holds a tree handle and nothing else
// between steps: writers are never blocked by it, and it never revisits a passed key.
class Iter {
 public:
  using Item = Result<std::pair<IVec, IVec>>;

  Iter(Iter&&) noexcept;
  Iter& operator=(Iter&&) noexcept;
  ~Iter();

  // The next entry in ascending / descending key order, none when the walk is over.
  // A storage error is yielded as an item; the next step retries from the same bound.
  std::optional<Item> next();
  std::optional<Item> next_back();

  class Keys {
   public:
    std::optional<Result<IVec>> next();
    std::optional<Result<IVec>> next_back();

   private:
    friend class Iter;
    explicit Keys(Iter it);
    std::unique_ptr<Iter> it_;
  };
  Keys keys() &&;

 private:
  friend class Tree;
  struct State;
  explicit Iter(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// A shared handle on one named tree: an ordered map from byte keys to byte values.
class Tree {
 public:
  Tree() = default;  // an empty handle; using it is an error of the caller

  const IVec& name() const;

  Result<std::optional<IVec>> get(BytesView key) const;
  // get() for a thread that must not wait: none when the read would have to wait for the
  // disk or for a transaction holding the engine; get() elsewhere then answers it.
  std::optional<Result<std::optional<IVec>>> try_get(BytesView key) const;
  // The previous value.
  Result<std::optional<IVec>> insert(BytesView key, BytesView value) const;
  Result<std::optional<IVec>> remove(BytesView key) const;
  // Absent `expected`: the key must have no value. Absent `proposed`: delete the key.
  Result<CasOutcome> compare_and_swap(BytesView key, std::optional<BytesView> expected,
                                      std::optional<BytesView> proposed) const;
  // Applies `f` to the current value (retrying on races) and returns the new / old value.
  // `f` returning none deletes the key.
  using UpdateFn = std::function<std::optional<IVec>(const std::optional<IVec>&)>;
  Result<std::optional<IVec>> update_and_fetch(BytesView key, const UpdateFn& f) const;
  Result<std::optional<IVec>> fetch_and_update(BytesView key, const UpdateFn& f) const;
  Result<bool> contains_key(BytesView key) const;

  // Neighbours and ends.
  Result<std::optional<std::pair<IVec, IVec>>> get_lt(BytesView key) const;
  Result<std::optional<std::pair<IVec, IVec>>> get_gt(BytesView key) const;
  Result<std::optional<std::pair<IVec, IVec>>> first() const;
  Result<std::optional<std::pair<IVec, IVec>>> last() const;

  Iter iter() const;
  Iter range(Bound start, Bound end) const;
  Iter scan_prefix(BytesView prefix) const;
  // The number of entries; fails at the first storage error instead of counting it.
  Result<std::uint64_t> len() const;
  Result<bool> is_empty() const;
  Result<void> clear() const;

  // Makes every write so far durable; the number of log bytes that became durable.
  Result<std::uint64_t> flush() const;
  FlushFuture flush_async() const;

  // Watches every key that begins with `prefix` (empty: every key).
  Subscriber watch_prefix(BytesView prefix) const;

  // The whole tree, level by level (a diagnostic dump).
  void fmt_debug(std::string& out) const;

  bool operator==(const Tree& o) const { return r_ == o.r_; }
  explicit operator bool() const { return r_ != nullptr; }
  // The engine's own record of the tree.
  explicit Tree(std::shared_ptr<detail::TreeRecord> r) : r_(std::move(r)) {}
  const std::shared_ptr<detail::TreeRecord>& record() const { return r_; }

 private:
  std::shared_ptr<detail::TreeRecord> r_;
};

// One collection of an export: type "tree", the tree's name, and its [key, value] pairs
// read lazily, in ascending key order, while they are consumed.
struct ExportRecord {
  using Pair = std::vector<std::vector<std::uint8_t>>;
  std::vector<std::uint8_t> collection_type;
  std::vector<std::uint8_t> name;
  std::function<std::optional<Pair>()> pairs;  // none: the end
};

// An open database: its named trees (the default tree "__glisk__default" among them).
class Db {
 public:
  static constexpr std::string_view DEFAULT_TREE = "__glisk__default";

  // Starts the engine on a validated, locked database directory (what `Config::open`
  // hands over): `Config().path(dir).open(&Db::start)`.
  static Result<Db> start(RunningConfig config);
  // The same as `config.open(&Db::start)`.
  static Result<Db> open(const Config& config);

  Db(Db&&) noexcept;
  Db& operator=(Db&&) noexcept;
  Db(const Db&);
  Db& operator=(const Db&);
  ~Db();

  // The tree of that name, created when missing; every call returns the same tree.
  Result<Tree> open_tree(BytesView name) const;
  // Removes the tree and its content; false when there was none. The default tree
  // cannot be dropped (`Unsupported`).
  Result<bool> drop_tree(BytesView name) const;
  // The names of every tree, in ascending byte order.
  std::vector<IVec> tree_names() const;
  const Tree& default_tree() const;

  Result<std::uint64_t> flush() const;
  // How far the log is written and how far of it is durable: writes acknowledged while
  // `written` was below some value are all on disk once `durable` reaches it.
  struct DurablePoint {
    std::int64_t written = 0;
    std::int64_t durable = 0;
  };
  DurablePoint durable_point() const;
  // The database directory in use (the path transactions compare).
  std::filesystem::path path() const;

  // Every tree with a lazy reader of its pairs; `import_all` writes such a list into this
  // database tree by tree. An import that meets bad input or existing data throws
  // `InternalFailure` with its reason; what was written before stays.
  std::vector<ExportRecord> export_all() const;
  void import_all(std::vector<ExportRecord> records) const;

 private:
  explicit Db(std::shared_ptr<detail::DbState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::DbState> s_;
};

// ---- transactions ----

// The conflict outcome of a transaction function: the function is run again.
struct Conflict {};

// What a transaction function returns: its value, a conflict, or a storage failure.
template <class T>
class TxResult {
 public:
  TxResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}        // NOLINT
  TxResult(Conflict) : v_(std::in_place_index<1>) {}                   // NOLINT
  TxResult(Error e) : v_(std::in_place_index<2>, std::move(e)) {}      // NOLINT
  template <class U>
    requires(!std::is_same_v<std::remove_cvref_t<U>, TxResult>) && (!std::is_same_v<std::remove_cvref_t<U>, T>) &&
            (!std::is_same_v<std::remove_cvref_t<U>, Error>) &&
            (!std::is_same_v<std::remove_cvref_t<U>, Conflict>) && std::is_constructible_v<T, U&&>
  TxResult(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}  // NOLINT

  bool is_ok() const { return v_.index() == 0; }
  bool is_conflict() const { return v_.index() == 1; }
  bool is_error() const { return v_.index() == 2; }
  T& value() { return std::get<0>(v_); }
  Error& error() { return std::get<2>(v_); }

 private:
  std::variant<T, Conflict, Error> v_;
};

template <>
class TxResult<void> {
 public:
  TxResult() = default;
  TxResult(Conflict) : state_(1) {}                        // NOLINT
  TxResult(Error e) : state_(2), e_(std::move(e)) {}       // NOLINT
  bool is_ok() const { return state_ == 0; }
  bool is_conflict() const { return state_ == 1; }
  bool is_error() const { return state_ == 2; }
  Error& error() { return *e_; }

 private:
  int state_ = 0;
  std::optional<Error> e_;
};

// The failure of a transaction: the engine error that ended it.
struct TransactionError {
  Error error;
  void fmt_display(std::string& out) const { error.fmt_display(out); }
  void fmt_debug(std::string& out) const;
};

// A transaction's value or its failure.
template <class T>
class TransactionResult {
 public:
  TransactionResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}                  // NOLINT
  TransactionResult(TransactionError e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT
  bool is_ok() const { return v_.index() == 0; }
  explicit operator bool() const { return is_ok(); }
  T& value() { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const TransactionError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, TransactionError> v_;
};

template <>
class TransactionResult<void> {
 public:
  TransactionResult() = default;
  TransactionResult(TransactionError e) : e_(std::move(e)) {}  // NOLINT
  bool is_ok() const { return !e_; }
  explicit operator bool() const { return is_ok(); }
  const TransactionError& error() const { return *e_; }

 private:
  std::optional<TransactionError> e_;
};

// One tree inside one attempt of a transaction. Reads see the attempt's own writes;
// writes are buffered and applied together when the function succeeds. Used only on
// the thread running the transaction.
class TransactionalTree {
 public:
  Result<std::optional<IVec>> get(BytesView key);
  // The previous value.
  Result<std::optional<IVec>> insert(BytesView key, BytesView value);
  Result<std::optional<IVec>> remove(BytesView key);

  explicit TransactionalTree(std::shared_ptr<detail::TxHandle> h) : h_(std::move(h)) {}
  const std::shared_ptr<detail::TxHandle>& handle() const { return h_; }

 private:
  std::shared_ptr<detail::TxHandle> h_;
};

namespace detail {
// Runs one transaction over `trees`: `attempt` is called with fresh handles per attempt
// and returns 0 success, 1 conflict, 2 storage failure (stored in `*failure`).
Result<void> run_transaction(const std::vector<Tree>& trees,
                             const std::function<int(std::vector<TransactionalTree>&, std::optional<Error>* failure)>& attempt);
}  // namespace detail

// Runs `f` over the trees (all of one database) until it does not conflict, then
// applies its writes together: every write or none reaches the trees, also across a crash.
// A commit that fails or throws part-way (the exception goes on to the caller) leaves none.
// While it runs no other engine operation of the process proceeds; `f` must not call
// ordinary tree operations (they would wait forever) and may run more than once.
namespace detail {
template <class R>
struct TxValue;
template <class T>
struct TxValue<TxResult<T>> {
  using type = T;
};
template <class Ts>
using HandleRef = TransactionalTree&;
}  // namespace detail

template <class F, class... Ts>
  requires(std::is_same_v<Ts, Tree> && ...)
auto transaction(F&& f, const Ts&... trees) {
  using R = std::invoke_result_t<F&, detail::HandleRef<Ts>...>;
  using V = typename detail::TxValue<R>::type;
  std::optional<std::conditional_t<std::is_void_v<V>, char, V>> out;
  auto attempt = [&](std::vector<TransactionalTree>& hs, std::optional<Error>* failure) -> int {
    R r = [&]<std::size_t... I>(std::index_sequence<I...>) -> R { return f(hs[I]...); }(
        std::index_sequence_for<Ts...>{});
    if (r.is_conflict()) return 1;
    if (r.is_error()) {
      failure->emplace(std::move(r.error()));
      return 2;
    }
    if constexpr (std::is_void_v<V>) {
      out.emplace('\0');
    } else {
      out.emplace(std::move(r.value()));
    }
    return 0;
  };
  Result<void> done = detail::run_transaction(std::vector<Tree>{trees...}, attempt);
  if constexpr (std::is_void_v<V>) {
    if (!done) return TransactionResult<void>(TransactionError{std::move(done).error()});
    return TransactionResult<void>();
  } else {
    if (!done) return TransactionResult<V>(TransactionError{std::move(done).error()});
    return TransactionResult<V>(std::move(*out));
  }
}

}  // namespace glisk
