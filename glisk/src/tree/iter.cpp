// Ordered iteration. Each step re-enters the tree: it reuses its private copy of the last
// leaf while it keeps its direction, and otherwise descends from the root. A backward
// step that must leave a leaf to the left descends towards a key just below the leaf's
// low bound; when that lands too far left it walks right along the sibling links, so it
// always reaches the leaf holding the greatest keys below the bound.
#include "core/concurrency.h"
#include "core/logging.h"
#include "tree/internal.h"

namespace glisk {

// The position of an iterator is nothing but its two bounds: next() raises lo past each key it
// yields and next_back() lowers hi below it, so the two can be mixed freely and meet in the
// middle.
struct Iter::State {
  Tree tree;
  Bound lo;
  Bound hi;
  // The leaf the last item came from, still good for a further step in the direction recorded by
  // going_forward.
  std::optional<std::pair<PageId, Node>> cached;
  bool going_forward = true;
};

namespace {

using detail::PASS_LIMIT;

// Descent target for an unbounded end. It need not exceed every possible key: under an unbounded
// end next_back() treats each leaf that has a high bound as too far left and moves on from there.
const IVec& max_key() {
  static const IVec k = IVec::from_vec(std::vector<std::uint8_t>(1 << 20, 0xFF));
  return k;
}

void fmt_bound(std::string& out, const Bound& b) {
  switch (b.kind) {
    case Bound::Kind::Included: out += format("Included({:?})", b.key); break;
    case Bound::Kind::Excluded: out += format("Excluded({:?})", b.key); break;
    case Bound::Kind::Unbounded: out += "Unbounded"; break;
  }
}

// Equal keys do not count as collapsed, since Included(k) to Included(k) still holds k. The kind
// of lo is ignored because range() never stores an unbounded start.
bool collapsed(const Bound& lo, const Bound& hi) {
  if (hi.kind == Bound::Kind::Unbounded) return false;
  return lo.key > hi.key;
}

// A key below `k` close to it (none for the empty key).
std::optional<IVec> possible_predecessor(const IVec& k) {
  if (k.empty()) return std::nullopt;
  std::vector<std::uint8_t> v(k.data(), k.data() + k.size());
  // Dropping a trailing zero gives the direct predecessor in byte order: nothing sorts between 61
  // and 61 00.
  if (v.back() == 0) {
    v.pop_back();
  } else {
    // 61 62 becomes 61 61 FF FF FF FF. Keys such as 61 61 FF FF FF FF 00 still sort between the
    // two, which is why a descent to this key may land left of the wanted leaf.
    v.back() -= 1;
    v.insert(v.end(), 4, 0xFF);
  }
  return IVec::from_vec(std::move(v));
}

// The node is copied out of the view, so the caller can keep it after its guard is released.
Result<std::pair<PageId, Node>> leaf_copy(detail::TreeRecord& r, std::span<const std::uint8_t> key, const Guard& g) {
  GLISK_TRY_ASSIGN(detail::View v, r.view_for_key(key, g));
  return std::make_pair(v.pid, v.node());
}

// The right sibling of a leaf copy, when it can be read as it stands.
Result<std::optional<std::pair<PageId, Node>>> sibling_copy(detail::TreeRecord& r, PageId pid, const Guard& g) {
  GLISK_TRY_ASSIGN(std::optional<detail::View> v, r.view_for_pid(pid, g));
  // An empty result is no error; it tells next_back() to descend from the root instead.
  if (!v || v->node().merging || !v->node().data.is_leaf()) return std::optional<std::pair<PageId, Node>>();
  return std::optional<std::pair<PageId, Node>>(std::make_pair(pid, v->node()));
}

// A step enters the tree (pins a guard, takes the gate's shared side) only when it has
// to read it: steps served from the private leaf copy touch nothing shared.
class Entry {
 public:
  // The first call pins and then takes the gate; later calls in the same step return the same
  // guard.
  const Guard& operator()() {
    if (!guard_) {
      guard_.emplace(pin());
      gate_.emplace(ConcurrencyControl::read());
    }
    return *guard_;
  }

