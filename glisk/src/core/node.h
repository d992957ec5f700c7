// glisk tree nodes: `Node` (bounds, prefix compression, sibling link, merge state,
// Leaf or Index payload), `Link` (the deltas Set, Del, ParentMergeIntention,
// ParentMergeConfirm, ChildMergeCap, ParentSplit), their byte encodings, applying links,
// lookups and iteration steps, splits, merges and new roots. All keys compare
// as unsigned bytes with a proper prefix first. Broken invariants are fatal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ivec.h"
#include "core/key_heads.h"
#include "core/result.h"
#include "core/serialize.h"
#include "core/types.h"

namespace glisk {

struct Link {
  enum class Kind : std::uint8_t {
    Set = 0,
    Del = 1,
    ParentMergeIntention = 2,
    ParentMergeConfirm = 3,
    ChildMergeCap = 4,
    ParentSplit = 5,
  };
  Kind kind = Kind::ChildMergeCap;
  IVec key;
  IVec value;
  PageId child = 0;

  static Link set(IVec k, IVec v) { return Link{Kind::Set, std::move(k), std::move(v), 0}; }
  static Link del(IVec k) { return Link{Kind::Del, std::move(k), IVec(), 0}; }
  static Link parent_merge_intention(PageId c) { return Link{Kind::ParentMergeIntention, IVec(), IVec(), c}; }
  static Link parent_merge_confirm() { return Link{Kind::ParentMergeConfirm, IVec(), IVec(), 0}; }
  static Link child_merge_cap() { return Link{Kind::ChildMergeCap, IVec(), IVec(), 0}; }
  // An index node gains the separator `at` (a full key) of its child split off to `to`: a
  // delta of a few bytes in the log instead of the whole node again.
  static Link parent_split(IVec at, PageId to) { return Link{Kind::ParentSplit, std::move(at), IVec(), to}; }

  bool operator==(const Link&) const = default;
  std::size_t serialized_size() const;
  void serialize_into(Writer& w) const;
  static Result<Link> deserialize(Reader& r);
  void fmt_debug(std::string& out) const;
  // The indented form: each field on its own line, four spaces in, with a trailing comma.
  void fmt_pretty(std::string& out) const;
};

// How a one-pass copy of a leaf (`Node::with_link`) differs from its source: the entry at
// `pos` is the link's own (Insert: key and value; Replace: the value) or is left out (Erase);
// every other entry is kept. `shared`: the kept entries share their cells with the source
// without counting them (see `Node::count_kept` and `Node::forget_kept`). An index node
// that gains a separator reports it as an Insert at its position, never shared.
struct LinkEdit {
  enum class Kind : std::uint8_t { Keep, Insert, Replace, Erase };
  Kind kind = Kind::Keep;
  bool shared = false;
  std::uint32_t pos = 0;
};

struct Data {
  enum class Kind : std::uint8_t { Index, Leaf };
  Kind kind = Kind::Leaf;
  std::vector<IVec> keys;
  std::vector<IVec> values;      // Leaf
  std::vector<PageId> pointers;  // Index

  static Data empty_leaf() { return Data{}; }
  static Data leaf(std::vector<IVec> k, std::vector<IVec> v) { return Data{Kind::Leaf, std::move(k), std::move(v), {}}; }
  static Data index(std::vector<IVec> k, std::vector<PageId> p) {
    return Data{Kind::Index, std::move(k), {}, std::move(p)};
  }
  bool is_index() const { return kind == Kind::Index; }
  bool is_leaf() const { return kind == Kind::Leaf; }
  std::size_t len() const { return keys.size(); }

  bool operator==(const Data&) const = default;
  std::size_t serialized_size() const;
  void serialize_into(Writer& w) const;
  // Keys and values (or pointers) whose counts disagree are Corruption.
  static Result<Data> deserialize(Reader& r);
  void fmt_debug(std::string& out) const;
};

// One end of an iteration range, with a full key.
struct Bound {
  enum class Kind { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  IVec key;
  static Bound included(IVec k) { return Bound{Kind::Included, std::move(k)}; }
  static Bound excluded(IVec k) { return Bound{Kind::Excluded, std::move(k)}; }
  static Bound unbounded() { return Bound{}; }
};

struct Node {
  std::uint8_t prefix_len = 0;
  std::optional<PageId> next;
  std::optional<PageId> merging_child;
  bool merging = false;
  IVec lo;
  IVec hi;
  Data data;

