/*
 * Carries calls on the repository's byte-string types over to the engine and its answers back, so
 * that callers hold no engine type. A call reaches the engine object kept in the handle's Impl;
 * the small converters at the top then copy bytes into std::string and turn an engine error into
 * KvError. An open KvDb yields trees, and a tree yields iterators and watches. transaction() takes
 * the raw trees out of their handles, gives the body KvTxTree handles for one attempt, and uses an
 * error slot shared by those handles to return the engine's own error to it.
 */
#include "kv.h"

#include "glisk/glisk.h"

namespace vex::repo::kv {
namespace {

// Both texts are rendered here, so a KvError keeps no reference to the engine's error.
KvError to_kv(const glisk::Error& e) { return KvError{e.display(), e.debug()}; }

std::string to_string(const glisk::IVec& v) { return v.str(); }

// An absent key stays none while a stored empty value becomes an empty string, so callers can tell
// the two apart.
std::optional<std::string> to_opt(const std::optional<glisk::IVec>& v) {
  if (!v) return std::nullopt;
  return to_string(*v);
}

KvResult<std::optional<std::string>> from(glisk::Result<std::optional<glisk::IVec>> r) {
  if (!r) return to_kv(r.error());
  return to_opt(*r);
}

// An unbounded end ignores its key: the case leaves the switch for the last return, where a kind
// without a case of its own would also land.
glisk::Bound to_bound(const KvBound& b) {
  switch (b.kind) {
    case KvBound::Kind::Included:
      return glisk::Bound::included(glisk::IVec::from_string(b.key));
    case KvBound::Kind::Excluded:
      return glisk::Bound::excluded(glisk::IVec::from_string(b.key));
    case KvBound::Kind::Unbounded:
      break;
  }
  return glisk::Bound::unbounded();
}

// Two layers: the outer none is the end of the walk, while an error inside is one failed step,
// after which the walk may go on. A caller that stops at the first error item therefore has not
// seen the end.
std::optional<KvResult<Pair>> item(std::optional<glisk::Iter::Item> it) {
  if (!it) return std::nullopt;
  if (!*it) return KvResult<Pair>(to_kv(it->error()));
  return KvResult<Pair>(Pair(to_string((**it).first), to_string((**it).second)));
}

}  // namespace

// ---- iterators

struct KvIter::Impl {
  glisk::Iter it;
};

KvIter::KvIter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KvIter::KvIter(KvIter&&) noexcept = default;
KvIter& KvIter::operator=(KvIter&&) noexcept = default;
// Defined here, as the moves are, because unique_ptr needs the complete Impl to delete it and the
// header only declares it. A moved-from iterator has no Impl, so it may only be assigned to or
// destroyed.
KvIter::~KvIter() = default;
std::optional<KvResult<Pair>> KvIter::next() { return item(impl_->it.next()); }
std::optional<KvResult<Pair>> KvIter::next_back() { return item(impl_->it.next_back()); }

// ---- watches

struct KvWatch::Impl {
  glisk::Subscriber sub;
};

KvWatch::KvWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KvWatch::KvWatch(KvWatch&&) noexcept = default;
KvWatch& KvWatch::operator=(KvWatch&&) noexcept = default;
KvWatch::~KvWatch() = default;

// `ready` is copied apart from the event because ready without an event has its own meaning, the
// end of the watch; testing the event alone would confuse that with pending.
KvWatch::Poll KvWatch::poll(std::function<void()> waker) {
  glisk::Subscriber::Poll p = impl_->sub.poll(std::move(waker));
  Poll out;
  out.ready = p.ready;
  if (p.event) {
    out.event = Event{p.event->is_insert(), to_string(p.event->key), to_string(p.event->value)};
  }
  return out;
}

// ---- trees

struct KvTree::Impl {
  glisk::Tree tree;
};

// As with the other calls on a tree, the handle must come from open_tree(): a default-constructed
// KvTree has a null impl_.
KvResult<std::optional<std::string>> KvTree::get(const std::string& key) const {
  return from(impl_->tree.get(key));
}

// The outer none means the read would have to wait, the inner none that the key is absent; only
// the first calls for a get() on a blocking thread.
std::optional<KvResult<std::optional<std::string>>> KvTree::try_get(const std::string& key) const {
  auto r = impl_->tree.try_get(key);
  if (!r) return std::nullopt;
  return from(std::move(*r));
}

KvResult<std::optional<std::string>> KvTree::insert(const std::string& key, const std::string& value) const {
  return from(impl_->tree.insert(key, value));
}

KvResult<std::optional<std::string>> KvTree::remove(const std::string& key) const {
  return from(impl_->tree.remove(key));
}

// The views point into the caller's strings, which outlive this call. A lost comparison is no
// KvError: with `expected` none and the key already holding "a", the result is ok() with the value
// false, so callers must look at both.
KvResult<bool> KvTree::compare_and_swap(const std::string& key, const std::optional<std::string>& expected,
                                        const std::optional<std::string>& proposed) const {
  std::optional<glisk::BytesView> e, p;
  if (expected) e = glisk::BytesView(*expected);
  if (proposed) p = glisk::BytesView(*proposed);
  auto r = impl_->tree.compare_and_swap(key, e, p);
  if (!r) return to_kv(r.error());
  return r->is_ok();
}

KvResult<std::uint64_t> KvTree::len() const {
  auto r = impl_->tree.len();
  if (!r) return to_kv(r.error());
  return *r;
}

KvResult<bool> KvTree::is_empty() const {
  auto r = impl_->tree.is_empty();
  if (!r) return to_kv(r.error());
  return *r;
}

KvResult<Unit> KvTree::clear() const {
  auto r = impl_->tree.clear();
  if (!r) return to_kv(r.error());
  return Unit{};
}

KvResult<std::uint64_t> KvTree::flush() const {
  auto r = impl_->tree.flush();
  if (!r) return to_kv(r.error());
  return *r;
}

KvIter KvTree::range(KvBound start, KvBound end) const {
  return KvIter(std::make_unique<KvIter::Impl>(KvIter::Impl{impl_->tree.range(to_bound(start), to_bound(end))}));
}

KvIter KvTree::scan_prefix(const std::string& prefix) const {
  return KvIter(std::make_unique<KvIter::Impl>(KvIter::Impl{impl_->tree.scan_prefix(prefix)}));
}

KvWatch KvTree::watch_prefix(const std::string& prefix) const {
  return KvWatch(std::make_unique<KvWatch::Impl>(KvWatch::Impl{impl_->tree.watch_prefix(prefix)}));
}

// ---- transactions

struct KvTxTree::Impl {
  glisk::TransactionalTree tree;
  // The engine error of the attempt's last failed step, handed to the engine as the
  // transaction's failure.
  std::shared_ptr<std::optional<glisk::Error>> failure;
};

namespace {
// As from(), but keeps the engine error in the attempt's slot before rendering it, since a KvError
// holds only texts and the engine wants its own error type back. A later failure overwrites an
// earlier one; a success leaves the slot as it is.
KvResult<std::optional<std::string>> tx_from(glisk::Result<std::optional<glisk::IVec>> r,
                                             std::optional<glisk::Error>& failure) {
  if (!r) {
    failure = r.error();
    return to_kv(r.error());
  }
  return to_opt(*r);
}
}  // namespace

KvResult<std::optional<std::string>> KvTxTree::get(const std::string& key) {
  return tx_from(impl_->tree.get(key), *impl_->failure);
}
KvResult<std::optional<std::string>> KvTxTree::insert(const std::string& key, const std::string& value) {
  return tx_from(impl_->tree.insert(key, value), *impl_->failure);
}
KvResult<std::optional<std::string>> KvTxTree::remove(const std::string& key) {
  return tx_from(impl_->tree.remove(key), *impl_->failure);
}

std::optional<KvError> transaction(const std::vector<KvTree>& trees,
                                   const std::function<std::optional<KvError>(std::vector<KvTxTree>&)>& body) {
  std::vector<glisk::Tree> raw;
  raw.reserve(trees.size());
  // Each handle is copied in the order of `trees`, and all must have an Impl.
  for (const KvTree& t : trees) raw.push_back(t.impl()->tree);
  auto attempt = [&](std::vector<glisk::TransactionalTree>& hs, std::optional<glisk::Error>* failure) -> int {
    // A fresh slot for each attempt, so that an error of an earlier run of the body is not
    // reported for this one. All handles of the attempt share it.
    auto last = std::make_shared<std::optional<glisk::Error>>();
    std::vector<KvTxTree> handles;
    handles.reserve(hs.size());
    for (auto& h : hs) handles.emplace_back(std::make_shared<KvTxTree::Impl>(KvTxTree::Impl{h, last}));
    std::optional<KvError> err = body(handles);
    if (!err) return 0;
    // If a step failed in the engine, that error goes back unchanged; if the body gave up for a
    // reason of its own, the slot is empty and its display text is wrapped instead, without its
    // debug text. `failure` is filled before the non-zero return that announces it.
    failure->emplace(*last ? std::move(**last) : glisk::Error::unsupported(err->display));
    return 2;
  };
  glisk::Result<void> done = glisk::detail::run_transaction(raw, attempt);
  if (!done) return to_kv(done.error());
  return std::nullopt;
}

// ---- databases

struct KvDb::Impl {
  glisk::Db db;
};

KvResult<KvDb> KvDb::open(const std::filesystem::path& dir, std::uint64_t cache_capacity) {
  glisk::Config config;
  config.cache_capacity(cache_capacity);
  config.path(dir);
  auto db = glisk::Db::open(config);
  if (!db) return to_kv(db.error());
  return KvDb(std::make_shared<Impl>(Impl{std::move(*db)}));
}

// The tree's Impl holds the engine's tree handle alone, not this KvDb.
KvResult<KvTree> KvDb::open_tree(const std::string& name) const {
  auto t = impl_->db.open_tree(name);
  if (!t) return to_kv(t.error());
  return KvTree(std::make_shared<KvTree::Impl>(KvTree::Impl{std::move(*t)}));
}

KvResult<std::uint64_t> KvDb::flush() const {
  auto r = impl_->db.flush();
  if (!r) return to_kv(r.error());
  return *r;
}

KvDb::DurablePoint KvDb::durable_point() const {
  glisk::Db::DurablePoint p = impl_->db.durable_point();
  return DurablePoint{p.written, p.durable};
}

std::vector<std::string> KvDb::tree_names() const {
  std::vector<std::string> out;
  for (const glisk::IVec& n : impl_->db.tree_names()) out.push_back(to_string(n));
  return out;
}

// This database's export is complete before the target's import starts, as it is the argument of
// that call.
void KvDb::export_into(const KvDb& target) const { target.impl_->db.import_all(impl_->db.export_all()); }

}  // namespace vex::repo::kv