 private:
  // Members are destroyed in reverse order, so the gate is released before the guard.
  std::optional<Guard> guard_;
  std::optional<ConcurrencyControl::ReadGuard> gate_;
};

}  // namespace

Iter::Iter(std::unique_ptr<State> s) : s_(std::move(s)) {}
Iter::Iter(Iter&&) noexcept = default;
Iter& Iter::operator=(Iter&&) noexcept = default;
Iter::~Iter() = default;

std::optional<Iter::Item> Iter::next() {
  if (detail::in_transaction()) fail("tree operations cannot be used inside a transaction function; use its handles");
  State& s = *s_;
  detail::TreeRecord& r = *s.tree.record();
  Entry enter;
  std::optional<std::pair<PageId, Node>> node;
  // A leaf cached by next_back() lies at the high end of the range and is of no use here.
  if (s.going_forward && s.cached) node = std::move(s.cached);
  // Moving from an optional leaves it engaged with a moved-from pair, so the reset is needed even
  // after the cache was taken.
  s.cached.reset();
  if (!node) {
    auto c = leaf_copy(r, s.lo.key.as_ref(), enter());
    // A failed read comes out as an item. lo has not passed any unread key, so another call tries
    // again from the same place.
    if (!c) return Item(std::move(c).error());
    node = std::move(*c);
  }
  for (std::size_t pass = 0; pass < PASS_LIMIT; ++pass) {
    if (collapsed(s.lo, s.hi)) return std::nullopt;
    const Node& n = node->second;
    const IVec& k = s.lo.key;
    bool too_far_left = !n.hi.empty() && (s.lo.kind == Bound::Kind::Included ? n.hi <= k : n.hi < k);
    if (too_far_left) {
      auto c = leaf_copy(r, k.as_ref(), enter());
      if (!c) return Item(std::move(c).error());
      node = std::move(*c);
      continue;
    }
    if (!n.lo.empty() && n.lo > k) {
      // n.lo is not empty here, so the predecessor exists and may be dereferenced.
      auto c = leaf_copy(r, possible_predecessor(n.lo)->as_ref(), enter());
      if (!c) return Item(std::move(c).error());
      node = std::move(*c);
      continue;
    }
    if (auto e = n.successor(s.lo)) {
      // lo moves before the test against hi. Once a key beyond hi has been met the bounds are
      // crossed, and later calls end in collapsed().
      s.lo = Bound::excluded(e->first);
      s.going_forward = true;
      bool in = s.hi.kind == Bound::Kind::Unbounded || (s.hi.kind == Bound::Kind::Included ? s.hi.key >= e->first
                                                                                           : s.hi.key > e->first);
      // n refers into node, so nothing below may read it.
      s.cached = std::move(node);
      if (!in) return std::nullopt;
      return Item(std::move(*e));
    }
    if (n.hi.empty()) return std::nullopt;
    // This leaf is used up. With a high bound of "m", lo becomes Included("m"); the next pass
    // finds the leaf too far left and descends to "m".
    s.lo = Bound::included(n.hi);
  }
  std::string text = "fucked up tree traversal next(";
  fmt_bound(text, s.lo);
  fail(text + ") on " + r.debug());
}

// Mirrors next() with hi as the moving bound, but has to find the leaf to the left without a link
// that points there.
std::optional<Iter::Item> Iter::next_back() {
  if (detail::in_transaction()) fail("tree operations cannot be used inside a transaction function; use its handles");
  State& s = *s_;
  detail::TreeRecord& r = *s.tree.record();
  Entry enter;
  auto upper_key = [&]() -> const IVec& { return s.hi.kind == Bound::Kind::Unbounded ? max_key() : s.hi.key; };
  std::optional<std::pair<PageId, Node>> node;
  if (!s.going_forward && s.cached) node = std::move(s.cached);
  s.cached.reset();
  if (!node) {
    auto c = leaf_copy(r, upper_key().as_ref(), enter());
    if (!c) return Item(std::move(c).error());
    node = std::move(*c);
  }
  for (std::size_t pass = 0; pass < PASS_LIMIT; ++pass) {
    if (collapsed(s.lo, s.hi)) return std::nullopt;
    const Node& n = node->second;
    const IVec& k = s.hi.key;
    bool too_far_left = false;
    if (!n.hi.empty()) {
      switch (s.hi.kind) {
        // High bounds of leaves are exclusive. A leaf ending at "m" cannot hold "m" itself, so
        // Included("m") must go further right, while for Excluded("m") the same leaf is the right
        // one.
        case Bound::Kind::Included: too_far_left = n.hi <= k; break;
        case Bound::Kind::Excluded: too_far_left = n.hi < k; break;
        case Bound::Kind::Unbounded: too_far_left = true; break;
      }
    }
    if (too_far_left) {
      // Walk right along the level; descend only when the sibling cannot be used.
      if (n.next) {
        auto sib = sibling_copy(r, *n.next, enter());
        if (!sib) return Item(std::move(sib).error());
        if (*sib) {
          node = std::move(**sib);
          continue;
        }
      }
      auto c = leaf_copy(r, upper_key().as_ref(), enter());
      if (!c) return Item(std::move(c).error());
      node = std::move(*c);
      continue;
    }
    // With an excluded end, a leaf starting exactly at k holds nothing below k, hence >= in that
    // case.
    bool too_far_right = !n.lo.empty() && ((s.hi.kind == Bound::Kind::Included && n.lo > k) ||
                                           (s.hi.kind == Bound::Kind::Excluded && n.lo >= k));
    if (too_far_right) {
      auto c = leaf_copy(r, possible_predecessor(n.lo)->as_ref(), enter());
      if (!c) return Item(std::move(c).error());
      node = std::move(*c);
      continue;
    }
    if (auto e = n.predecessor(s.hi)) {
      s.hi = Bound::excluded(e->first);
      s.going_forward = false;
      // lo is Included or Excluded here, never Unbounded, so two cases are enough.
      bool in = s.lo.kind == Bound::Kind::Included ? s.lo.key <= e->first : s.lo.key < e->first;
      s.cached = std::move(node);
      if (!in) return std::nullopt;
      return Item(std::move(*e));
    }
    if (n.lo.empty()) return std::nullopt;
    // The same leaf now counts as too far right, so the next pass descends towards a key just
    // below its low bound.
    s.hi = Bound::excluded(n.lo);
  }
  std::string text = "fucked up tree traversal next_back(";
  fmt_bound(text, s.hi);
  fail(text + ") on " + r.debug());
}

Iter::Keys::Keys(Iter it) : it_(std::make_unique<Iter>(std::move(it))) {}
Iter::Keys Iter::keys() && { return Keys(std::move(*this)); }

namespace {
// Keeps the three outcomes apart: the end, a failed read, and a key without its value.
std::optional<Result<IVec>> key_of(std::optional<Iter::Item> item) {
  if (!item) return std::nullopt;
  if (!*item) return Result<IVec>(std::move(*item).error());
  return Result<IVec>(std::move(item->value().first));
}
}  // namespace

std::optional<Result<IVec>> Iter::Keys::next() { return key_of(it_->next()); }
std::optional<Result<IVec>> Iter::Keys::next_back() { return key_of(it_->next_back()); }

Iter Tree::iter() const { return range(Bound::unbounded(), Bound::unbounded()); }

Iter Tree::range(Bound start, Bound end) const {
  auto s = std::make_unique<Iter::State>();
  s->tree = *this;
  // The empty key sorts first, so including it means the same as no start. There is no such
  // greatest key, so hi may stay unbounded.
  s->lo = start.kind == Bound::Kind::Unbounded ? Bound::included(IVec()) : std::move(start);
  s->hi = std::move(end);
  return Iter(std::move(s));
}

Iter Tree::scan_prefix(BytesView prefix) const {
  std::vector<std::uint8_t> upper(prefix.data(), prefix.data() + prefix.size());
  while (!upper.empty() && upper.back() == 0xFF) upper.pop_back();
  // An empty prefix or one made only of FF bytes has no key above its whole group, and everything
  // from the prefix on starts with it.
  if (upper.empty()) return range(Bound::included(prefix.to_ivec()), Bound::unbounded());
  // For the prefix 61 FF the FF is dropped and 61 becomes 62, giving the range from 61 FF up to
  // but not including 62.
  upper.back() += 1;
  return range(Bound::included(prefix.to_ivec()), Bound::excluded(IVec::from_vec(std::move(upper))));
}

// Walks the whole tree. Leaves are read one after another, so writes made meanwhile may or may not
// be counted.
Result<std::uint64_t> Tree::len() const {
  std::uint64_t n = 0;
  Iter it = iter();
  while (auto item = it.next()) {
    if (!*item) return std::move(*item).error();
    ++n;
  }
  return n;
}

Result<bool> Tree::is_empty() const {
  Iter it = iter();
  auto item = it.next();
  if (!item) return true;
  if (!*item) return std::move(*item).error();
  return false;
}

Result<void> Tree::clear() const {
  Iter it = iter();
  while (auto item = it.next()) {
    if (!*item) return std::move(*item).error();
    // Guard and gate are taken anew for each key and released before the iterator steps on, so a
    // long clear does not hold them throughout. It is not atomic: a key inserted behind the
    // iterator survives.
    Guard g = pin();
    auto gate = ConcurrencyControl::read();
    GLISK_TRY(r_->write(item->value().first.as_ref(), std::nullopt, g));
  }
  return ok();
}

}  // namespace glisk