  bool operator==(const Node&) const = default;

  // Size rules.
  bool is_oversized() const;
  bool is_undersized() const;
  bool is_merge_free() const { return !merging && !merging_child; }
  // Loads the shared cells of every entry ahead of a copy or release of the node.
  void prefetch_cells() const;

  // Prefix compression.
  IVec decode_key(std::span<const std::uint8_t> stored) const;
  std::span<const std::uint8_t> encode_key(std::span<const std::uint8_t> key) const;

  void apply(const Link& link);
  // A copy of this node with `link` applied, as `apply` on a copy would give (the same
  // checks), built in one pass: a new entry goes straight into its place instead of into a
  // copy that then grows.
  Node with_link(const Link& link) const;
  // The same copy with its kept entries shared uncounted when `edit->shared` comes back
  // true (a Set or a Del that removes; otherwise an ordinary copy): before either node is
  // destroyed, the copy must `count_kept` or this node `forget_kept`, with that edit.
  // `heads`, when given, are those of `data.keys`: the link's place is found through them.
  Node with_link(const Link& link, LinkEdit* edit, const KeyHeads* heads = nullptr) const;
  // On such a copy: counts the kept entries, which makes it an ordinary node.
  void count_kept(const LinkEdit& edit);
  // On the source of such a copy: empties the kept entries without releasing them; the copy
  // owns them from then on.
  void forget_kept(const LinkEdit& edit);

  // Lookups. `heads`, when given, are the heads of `data.keys` (see KeyHeads).
  std::pair<std::size_t, PageId> index_next_node(std::span<const std::uint8_t> key,
                                                 const KeyHeads* heads = nullptr) const;
  std::optional<std::pair<const IVec*, const IVec*>> leaf_pair_for_key(std::span<const std::uint8_t> key,
                                                                       const KeyHeads* heads = nullptr) const;
  std::pair<IVec, std::optional<IVec>> stored_key_and_value(std::span<const std::uint8_t> key,
                                                            const KeyHeads* heads = nullptr) const;
  std::optional<std::pair<IVec, IVec>> successor(const Bound& bound) const;
  std::optional<std::pair<IVec, IVec>> predecessor(const Bound& bound) const;

  // Shape changes.
  std::pair<Node, Node> split() &&;
  bool parent_split(std::span<const std::uint8_t> at, PageId to);
  // Whether `parent_split` would put the separator in (the node does not have it yet).
  bool lacks_separator(std::span<const std::uint8_t> at, const KeyHeads* heads = nullptr) const;
  // A copy of this index node with the separator inserted as `parent_split` would, built
  // in one pass; none when the node has it already. `pos`, when given, receives the
  // separator's position.
  std::optional<Node> with_parent_split(std::span<const std::uint8_t> at, PageId to, std::size_t* pos = nullptr,
                                        const KeyHeads* heads = nullptr) const;
  static Node merged_with_right(const Node& left, const Node& right);
  static Node new_root(PageId child);
  static Node new_root_over_split(PageId old_root, IVec at, PageId right);

  std::size_t serialized_size() const;
  void serialize_into(Writer& w) const;
  static Result<Node> deserialize(Reader& r);
  void fmt_debug(std::string& out) const;
};

// Prefix length of a pair of bounds: common leading bytes, at most 255, 0 when hi is empty.
std::uint8_t prefix_length_of(std::span<const std::uint8_t> lo, std::span<const std::uint8_t> hi);

// Whether an iterator's bound still falls inside the node.
bool bound_fits_node_hi(const Node& node, const Bound& bound);
bool bound_fits_node_lo(const Node& node, const Bound& bound, bool forward);

}  // namespace glisk
