/*
 * Holds the tree's nodes as plain values: it encodes and decodes them, applies links to them,
 * searches them, and splits or merges them. A node covers the keys from lo up to but not including
 * hi, where an empty hi means no upper end, and it stores its keys without the first prefix_len
 * bytes, which lo and hi share. Lookups cut a full key down to that stored form, search the sorted
 * key column, and use the position found in the parallel value or pointer column. Set and Del
 * links carry keys already in stored form, while a ParentSplit carries a full key. Splits and
 * merges change the bounds, so they work out the prefix length anew and re-encode the keys where
 * it differs.
 */
#include "core/node.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "core/fatal.h"
#include "core/logging.h"

namespace glisk {
namespace {

using Span = std::span<const std::uint8_t>;

// A start equal to the size is allowed and gives an empty span, so a key that is exactly the
// node's prefix is stored as an empty key. A larger start ends here, because subspan past the end
// would be undefined behaviour.
Span suffix_from(Span s, std::size_t start) {
  if (start > s.size()) GLISK_FATAL("range start index {} out of range for slice of length {}", start, s.size());
  return s.subspan(start);
}
Span prefix_to(Span s, std::size_t end) {
  if (end > s.size()) GLISK_FATAL("range end index {} out of range for slice of length {}", end, s.size());
  return s.first(end);
}

bool equal_bytes(Span a, Span b) { return IVec::compare(a, b) == 0; }

// Position of an equal key, or the insertion position.
struct Search {
  bool found;
  // When found is false this can equal the number of keys, so found must be tested before the
  // entry is read. For keys "b" and "d", the probe "c" gives 1 and "e" gives 2.
  std::size_t pos;
};
// The heads are used only while they cover this key column; otherwise a plain lower bound over the
// keys does the work. Both ways rely on the keys being sorted.
Search binary_search(const std::vector<IVec>& keys, Span probe, const KeyHeads* heads = nullptr) {
  if (heads != nullptr && heads->covers(keys)) {
    std::size_t pos = heads->lower_bound(keys, probe);
    return Search{pos < keys.size() && equal_bytes(keys[pos].as_ref(), probe), pos};
  }
  auto it = std::lower_bound(keys.begin(), keys.end(), probe,
                             [](const IVec& k, Span p) { return IVec::compare(k.as_ref(), p) < 0; });
  std::size_t pos = static_cast<std::size_t>(it - keys.begin());
  return Search{it != keys.end() && equal_bytes(it->as_ref(), probe), pos};
}

// Rebuilds the key through the old prefix and cuts it at the new length: old prefix "ab", stored
// "2" and new length 0 give "ab2".
IVec reencode(Span old_prefix, const IVec& stored, std::size_t new_len) {
  return concat_key_skip(old_prefix, stored, new_len);
}

// The rules for a node that comes out of a split: it has at least one bound, an empty lo goes with
// no prefix, and both bounds are long enough to contain the prefix. The last rule also rejects a
// prefix together with an empty hi. A fresh root has two empty bounds and would not pass.
void check_node(const Node& n, const char* lo_empty_hi_empty, const char* lo_empty_prefix, const char* lo_len,
                const char* hi_len) {
  if (n.lo.empty() && n.hi.empty()) fatal(lo_empty_hi_empty);
  if (n.lo.empty() && n.prefix_len > 0) fatal(lo_empty_prefix);
  if (n.lo.size() < n.prefix_len) fatal(lo_len);
  if (n.hi.size() < n.prefix_len) fatal(hi_len);
}

}  // namespace

std::uint8_t prefix_length_of(Span lo, Span hi) {
  // Without an upper bound, keys of the range need not share any leading byte with lo.
  if (hi.empty()) return 0;
  // The cap keeps the result within the single byte of prefix_len. Common bytes beyond 255 simply
  // stay in the stored keys.
  std::size_t n = std::min({lo.size(), hi.size(), std::size_t{255}});
  std::size_t c = 0;
  while (c < n && lo[c] == hi[c]) ++c;
  return static_cast<std::uint8_t>(c);
}

// ---- debug forms and encodings ----

void Link::fmt_debug(std::string& out) const {
  switch (kind) {
    case Kind::Set: out += format("Set({:?}, {:?})", key, value); break;
    case Kind::Del: out += format("Del({:?})", key); break;
    case Kind::ParentMergeIntention: out += format("ParentMergeIntention({})", child); break;
    case Kind::ParentSplit: out += format("ParentSplit({:?}, {})", key, child); break;
    case Kind::ParentMergeConfirm: out += "ParentMergeConfirm"; break;
    case Kind::ChildMergeCap: out += "ChildMergeCap"; break;
  }
}

void Link::fmt_pretty(std::string& out) const {
  switch (kind) {
    case Kind::Set: out += format("Set(\n    {:?},\n    {:?},\n)", key, value); break;
    case Kind::Del: out += format("Del(\n    {:?},\n)", key); break;
    case Kind::ParentMergeIntention: out += format("ParentMergeIntention(\n    {},\n)", child); break;
    default: fmt_debug(out); break;
  }
}

// Mirrors serialize_into kind by kind, with 1 for the tag byte, so a field added to one must be
// added to the other.
std::size_t Link::serialized_size() const {
  switch (kind) {
    case Kind::Set: return 1 + ivec_size(key) + ivec_size(value);
    case Kind::Del: return 1 + ivec_size(key);
    case Kind::ParentMergeIntention: return 1 + varint_size(child);
    case Kind::ParentSplit: return 1 + ivec_size(key) + varint_size(child);
    default: return 1;
  }
}

void Link::serialize_into(Writer& w) const {
  // The enum value itself is the tag on disk, and deserialize matches it against literal numbers.
  // Renumbering Kind would change the meaning of records already written.
  w.put_u8(static_cast<std::uint8_t>(kind));
  switch (kind) {
    case Kind::Set:
      serialize_ivec(key, w);
      serialize_ivec(value, w);
      break;
    case Kind::Del: serialize_ivec(key, w); break;
    case Kind::ParentMergeIntention: serialize_varint(child, w); break;
    case Kind::ParentSplit:
      serialize_ivec(key, w);
      serialize_varint(child, w);
      break;
    default: break;
  }
}

Result<Link> Link::deserialize(Reader& r) {
  GLISK_TRY_ASSIGN(std::uint8_t tag, r.u8());
  switch (tag) {
    case 0: {
      GLISK_TRY_ASSIGN(IVec k, deserialize_ivec(r));
      GLISK_TRY_ASSIGN(IVec v, deserialize_ivec(r));
      return Link::set(std::move(k), std::move(v));
    }
    case 1: {
      GLISK_TRY_ASSIGN(IVec k, deserialize_ivec(r));
      return Link::del(std::move(k));
    }
    case 2: {
      GLISK_TRY_ASSIGN(std::uint64_t c, deserialize_varint(r));
      return Link::parent_merge_intention(c);
    }
    case 3: return Link::parent_merge_confirm();
    case 4: return Link::child_merge_cap();
    case 5: {
      GLISK_TRY_ASSIGN(IVec at, deserialize_ivec(r));
      GLISK_TRY_ASSIGN(std::uint64_t to, deserialize_varint(r));
      return Link::parent_split(std::move(at), to);
    }
    // An unknown tag is returned as an error for the caller to handle, unlike a broken node
    // invariant, which is fatal.
    default: return Error::corruption();
  }
}

void Data::fmt_debug(std::string& out) const {
  if (is_index()) {
    out += format("Index(Index {{ keys: {:?}, pointers: {:?} }})", keys, pointers);
  } else {
    out += format("Leaf(Leaf {{ keys: {:?}, values: {:?} }})", keys, values);
  }
}

std::size_t Data::serialized_size() const {
  std::size_t n = 1 + varint_size(keys.size());
  for (const auto& k : keys) n += ivec_size(k);
  if (is_index()) {
    for (auto p : pointers) n += varint_size(p);
  } else {
    for (const auto& v : values) n += ivec_size(v);
  }
  return n;
}

void Data::serialize_into(Writer& w) const {
  // The tag is spelled out because it runs opposite to the enum: Index is 0 in Kind but 1 in the
  // encoding. Casting kind here would swap leaves and index nodes.
  w.put_u8(is_index() ? 1 : 0);
  serialize_varint(keys.size(), w);
  for (const auto& k : keys) serialize_ivec(k, w);
  if (is_index()) {
    for (auto p : pointers) serialize_varint(p, w);
  } else {
    for (const auto& v : values) serialize_ivec(v, w);
  }
}

Result<Data> Data::deserialize(Reader& r) {
  GLISK_TRY_ASSIGN(std::uint8_t tag, r.u8());
  if (tag > 1) return Error::corruption();
  // The count is input, so no space is reserved from it; the columns grow only as entries are
  // really read.
  GLISK_TRY_ASSIGN(std::uint64_t n, deserialize_varint(r));
  Data d;
  d.kind = tag == 1 ? Kind::Index : Kind::Leaf;
  // A count can announce more than the window holds; the sequences end early then.
  for (std::uint64_t i = 0; i < n && !r.empty(); ++i) {
    GLISK_TRY_ASSIGN(IVec k, deserialize_ivec(r));
    d.keys.push_back(std::move(k));
  }
  // The second column is read under the same count. If n is 5 and the window ends after three
  // pointers, five keys meet three pointers and the check below rejects the body.
  for (std::uint64_t i = 0; i < n && !r.empty(); ++i) {
    if (d.is_index()) {
      GLISK_TRY_ASSIGN(std::uint64_t p, deserialize_varint(r));
      d.pointers.push_back(p);
    } else {
      GLISK_TRY_ASSIGN(IVec v, deserialize_ivec(r));
      d.values.push_back(std::move(v));
    }
  }
  // Every node operation pairs the i-th key with the i-th value or pointer, so a
  // body whose counts disagree must never become a node.
  if (d.keys.size() != (d.is_index() ? d.pointers.size() : d.values.size())) return Error::corruption();
  return d;
}

void Node::fmt_debug(std::string& out) const {
  out += format("Node {{ prefix_len: {}, next: {:?}, merging_child: {:?}, merging: {}, lo: {:?}, hi: {:?}, data: {:?} }}",
                static_cast<unsigned>(prefix_len), next, merging_child, merging, lo, hi, data);
}

std::size_t Node::serialized_size() const {
  // The fixed 2 stands for the merging flag and prefix_len, one byte each.
  return optional_pid_size(next) + optional_pid_size(merging_child) + 2 + ivec_size(lo) + ivec_size(hi) +
         data.serialized_size();
}

void Node::serialize_into(Writer& w) const {
  // The order of these calls is the format, and deserialize reads the fields in the same order.
  serialize_optional_pid(next, w);
  serialize_optional_pid(merging_child, w);
  serialize_bool(merging, w);
  w.put_u8(prefix_len);
  serialize_ivec(lo, w);
  serialize_ivec(hi, w);
  data.serialize_into(w);
}

Result<Node> Node::deserialize(Reader& r) {
  Node n;
  GLISK_TRY_ASSIGN(n.next, deserialize_optional_pid(r));
  GLISK_TRY_ASSIGN(n.merging_child, deserialize_optional_pid(r));
  if (r.remaining() < 2) return Error::corruption();
  GLISK_TRY_ASSIGN(n.merging, deserialize_bool(r));
  GLISK_TRY_ASSIGN(n.prefix_len, r.u8());
  GLISK_TRY_ASSIGN(n.lo, deserialize_ivec(r));
  GLISK_TRY_ASSIGN(n.hi, deserialize_ivec(r));
  GLISK_TRY_ASSIGN(n.data, Data::deserialize(r));
  return n;
}

// ---- predicates and key encoding ----

void Node::prefetch_cells() const {
  for (const auto& k : data.keys) k.prefetch_cell();
  for (const auto& v : data.values) v.prefetch_cell();
}

// False during a merge, whatever the length. The limits themselves are still allowed: a leaf is
// oversized from 17 entries, an index node from 257.
bool Node::is_oversized() const {
  return is_merge_free() && data.len() > (data.is_index() ? 256u : 16u);
}

// A leaf is undersized at 3 entries or fewer, an index node at 63 or fewer. A node split just past
// its upper limit stays well clear of this: 17 entries become 9 and 8, and 257 become 129 and 128.
bool Node::is_undersized() const {
  return is_merge_free() && data.len() < (data.is_index() ? 64u : 4u);
}

// The prefix is read from lo, so lo, prefix_len and the stored keys have to change together.
IVec Node::decode_key(Span stored) const { return concat_key(prefix_to(lo.as_ref(), prefix_len), stored); }

// The range checks make the cut lossless: a key between lo and hi begins with the bytes those two
// share. With lo "user1", hi "user5" and prefix_len 4, "user37" becomes "37". The result is a view
// into the caller's key and lives no longer than it.
Span Node::encode_key(Span key) const {
  if (IVec::compare(lo.as_ref(), key) > 0) fail("assertion failed: *self.lo <= *key");
  if (!hi.empty() && IVec::compare(hi.as_ref(), key) <= 0) fail("assertion failed: *self.hi > *key");
  return suffix_from(key, prefix_len);
}

namespace {

// Where a Set lands in a leaf; the checks every Set passes first.
Search set_position(const Node& n, const Link& link, const KeyHeads* heads) {
  // The link's key has no prefix, so it is compared with what follows the prefix in hi. As hi is
  // exclusive, an equal key is refused too.
  if (!n.hi.empty()) {
    Span hi_stored = suffix_from(n.hi.as_ref(), n.prefix_len);
    if (IVec::compare(link.key.as_ref(), hi_stored) >= 0)
      fail("assertion failed: *key < self.hi[self.prefix_len as usize..]");
  }
  if (n.data.is_index()) fail("tried to Set a value to an index");
  return binary_search(n.data.keys, link.key.as_ref(), heads);
}

// No bound is checked for a Del: a key that is absent is just not found, and the callers then
// leave the entries as they are.
Search del_position(const Node& n, const Link& link, const KeyHeads* heads) {
  if (n.data.is_index()) fail("tried to attach a Del to an Index chain");
  return binary_search(n.data.keys, link.key.as_ref(), heads);
}

// Where a separator goes in an index node (found: it is there already).
Search split_position(const Node& n, Span stored, const KeyHeads* heads) {
  if (n.data.is_leaf()) fail("tried to attach a ParentSplit to a Leaf chain");
  Search s = binary_search(n.data.keys, stored, heads);
  // A separator that is present already is no error; callers see found and insert nothing.
  if (s.found) {
    GLISK_DEBUG("glisk::node", "parent_split skipped because parent already contains child at split point due to deep race");
  }
  return s;
}

// Appends [b, e) of a column: IVecs uncounted unless `counted`. A copy of an IVec is its
// bytes (and a count for a shared cell), so the run goes over in one block instead of one
// string at a time, and only the shared cells are counted after it.
template <class T>
void append(std::vector<T>& out, const T* b, const T* e, bool counted) {
  if constexpr (std::is_same_v<T, IVec>) {
    std::size_t at = out.size();
    std::size_t n = static_cast<std::size_t>(e - b);
    out.resize(at + n);
    // The resize filled these slots with default IVecs, and their bytes are overwritten without a
    // destructor running, so a default IVec must own nothing.
    if (n != 0) std::memcpy(static_cast<void*>(out.data() + at), static_cast<const void*>(b), n * sizeof(IVec));
    if (counted) {
      for (std::size_t i = at; i < at + n; ++i) out[i].count();
    }
  } else {
    out.insert(out.end(), b, e);
  }
}

// A copy of a sorted column with `item` put in at `pos` (Insert), put over the entry at
// `pos` (Replace), that entry taken out (Erase), or unchanged (Keep). `item` is counted;
// the entries kept are counted unless told otherwise.
template <class T>
std::vector<T> copy_edited(const std::vector<T>& src, LinkEdit::Kind kind, std::size_t pos, const T* item,
                           bool counted = true) {
  std::vector<T> out;
  const T* b = src.data();
  const T* e = b + src.size();
  if (kind == LinkEdit::Kind::Keep) {
    out.reserve(src.size());
    append(out, b, e, counted);
    return out;
  }
  // Reserving the final size means one allocation per column. An Erase follows only from a key
  // that was found, so the source is not empty and the subtraction cannot wrap.
  out.reserve(kind == LinkEdit::Kind::Insert ? src.size() + 1
                                             : kind == LinkEdit::Kind::Erase ? src.size() - 1 : src.size());
  // The tail starts at pos for an Insert and one later otherwise. With a, b, c and pos 1, Insert
  // gives a, x, b, c, Replace gives a, x, c, and Erase gives a, c.
  append(out, b, b + pos, counted);
  if (kind != LinkEdit::Kind::Erase) out.push_back(*item);
  append(out, b + pos + (kind == LinkEdit::Kind::Insert ? 0 : 1), e, counted);
  return out;
}

// Applies `fn` to every entry of a copy made with `edit` that it kept from its source: all
// but the one the edit inserted, or whose value it replaced.
template <class Fn>
void for_kept(Data& d, const LinkEdit& edit, Fn fn) {
  using K = LinkEdit::Kind;
  // An Insert leaves a gap in both columns, a Replace only in the values, since the key stays the
  // source's. In a copy of five entries made by an Insert at 2, fn sees entries 0, 1, 3 and 4 of
  // each column. After an Erase the copy has nothing of its own, so every entry is visited.
  bool gap = edit.kind == K::Insert;
  for (std::size_t i = 0; i < d.keys.size(); ++i) {
    if (gap && i == edit.pos) continue;
    fn(d.keys[i]);
  }
  bool value_gap = gap || edit.kind == K::Replace;
  for (std::size_t i = 0; i < d.values.size(); ++i) {
    if (value_gap && i == edit.pos) continue;
    fn(d.values[i]);
  }
}

// Everything of the node but its entries.
Node shell_of(const Node& n) {
  // The entry columns stay empty for the caller to fill. The bounds are ordinary copies even when
  // entries are shared, so count_kept and forget_kept need not deal with them.
  Node s;
  s.prefix_len = n.prefix_len;
  s.next = n.next;
  s.merging_child = n.merging_child;
  s.merging = n.merging;
  s.lo = n.lo;
  s.hi = n.hi;
  s.data.kind = n.data.kind;
  return s;
}

}  // namespace

// ---- applying links ----

void Node::apply(const Link& link) {
  // A ChildMergeCap is the last link a node accepts; once merging is set, any further one is
  // fatal, a second cap included.
  if (merging) fail("somehow a link was applied to a node after it was merged");
  switch (link.kind) {
    case Link::Kind::Set: {
      Search s = set_position(*this, link, nullptr);
      if (s.found) {
        data.values[s.pos] = link.value;
      } else {
        data.keys.insert(data.keys.begin() + static_cast<std::ptrdiff_t>(s.pos), link.key);
        data.values.insert(data.values.begin() + static_cast<std::ptrdiff_t>(s.pos), link.value);
      }
      return;
    }
    case Link::Kind::Del: {
      Search s = del_position(*this, link, nullptr);
      if (s.found) {
        data.keys.erase(data.keys.begin() + static_cast<std::ptrdiff_t>(s.pos));
        data.values.erase(data.values.begin() + static_cast<std::ptrdiff_t>(s.pos));
      }
      return;
    }
    case Link::Kind::ParentMergeIntention: {
      // There is room for one child, so a second intention before the confirm is fatal instead of
      // overwriting the first.
      if (merging_child)
        GLISK_FAIL("trying to merge {:?} into node {:?} which is already merging another child", link, *this);
      // Page 0 holds the META record and cannot be a child.
      if (link.child == 0) fail("called `Option::unwrap()` on a `None` value");
      merging_child = link.child;
      return;
    }
    case Link::Kind::ParentMergeConfirm: {
      if (!merging_child) fail("assertion failed: self.merging_child.is_some()");
      PageId child = *merging_child;
      merging_child.reset();
      if (data.is_leaf()) fail("parent_merge_confirm called on leaf data");
      // The confirm names no child, so the one recorded by the intention is looked up. Removing
      // its key and pointer hands its range to the entry on its left: with keys "", "g" and "p",
      // once "g" is gone index_next_node sends "k" to the first pointer.
      auto it = std::find(data.pointers.begin(), data.pointers.end(), child);
      if (it == data.pointers.end()) fail("called `Option::unwrap()` on a `None` value");
      auto pos = it - data.pointers.begin();
      data.keys.erase(data.keys.begin() + pos);
      data.pointers.erase(it);
      return;
    }
    case Link::Kind::ChildMergeCap: merging = true; return;
    case Link::Kind::ParentSplit: (void)parent_split(link.key.as_ref(), link.child); return;
  }
}

Node Node::with_link(const Link& link) const { return with_link(link, nullptr); }

// ParentSplit, Set and Del each build the copy in one pass; the other kinds copy the whole node
// and run apply on it.
Node Node::with_link(const Link& link, LinkEdit* edit, const KeyHeads* heads) const {
  // Reset first, so a return that changes nothing, or one by way of apply, reports Keep and
  // unshared.
  if (edit != nullptr) *edit = LinkEdit{};
  if (link.kind == Link::Kind::ParentSplit) {
    // The one-pass paths bypass apply, so each has to make this check itself.
    if (merging) fail("somehow a link was applied to a node after it was merged");
    std::size_t pos = 0;
    std::optional<Node> out = with_parent_split(link.key.as_ref(), link.child, &pos, heads);
    if (!out) return *this;
    // An ordinary copy: the position only tells where the separator went.
    if (edit != nullptr) *edit = LinkEdit{LinkEdit::Kind::Insert, false, static_cast<std::uint32_t>(pos)};
    return std::move(*out);
  }
  if (link.kind != Link::Kind::Set && link.kind != Link::Kind::Del) {
    Node copy = *this;
    copy.apply(link);
    return copy;
  }
  if (merging) fail("somehow a link was applied to a node after it was merged");
  Search s = link.kind == Link::Kind::Set ? set_position(*this, link, heads) : del_position(*this, link, heads);
  if (link.kind == Link::Kind::Del && !s.found) return *this;
  using K = LinkEdit::Kind;
  LinkEdit e;
  e.kind = link.kind == Link::Kind::Del ? K::Erase : s.found ? K::Replace : K::Insert;
  // For a Set or Del, passing an edit is what turns sharing on, and with it the caller takes on
  // the duty to settle the counts.
  e.shared = edit != nullptr;
  e.pos = static_cast<std::uint32_t>(s.pos);
  // Counting each kept cell would wait for its line, seldom in cache.
  if (!e.shared) prefetch_cells();
  Node out = shell_of(*this);
  out.data.pointers = data.pointers;
  // A Replace keeps the key already stored, so the key column is copied whole and only the value
  // column takes the link's entry.
  out.data.keys = copy_edited(data.keys, e.kind == K::Replace ? K::Keep : e.kind, s.pos, &link.key, !e.shared);
  out.data.values = copy_edited(data.values, e.kind, s.pos, &link.value, !e.shared);
  if (edit != nullptr) *edit = e;
  return out;
}

// The link's own entry was counted when it was copied in, so only the kept ones are counted here.
// This must run once per copy, as a second call would count them again.
void Node::count_kept(const LinkEdit& edit) {
  if (!edit.shared) return;
  for_kept(data, edit, [](IVec& v) { v.count(); });
}

void Node::forget_kept(const LinkEdit& edit) {
  if (!edit.shared) return;
  // What the copy left out is released here; everything else then goes in one sweep.
  using K = LinkEdit::Kind;
  auto release = [](IVec& v) { IVec gone = std::move(v); };
  // The copy has no part in an erased pair or a replaced value, so wiping these without a release
  // would leak their cells. The key of a Replace does live on in the copy and must not be
  // released. After an Insert the source has nothing to release.
  if (edit.kind == K::Erase) release(data.keys[edit.pos]);
  if (edit.kind == K::Erase || edit.kind == K::Replace) release(data.values[edit.pos]);
  for (std::vector<IVec>* column : {&data.keys, &data.values}) {
    // Overwriting the bytes skips the destructors, so the counts stay as they are and now stand
    // for the copy's entries. The columns keep their length and still destroy their elements
    // later, which relies on an IVec of zero bytes releasing nothing.
    if (!column->empty()) std::memset(static_cast<void*>(column->data()), 0, column->size() * sizeof(IVec));
  }
}

// ---- lookups ----

std::pair<std::size_t, PageId> Node::index_next_node(Span key, const KeyHeads* heads) const {
  if (data.is_leaf()) fail("index_next_node called on leaf");
  Span probe = suffix_from(key, prefix_len);
  std::optional<std::size_t> pos;
  if (heads != nullptr && heads->covers(data.keys)) {
    // The entry wanted is the last key not above the probe, one before the upper bound. For keys
    // "", "g" and "p", the probes "g" and "k" both give 2 here and so position 1.
    std::size_t above = heads->upper_bound(data.keys, probe);
    if (above > 0) pos = above - 1;
  } else {
    pos = greatest_lower_bound_search(data.keys, probe);
  }
  // Reached when every key is above the probe. It cannot happen for a key within the bounds if the
  // first stored key is the stored form of lo.
  if (!pos) fail("failed to traverse index");
  return {*pos, data.pointers[*pos]};
}

// The pointers lead into the node's own columns and hold only until it is changed or destroyed.
// The key must already lie within the bounds, which are not checked here: under the prefix "user",
// "item37" would also be cut to "37" and match the entry of "user37".
std::optional<std::pair<const IVec*, const IVec*>> Node::leaf_pair_for_key(Span key, const KeyHeads* heads) const {
  if (data.is_index()) fail("leaf_pair_for_key called on index node");
  Span probe = suffix_from(key, prefix_len);
  Search s = binary_search(data.keys, probe, heads);
  if (!s.found) return std::nullopt;
  return std::make_pair(&data.keys[s.pos], &data.values[s.pos]);
}

// Checks the bounds that leaf_pair_for_key takes for granted. The key comes back in stored form,
// as Set and Del links carry it, even when there is no value.
std::pair<IVec, std::optional<IVec>> Node::stored_key_and_value(Span key, const KeyHeads* heads) const {
  if (IVec::compare(key, lo.as_ref()) < 0) fail("assertion failed: key >= self.lo.as_ref()");
  if (!hi.empty() && IVec::compare(key, hi.as_ref()) >= 0) fail("assertion failed: key < self.hi.as_ref()");
  if (auto pair = leaf_pair_for_key(key, heads)) return {*pair->first, *pair->second};
  return {IVec::from_slice(suffix_from(key, prefix_len)), std::nullopt};
}

std::optional<std::pair<IVec, IVec>> Node::successor(const Bound& bound) const {
  if (data.is_index()) fail("assertion failed: !self.data.is_index()");
  // The range may begin before this node, so the search starts at the larger of lo and the bound's
  // key; encode_key is fatal for a key below lo.
  Span start = lo.as_ref();
  if (bound.kind != Bound::Kind::Unbounded && IVec::compare(bound.key.as_ref(), lo.as_ref()) > 0)
    start = bound.key.as_ref();
  Span probe = encode_key(start);
  Search s = binary_search(data.keys, probe);
  std::size_t i = s.pos;
  // None speaks for this node alone; entries past hi belong to other nodes.
  if (i >= data.keys.size()) return std::nullopt;
  // Steps past the entry equal to the bound: with keys "b" and "d", Excluded "b" gives "d" while
  // Included "b" gives "b".
  if (bound.kind == Bound::Kind::Excluded) {
    Span k = suffix_from(bound.key.as_ref(), prefix_len);
    while (equal_bytes(data.keys[i].as_ref(), k)) {
      ++i;
      if (i >= data.keys.size()) return std::nullopt;
    }
  }
  return std::make_pair(decode_key(data.keys[i].as_ref()), data.values[i]);
}

std::optional<std::pair<IVec, IVec>> Node::predecessor(const Bound& bound) const {
  if (data.is_index()) fail("assertion failed: !self.data.is_index()");
  Span probe;
  if (bound.kind == Bound::Kind::Included) {
    probe = encode_key(bound.key.as_ref());
  } else if (bound.kind == Bound::Kind::Excluded) {
    // An excluded key may equal hi, as bound_fits_node_hi allows, and encode_key would be fatal
    // for it, so only the prefix is cut off.
    probe = suffix_from(bound.key.as_ref(), prefix_len);
  } else {
    if (hi.empty()) {
      // With no upper end this is the rightmost node, and its last entry is the answer.
      if (data.keys.empty()) return std::nullopt;
      std::size_t last = data.keys.size() - 1;
      return std::make_pair(decode_key(data.keys[last].as_ref()), data.values[last]);
    }
    probe = encode_key(hi.as_ref());
  }
  Search s = binary_search(data.keys, probe);
  std::size_t i;
  if (s.found) {
    i = s.pos;
  } else {
    // The insertion position is that of the first larger key, so the predecessor sits just before
    // it. With keys "b" and "d", the probe "c" gives position 1 and so "b"; the probe "a" gives 0,
    // and nothing is smaller.
    if (s.pos == 0) return std::nullopt;
    i = s.pos - 1;
  }
  if (bound.kind == Bound::Kind::Excluded) {
    while (equal_bytes(data.keys[i].as_ref(), probe)) {
      if (i == 0) return std::nullopt;
      --i;
    }
  }
  return std::make_pair(decode_key(data.keys[i].as_ref()), data.values[i]);
}

bool bound_fits_node_hi(const Node& node, const Bound& bound) {
  if (node.hi.empty()) return true;
  switch (bound.kind) {
    case Bound::Kind::Included: return node.hi > bound.key;
    // Equality fits here because hi is exclusive: with hi "m", all that lies below an excluded "m"
    // ends inside this node. An included "m" would belong to the next one.
    case Bound::Kind::Excluded: return node.hi >= bound.key;
    case Bound::Kind::Unbounded: return false;
  }
  return false;
}

bool bound_fits_node_lo(const Node& node, const Bound& bound, bool forward) {
  switch (bound.kind) {
    case Bound::Kind::Included: return node.lo <= bound.key;
    // Going backward, a node that starts exactly at the excluded key holds nothing below it, so lo
    // must be strictly smaller. An empty lo passes regardless, since no node lies further left.
    case Bound::Kind::Excluded: return forward ? node.lo <= bound.key : (node.lo < bound.key || node.lo.empty());
    case Bound::Kind::Unbounded: return forward ? node.lo.empty() : node.hi.empty();
  }
  return false;
}

// ---- shape changes ----

std::pair<Node, Node> Node::split() && {
  Node& left = *this;
  Span prefix = prefix_to(lo.as_ref(), prefix_len);
  std::vector<std::uint8_t> prefix_copy(prefix.begin(), prefix.end());
  prefix = prefix_copy;
  std::size_t n = data.keys.size();
  // The right half starts at n / 2 + 1, which for two entries is already past the last one. Three
  // entries split into two and one.
  if (n < 3) GLISK_FAIL("index out of bounds: the len is {} but the index is {}", n, n / 2 + 1);
  std::size_t h = n / 2;
  auto cut = static_cast<std::ptrdiff_t>(h + 1);

  IVec split_point;
  if (data.is_leaf()) {
    Span l = data.keys[h].as_ref();
    Span r = data.keys[h + 1].as_ref();
    std::size_t c = 0, m = std::min(l.size(), r.size());
    while (c < m && l[c] == r[c]) ++c;
    // The shortest start of the right key that still sorts above the left key is enough to part
    // two leaves: "apple" and "apricot" give "apr". Because the left key is the smaller, the right
    // one always has a byte at position c.
    split_point = concat_key(prefix, prefix_to(r, c + 1));
  } else {
    // An index node takes its key whole, so the right half's first key equals its lo. A shorter
    // separator would leave keys between the two with no entry to follow.
    split_point = concat_key(prefix, data.keys[h + 1].as_ref());
  }
  // An empty split point would become the left half's hi and read as no upper end.
  if (split_point.empty()) fail("assertion failed: !split_point.is_empty()");

  std::uint8_t r_len = prefix_length_of(split_point.as_ref(), hi.as_ref());
  // The split point and hi both begin with the old prefix, so what they share can only be as long
  // or longer.
  if (r_len < prefix_len)
    GLISK_FAIL("new prefix length {} should be greater than or equal to the old prefix length {}",
                static_cast<unsigned>(r_len), static_cast<unsigned>(prefix_len));

  Node right;
  right.data.kind = data.kind;
  right.data.keys.assign(std::make_move_iterator(data.keys.begin() + cut), std::make_move_iterator(data.keys.end()));
  data.keys.erase(data.keys.begin() + cut, data.keys.end());
  if (data.is_leaf()) {
    right.data.values.assign(std::make_move_iterator(data.values.begin() + cut),
                             std::make_move_iterator(data.values.end()));
    data.values.erase(data.values.begin() + cut, data.values.end());
  } else {
    right.data.pointers.assign(data.pointers.begin() + cut, data.pointers.end());
    data.pointers.erase(data.pointers.begin() + cut, data.pointers.end());
  }
  if (r_len != prefix_len) {
    for (auto& k : right.data.keys) k = reencode(prefix, k, r_len);
  }
  right.lo = split_point;
  right.hi = hi;
  right.prefix_len = r_len;
  // The right half takes over the link to the old sibling. The left half ends up with none, since
  // no page id for the right half is known here.
  right.next = next;

  left.hi = split_point;
  // Narrower bounds can share more bytes, which shortens the stored keys. With lo "a" and hi "b"
  // nothing is shared; after a split at "apr" the left half shares "a", and its "apple" is stored
  // as "pple".
  std::uint8_t l_len = prefix_length_of(lo.as_ref(), split_point.as_ref());
  if (l_len != prefix_len) {
    for (auto& k : data.keys) k = reencode(prefix, k, l_len);
  }
  left.prefix_len = l_len;
  left.next.reset();

  if (left.hi.empty() && left.prefix_len != 0)
    GLISK_FAIL("assertion `left == right` failed\n  left: {}\n right: 0", static_cast<unsigned>(left.prefix_len));
  check_node(left, "assertion failed: !(self.lo.is_empty() && self.hi.is_empty())",
             "assertion failed: !(self.lo.is_empty() && (self.prefix_len > 0))",
             "assertion failed: self.lo.len() >= self.prefix_len as usize",
             "assertion failed: self.hi.len() >= self.prefix_len as usize");
  check_node(right, "assertion failed: !(right.lo.is_empty() && right.hi.is_empty())",
             "assertion failed: !(right.lo.is_empty() && (right.prefix_len > 0))",
             "assertion failed: right.lo.len() >= right.prefix_len as usize",
             "assertion failed: right.hi.len() >= right.prefix_len as usize");
  for (const Node* x : {&left, &right}) {
    if (!x->lo.empty() && !x->hi.empty() && !(x->lo < x->hi)) fail(to_debug(*x));
  }
  Node left_out = std::move(left);
  return {std::move(left_out), std::move(right)};
}

// The new entry lands right after the child that was split. With keys "" and "m" and pointers 4
// and 7, the separator "g" to page 9 gives "", "g", "m" and 4, 9, 7, so keys from "g" up to "m"
// now lead to 9.
bool Node::parent_split(Span at, PageId to) {
  Span stored = suffix_from(at, prefix_len);
  Search s = split_position(*this, stored, nullptr);
  if (s.found) return false;
  data.keys.insert(data.keys.begin() + static_cast<std::ptrdiff_t>(s.pos), IVec::from_slice(stored));
  data.pointers.insert(data.pointers.begin() + static_cast<std::ptrdiff_t>(s.pos), to);
  return true;
}

bool Node::lacks_separator(Span at, const KeyHeads* heads) const {
  return !split_position(*this, suffix_from(at, prefix_len), heads).found;
}

std::optional<Node> Node::with_parent_split(Span at, PageId to, std::size_t* pos, const KeyHeads* heads) const {
  Span stored = suffix_from(at, prefix_len);
  Search s = split_position(*this, stored, heads);
  if (s.found) return std::nullopt;
  if (pos != nullptr) *pos = s.pos;
  Node out = shell_of(*this);
  IVec separator = IVec::from_slice(stored);
  out.data.keys = copy_edited(data.keys, LinkEdit::Kind::Insert, s.pos, &separator);
  out.data.pointers = copy_edited(data.pointers, LinkEdit::Kind::Insert, s.pos, &to);
  out.data.values = data.values;
  return out;
}

Node Node::merged_with_right(const Node& left, const Node& right) {
  Node m = left;
  // Wider bounds can share less, so stored keys may grow. With bounds "ab1" to "ab5" on the left
  // and "ab5" to "b" on the right, the prefix drops from 2 to 0 and the left's "2" becomes "ab2".
  std::uint8_t len = prefix_length_of(left.lo.as_ref(), right.hi.as_ref());
  if (len != left.prefix_len) {
    Span lp = prefix_to(left.lo.as_ref(), left.prefix_len);
    for (auto& k : m.data.keys) k = reencode(lp, k, len);
  }
  m.prefix_len = len;
  if (left.data.kind != right.data.kind) fail("Can't merge incompatible Data!");
  Span rp = prefix_to(right.lo.as_ref(), right.prefix_len);
  // The right's entries are appended without a search, so it must be the direct right neighbour,
  // with all its keys above the left's.
  for (std::size_t i = 0; i < right.data.keys.size(); ++i) {
    m.data.keys.push_back(len == right.prefix_len ? right.data.keys[i] : reencode(rp, right.data.keys[i], len));
    if (right.data.is_leaf()) {
      m.data.values.push_back(right.data.values[i]);
    } else {
      m.data.pointers.push_back(right.data.pointers[i]);
    }
  }
  m.hi = right.hi;
  // Taking the right node's sibling link drops that node from the chain; the merge state stays
  // that of the left.
  m.next = right.next;
  return m;
}

// The single empty key is at or below any probe, so every key leads to the child. Both bounds stay
// empty: the root covers the whole key space.
Node Node::new_root(PageId child) {
  Node n;
  n.data = Data::index({IVec()}, {child});
  return n;
}

// Keys below the separator lead to the old root, the separator itself and all above it to the
// right page. With prefix_len 0, the full key is also its stored form.
Node Node::new_root_over_split(PageId old_root, IVec at, PageId right) {
  Node n;
  n.data = Data::index({IVec(), std::move(at)}, {old_root, right});
  return n;
}

}  // namespace glisk
