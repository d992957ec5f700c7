// Tree handles: point operations, compare-and-swap and the read-modify-write helpers,
// flushes, and the final flush when the last handle goes.
#include "core/concurrency.h"
#include "core/logging.h"
#include "core/threadpool.h"
#include "tree/internal.h"

namespace glisk {

namespace detail {

namespace {
// Ordinary operations inside a transaction function would wait forever for the gate
// the transaction holds; fail them instead.
void check_not_in_transaction() {
  if (in_transaction()) fail("tree operations cannot be used inside a transaction function; use its handles");
}
}  // namespace

// Flushes again and again until a call reports 0, so a result of 4096 leads to one more round. A
// destructor has no caller to hand an error to, so the first failure is logged and ends the loop.
TreeRecord::~TreeRecord() {
  if (in_transaction()) return;  // the gate is held here; the next flush covers it
  for (;;) {
    auto r = pc().flush();
    if (!r) {
      GLISK_ERROR(TREE_TARGET, "failed to flush data to disk: {:?}", r.error());
      return;
    }
    if (*r == 0) return;
  }
}

Tree make_tree(std::shared_ptr<TreeRecord> r) { return Tree(std::move(r)); }

// State behind one FlushFuture, with `mu` guarding the fields below it. No job is spawned until
// the first poll or wait calls start(). From then on `shot` holds the job's result slot or, when
// the spawn failed, `done` holds the error; poll and wait therefore look at `done` before they
// touch `shot`.
struct FlushState {
  std::shared_ptr<PageCache> pc;
  std::mutex mu;
  bool started = false;
  std::optional<OneShot<Result<std::uint64_t>>> shot;
  std::optional<Result<std::uint64_t>> done;

  // Must be called with `mu` held. `started` keeps it to one flush per future, however often that
  // future is polled.
  void start() {
    if (started) return;
    started = true;
    // The job captures its own shared pointer to the page cache and nothing of this state, so it
    // needs neither `mu` nor a living FlushState.
    auto spawned = threadpool::spawn([pc = pc]() -> Result<std::uint64_t> { return pc->flush(); });
    if (!spawned) {
      done.emplace(std::move(spawned).error());
    } else {
      shot.emplace(std::move(spawned).value());
    }
  }
  static Result<std::uint64_t> lost() {
    return Error::reportable_bug("threadpool failed to complete action before shutdown");
  }
  // A future let go of while its flush runs waits for it: the job holds the page cache,
  // and the database must be released once its last handle is gone.
  static void settle(std::shared_ptr<FlushState> s) {
    if (!s) return;
    std::unique_lock lock(s->mu);
    if (!s->shot) return;
    // The slot is taken out under the lock but waited for after the unlock, so `mu` is not held
    // for the length of a flush.
    auto pending = std::move(*s->shot);
    s->shot.reset();
    lock.unlock();
    (void)std::move(pending).wait();
  }
};

}  // namespace detail

const IVec& Tree::name() const { return r_->name; }

Result<std::optional<IVec>> Tree::get(BytesView key) const {
  detail::check_not_in_transaction();
  // Pinned before the gate is taken, so that on return the gate is released first and the guard
  // last, the order run_transaction keeps too.
  Guard g = pin();
  auto gate = ConcurrencyControl::read();
  return r_->get_inner(key.span(), g);
}

// An outer nullopt means the read could not be done without waiting; a result holding nullopt
// means the key was looked up and is absent. Callers must keep the two apart.
std::optional<Result<std::optional<IVec>>> Tree::try_get(BytesView key) const {
  detail::check_not_in_transaction();
  Guard g = pin();
  auto gate = ConcurrencyControl::try_read();
  if (!gate) return std::nullopt;
  MemoryOnlyRead scope;
  Result<std::optional<IVec>> r = r_->get_inner(key.span(), g);
  // Checked before `r` is looked at: once the read was refused, whatever get_inner returned is not
  // an answer about the key.
  if (scope.refused()) return std::nullopt;
  return r;
}

Result<std::optional<IVec>> Tree::insert(BytesView key, BytesView value) const {
  detail::check_not_in_transaction();
  // Copied before the pin and the gate, so neither is held while the value is being copied.
  IVec v = value.to_ivec();
  Guard g = pin();
  auto gate = ConcurrencyControl::read();
  return r_->write(key.span(), std::move(v), g);
}

Result<std::optional<IVec>> Tree::remove(BytesView key) const {
  detail::check_not_in_transaction();
  Guard g = pin();
  auto gate = ConcurrencyControl::read();
  return r_->write(key.span(), std::nullopt, g);
}

// Swaps only if the stored value equals `expected` byte for byte, where nullopt stands for an
// absent key; a `proposed` of nullopt deletes. A mismatch is a normal result, not an error: it
// carries the value found and gives the proposed one back.
Result<CasOutcome> Tree::compare_and_swap(BytesView key, std::optional<BytesView> expected,
                                          std::optional<BytesView> proposed) const {
  detail::check_not_in_transaction();
  std::span<const std::uint8_t> k = key.span();
  GLISK_TRACE(detail::TREE_TARGET, "cas'ing key {:?}", IVec::from_slice(k));
  Guard g = pin();
  auto gate = ConcurrencyControl::read();
  std::optional<IVec> fresh;
  if (proposed) fresh = proposed->to_ivec();
  for (;;) {
    GLISK_TRY_ASSIGN(detail::View v, r_->view_for_key(k, g));
    auto [stored, current] = v.node().stored_key_and_value(k, v.nv.heads());
    // With "a" stored, expecting "a" matches, while expecting "b" or nullopt does not. With
    // nothing stored, only nullopt matches.
    bool matches = expected ? (current && IVec::compare(current->as_ref(), expected->span()) == 0) : !current;
    if (!matches) return CasOutcome{CasMismatch{std::move(current), std::move(fresh)}};
    std::optional<detail::ReservedBroadcast> reserved = r_->subscribers.reserve(k);
    // `fresh` is copied into the link because a later round or the event may still need it;
    // `stored` can be moved, as each round looks it up again.
    Link l = fresh ? Link::set(std::move(stored), *fresh) : Link::del(std::move(stored));
    GLISK_TRY_ASSIGN(auto out, r_->pc().link(v.pid, v.page(), std::move(l), g));
    // Another change got to the page first. Leaving the round drops `reserved`, which releases its
    // slots empty, and the next round compares against a new view.
    if (!out.is_installed()) continue;
    if (reserved) {
      IVec ek = IVec::from_slice(k);
      std::move(*reserved).complete(fresh ? Event::insert(std::move(ek), *fresh) : Event::remove(std::move(ek)));
    }
    return CasOutcome{};
  }
}

namespace {
// Reads, applies `f` and swaps until no other writer came in between.
Result<std::pair<std::optional<IVec>, std::optional<IVec>>> read_modify_write(const Tree& t, BytesView key,
                                                                              const Tree::UpdateFn& f) {
  // No gate is held while `f` runs, so `f` may be called several times and should have no side
  // effects that matter. If it adds 1 to a value of 1 and another writer stores 5 meanwhile, the
  // swap fails, 5 is read and 6 is stored. Only bytes are compared, so a value changed and then
  // changed back still matches.
  for (;;) {
    GLISK_TRY_ASSIGN(std::optional<IVec> current, t.get(key));
    std::optional<IVec> next = f(current);
    std::optional<BytesView> expected, proposed;
    // Both views point into `current` and `next`, which must stay unmoved until the swap has
    // returned.
    if (current) expected = BytesView(*current);
    if (next) proposed = BytesView(*next);
    GLISK_TRY_ASSIGN(CasOutcome out, t.compare_and_swap(key, expected, proposed));
    if (out.is_ok()) return std::make_pair(std::move(current), std::move(next));
  }
}
}  // namespace

Result<std::optional<IVec>> Tree::update_and_fetch(BytesView key, const UpdateFn& f) const {
  GLISK_TRY_ASSIGN(auto both, read_modify_write(*this, key, f));
  return std::move(both.second);
}

Result<std::optional<IVec>> Tree::fetch_and_update(BytesView key, const UpdateFn& f) const {
  GLISK_TRY_ASSIGN(auto both, read_modify_write(*this, key, f));
  return std::move(both.first);
}

Result<bool> Tree::contains_key(BytesView key) const {
  GLISK_TRY_ASSIGN(std::optional<IVec> v, get(key));
  return v.has_value();
}

namespace {
using Entry = std::optional<std::pair<IVec, IVec>>;
// Turns an iterator step inside out: the end of the range becomes an empty entry, and a failed
// step becomes the error of the whole call.
Result<Entry> take(std::optional<Iter::Item> item) {
  if (!item) return Entry();
  if (!*item) return std::move(*item).error();
  return Entry(std::move(*item).value());
}
}  // namespace

// The bound excludes the key itself, which need not exist. With keys a, c and e, get_lt(c) steps
// back to a and get_gt(c) steps forward to e.
Result<std::optional<std::pair<IVec, IVec>>> Tree::get_lt(BytesView key) const {
  return take(range(Bound::unbounded(), Bound::excluded(key.to_ivec())).next_back());
}
Result<std::optional<std::pair<IVec, IVec>>> Tree::get_gt(BytesView key) const {
  return take(range(Bound::excluded(key.to_ivec()), Bound::unbounded()).next());
}
Result<std::optional<std::pair<IVec, IVec>>> Tree::first() const { return take(iter().next()); }
Result<std::optional<std::pair<IVec, IVec>>> Tree::last() const { return take(iter().next_back()); }

Result<std::uint64_t> Tree::flush() const {
  detail::check_not_in_transaction();
  return r_->pc().flush();
}

void Tree::fmt_debug(std::string& out) const { out += r_->debug(); }

// ---- asynchronous flush ----

FlushFuture Tree::flush_async() const {
  // This only prepares the flush; a future dropped without a poll or wait flushes nothing. It
  // holds the page cache but not the tree record, so it does not keep the tree's last handle from
  // going.
  auto st = std::make_shared<detail::FlushState>();
  st->pc = r_->ctx->pc;
  return FlushFuture(std::move(st));
}

FlushFuture::FlushFuture(std::shared_ptr<detail::FlushState> s) : s_(std::move(s)) {}
FlushFuture::FlushFuture(FlushFuture&&) noexcept = default;
FlushFuture& FlushFuture::operator=(FlushFuture&& o) noexcept {
  // Without this check a self-move would settle and drop the state it is meant to keep. Otherwise
  // the old flush is waited for before the new state is taken over.
  if (this != &o) {
    detail::FlushState::settle(std::move(s_));
    s_ = std::move(o.s_);
  }
  return *this;
}
FlushFuture::~FlushFuture() { detail::FlushState::settle(std::move(s_)); }

std::optional<Result<std::uint64_t>> FlushFuture::poll(std::function<void()> waker) {
  std::lock_guard lock(s_->mu);
  s_->start();
  if (s_->done) return s_->done;
  auto p = s_->shot->poll(std::move(waker));
  if (!p.ready) return std::nullopt;
  // An empty value means the job went away without giving a result. The outcome is kept in `done`,
  // so later polls return it again instead of asking the used slot.
  s_->done.emplace(p.value ? std::move(*p.value) : detail::FlushState::lost());
  return s_->done;
}

// Consumes the future. Taking the slot out of the state also means that the destructor finds
// nothing left to wait for.
Result<std::uint64_t> FlushFuture::wait() && {
  std::unique_lock lock(s_->mu);
  s_->start();
  if (s_->done) return *s_->done;
  auto shot = std::move(*s_->shot);
  s_->shot.reset();
  lock.unlock();
  std::optional<Result<std::uint64_t>> v = std::move(shot).wait();
  if (!v) return detail::FlushState::lost();
  return std::move(*v);
}

}  // namespace glisk
