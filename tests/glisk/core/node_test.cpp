// Tree nodes: encodings, size rules, prefix compression, links, lookups, splits,
// merges and a randomized model test against std::map.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>

#include "core/node.h"
#include "support/node_contents.h"
#include "core/update.h"

using namespace glisk;
using glisk::testing::contents;
using Bytes = std::vector<std::uint8_t>;

namespace {
IVec k(std::string_view s) { return IVec::from_string(s); }
// Bounds fix prefix_len first, and the loop then strips that many bytes from each key before
// storing it. With lo "abc" and hi "abd" the prefix is 2 bytes, so "abc1" is stored as "c1" with
// value "vabc1". Keys must begin with the shared prefix, because the cut bytes are not compared
// with it.
Node leaf_of(std::vector<std::string> keys, std::string lo = "", std::string hi = "") {
  Node n;
  n.lo = k(lo);
  n.hi = k(hi);
  n.prefix_len = prefix_length_of(n.lo.as_ref(), n.hi.as_ref());
  for (auto& key : keys) n.apply(Link::set(IVec::from_slice(bytes_of(key).subspan(n.prefix_len)), k("v" + key)));
  return n;
}
// A node operation that cannot be done is an internal failure with a fixed text.
#define EXPECT_FAILS(stmt, re) EXPECT_THROW(try { stmt; } catch (const InternalFailure& e) { \
    EXPECT_THAT(e.what(), ::testing::ContainsRegex(re)); throw; }, InternalFailure)
// Counting from 100 keeps the keys three digits wide for the sizes used here, so byte order agrees
// with numeric order. Both bounds stay empty, so nothing is stripped.
Node leaf_n(std::size_t n) {
  Node x;
  for (std::size_t i = 0; i < n; ++i) x.apply(Link::set(k(std::to_string(100 + i)), k("v")));
  return x;
}
}  // namespace

TEST(NodeEncoding, DocumentedBytesAndRoundTrips) {
  // One zero byte each for next, merging_child, merging, prefix_len, the length of lo, the length
  // of hi, the data tag and the entry count.
  EXPECT_EQ(serialize_to_vec(Node()), Bytes(8, 0));
  EXPECT_EQ(serialize_to_vec(Data::empty_leaf()), (Bytes{0, 0}));
  EXPECT_EQ(serialize_to_vec(Data::index({}, {})), (Bytes{1, 0}));
  EXPECT_EQ(serialize_to_vec(Link::del(k("k"))), (Bytes{0x01, 0x01, 0x6B}));
  // 300 needs two bytes: 0xF1, then 0x3C, which is 60, the part of 300 above 240. Small ids such
  // as 9 stay a single byte.
  EXPECT_EQ(serialize_to_vec(Link::parent_merge_intention(300)), (Bytes{0x02, 0xF1, 0x3C}));
  EXPECT_EQ(serialize_to_vec(Link::child_merge_cap()), (Bytes{0x04}));
  EXPECT_EQ(serialize_to_vec(Link::parent_split(k("ab"), 300)), (Bytes{0x05, 0x02, 'a', 'b', 0xF1, 0x3C}));
  EXPECT_EQ(serialize_to_vec(Link::set(k("a"), k("bc"))), (Bytes{0x00, 0x01, 'a', 0x02, 'b', 'c'}));

  Node n = leaf_of({"abc1", "abc2"}, "abc", "abd");
  n.next = 9;
  n.merging_child = 300;
  Bytes b = serialize_to_vec(n);
  EXPECT_EQ(b[0], 9);  // next first, then merging_child, merging, prefix_len
  EXPECT_EQ(b[1], 0xF1);
  // merging_child 300 fills bytes 1 and 2, which moves merging to index 3 and prefix_len to index
  // 4.
  EXPECT_EQ(b[3], 0);
  EXPECT_EQ(b[4], 2);
  Reader r(b);
  EXPECT_EQ(*Node::deserialize(r), n);
  Node idx = Node::new_root_over_split(5, k("m"), 6);
  Bytes ib = serialize_to_vec(idx);
  Reader ir(ib);
  EXPECT_EQ(*Node::deserialize(ir), idx);
  // The six link kinds go through a round trip here, including ParentMergeConfirm, whose bytes are
  // not spelled out above.
  for (const Link& l : {Link::set(k("x"), k("y")), Link::del(k("z")), Link::parent_merge_intention(7),
                        Link::parent_merge_confirm(), Link::child_merge_cap(), Link::parent_split(k("m"), 9)}) {
    Bytes lb = serialize_to_vec(l);
    Reader lr(lb);
    EXPECT_EQ(*Link::deserialize(lr), l);
  }
  EXPECT_EQ(to_debug(Link::set(k("a"), k("b"))), "Set([97], [98])");
  EXPECT_EQ(to_debug(Link::parent_merge_intention(4)), "ParentMergeIntention(4)");
  EXPECT_EQ(to_debug(Link::child_merge_cap()), "ChildMergeCap");
  EXPECT_EQ(to_debug(Link::parent_split(k("m"), 9)), "ParentSplit([109], 9)");
  auto pretty = [](const Link& l) {
    std::string out;
    l.fmt_pretty(out);
    return out;
  };
  EXPECT_EQ(pretty(Link::set(k("a"), k("b"))), "Set(\n    [97],\n    [98],\n)");
  EXPECT_EQ(pretty(Link::del(k("a"))), "Del(\n    [97],\n)");
  EXPECT_EQ(pretty(Link::parent_merge_intention(4)), "ParentMergeIntention(\n    4,\n)");
  EXPECT_EQ(pretty(Link::parent_merge_confirm()), "ParentMergeConfirm");
}

TEST(NodeEncoding, BadBodiesAreCorruption) {
  const Bytes cases[] = {
      {5},                          // link tag above 4
      {0, 0, 0, 0, 2, 5, 0},        // data tag above 1
      {0, 0, 0},                    // missing merging / prefix_len bytes
      {0, 0, 0, 0, 0, 0, 0, 2, 1, 'a', 1, 'b', 1, 'x'},  // two keys, one value
      {0, 0, 0, 0, 0, 0, 1, 2, 1, 'a', 1, 'b', 7},       // two separators, one pointer
  };
  for (const auto& b : cases) {
    Reader r(b);
    // The first byte picks the decoder: the one body starting with 5 is read as a link, the others
    // start with a zero next and are read as nodes.
    EXPECT_FALSE(b[0] == 5 ? Link::deserialize(r).is_ok() : Node::deserialize(r).is_ok());
  }
  // A count over an empty rest ends both sequences at once: a short node, not corruption.
  Bytes short_ok{0, 0, 0, 0, 0, 0, 0, 5};
  Reader r(short_ok);
  auto n = Node::deserialize(r);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->data.keys.size(), 0u);
}

// Limits are probed on both sides: a leaf is in range from 4 to 16 entries, an index from 64 to
// 256.
TEST(Node, SizeRulesAndPrefixLengths) {
  EXPECT_FALSE(leaf_n(16).is_oversized());
  EXPECT_TRUE(leaf_n(17).is_oversized());
  EXPECT_TRUE(leaf_n(3).is_undersized());
  EXPECT_FALSE(leaf_n(4).is_undersized());
  Node idx;
  idx.data = Data::index({}, {});
  for (int i = 0; i < 257; ++i) {
    idx.data.keys.push_back(k(std::to_string(1000 + i)));
    // A key and its pointer are pushed together, since an index pairs them by position.
    idx.data.pointers.push_back(static_cast<PageId>(i + 2));
    std::size_t n = idx.data.keys.size();
    if (n == 63) { EXPECT_TRUE(idx.is_undersized()); }
    if (n == 64) { EXPECT_FALSE(idx.is_undersized()); }
    if (n == 256) { EXPECT_FALSE(idx.is_oversized()); }
  }
  EXPECT_TRUE(idx.is_oversized());
  // Mark 0 sets merging_child and mark 1 sets merging. Either one turns off both size checks, so a
  // 17-entry leaf is not reported for splitting, nor a 1-entry leaf for merging, while a merge is
  // under way.
  for (auto mark : {0, 1}) {
    Node big = leaf_n(17), small = leaf_n(1);
    if (mark) {
      big.merging = small.merging = true;
    } else {
      big.merging_child = small.merging_child = 5;
    }
    EXPECT_FALSE(big.is_oversized());
    EXPECT_FALSE(small.is_undersized());
    EXPECT_FALSE(small.is_merge_free());
  }
  EXPECT_EQ(prefix_length_of(bytes_of("abx"), bytes_of("aby")), 2);
  EXPECT_EQ(prefix_length_of(bytes_of("ab"), bytes_of("abcd")), 2);
  EXPECT_EQ(prefix_length_of(bytes_of(""), bytes_of("abcd")), 0);
  // An empty hi stands for "no upper limit", so such a node shares no prefix between its bounds
  // and keeps whole keys.
  EXPECT_EQ(prefix_length_of(bytes_of("abcd"), bytes_of("")), 0);
  std::string same(300, 'q');
  // The result stops at 255 even though 300 leading bytes agree.
  EXPECT_EQ(prefix_length_of(bytes_of(same + "a"), bytes_of(same + "b")), 255);

  Node n;
  n.lo = k("abc");
  n.hi = k("abz");
  n.prefix_len = 2;
  // Decoding puts the first prefix_len bytes of lo, here "ab", in front of the stored "x".
  // encode_key does the reverse and takes a whole key.
  EXPECT_EQ(n.decode_key(bytes_of("x")), k("abx"));
  auto enc = n.encode_key(bytes_of("abq"));
  EXPECT_EQ(std::string(enc.begin(), enc.end()), "q");
  // The range is half open: "abb" lies below lo "abc", and "abz" is refused because it equals hi.
  EXPECT_FAILS(n.encode_key(bytes_of("abb")), "assertion failed: \\*self.lo <= \\*key");
  EXPECT_FAILS(n.encode_key(bytes_of("abz")), "assertion failed: \\*self.hi > \\*key");
}

TEST(Node, ApplyingLinks) {
  Node n = leaf_of({"b", "d"});
  n.apply(Link::set(k("c"), k("1")));
  n.apply(Link::set(k("b"), k("2")));
  // Deleting a key that is not there leaves the node as it was, and setting "b" a second time
  // replaces its value.
  n.apply(Link::del(k("zz")));
  EXPECT_EQ(contents(n), (std::map<std::string, std::string>{{"b", "2"}, {"c", "1"}, {"d", "vd"}}));

  Node bounded = leaf_of({"ab1"}, "ab", "ac");
  // Links carry keys without the prefix. Bounds "ab" and "ac" share one byte, so the stored "c"
  // means "ac", which equals hi and is out of range.
  EXPECT_FAILS(bounded.apply(Link::set(k("c"), k(""))), "assertion failed: \\*key < self.hi\\[self.prefix_len as usize..\\]");

  Node idx = Node::new_root_over_split(5, k("m"), 6);
  EXPECT_FAILS(idx.apply(Link::del(k("m"))), "tried to attach a Del to an Index chain");
  EXPECT_FAILS(idx.apply(Link::set(k("m"), k(""))), "tried to Set a value to an index");
  EXPECT_FAILS(idx.apply(Link::parent_merge_confirm()), "assertion failed: self.merging_child.is_some\\(\\)");
  // The intention records 6 in merging_child. Until it is confirmed a second intention is refused,
  // and a confirm with no intention before it fails, as just above.
  idx.apply(Link::parent_merge_intention(6));
  EXPECT_FAILS(idx.apply(Link::parent_merge_intention(5)),
               "trying to merge ParentMergeIntention\\(5\\) into node Node .* which is already merging another child");
  idx.apply(Link::parent_merge_confirm());
  // Confirming drops the separator "m" together with pointer 6 and clears merging_child, so the
  // child at 5 now covers that range too.
  EXPECT_EQ(idx.data.keys, std::vector<IVec>{IVec()});
  EXPECT_EQ(idx.data.pointers, std::vector<PageId>{5});
  EXPECT_FALSE(idx.merging_child);
  Node stray = Node::new_root(5);
  // An intention is accepted for a page the node does not point to. The mismatch shows at the
  // confirm, which looks for pointer 9 among {5} and finds none.
  stray.apply(Link::parent_merge_intention(9));
  EXPECT_FAILS(stray.apply(Link::parent_merge_confirm()), "called `Option::unwrap\\(\\)` on a `None` value");

  // The cap ends the life of the node: a link applied after it fails, even a second cap.
  n.apply(Link::child_merge_cap());
  EXPECT_FAILS(n.apply(Link::child_merge_cap()), "somehow a link was applied to a node after it was merged");
}

// The copies that take a link or a separator in one pass fail where applying to a copy
// fails, with the same texts, and otherwise give the same node.
TEST(Node, OnePassCopiesMatchChangingACopy) {
  Node bounded = leaf_of({"ab1"}, "ab", "ac");
  EXPECT_FAILS(bounded.with_link(Link::set(k("c"), k(""))),
               "assertion failed: \\*key < self.hi\\[self.prefix_len as usize..\\]");
  Node idx = Node::new_root_over_split(5, k("m"), 6);
  EXPECT_FAILS(idx.with_link(Link::del(k("m"))), "tried to attach a Del to an Index chain");
  EXPECT_FAILS(idx.with_link(Link::set(k("m"), k(""))), "tried to Set a value to an index");
  EXPECT_FAILS(leaf_of({"a"}).with_parent_split(bytes_of("b"), 3), "tried to attach a ParentSplit to a Leaf chain");
  Node capped = leaf_of({"a"});
  capped.apply(Link::child_merge_cap());
  EXPECT_FAILS(capped.with_link(Link::del(k("a"))), "somehow a link was applied to a node after it was merged");

  Node linked = idx.with_link(Link::parent_merge_intention(6));
  Node applied = idx;
  applied.apply(Link::parent_merge_intention(6));
  EXPECT_EQ(linked, applied);

  // Separators before, between and after the present ones, under a prefix, and one present.
  Node parent = Node::new_root_over_split(5, k("abm"), 6);
  parent.lo = k("ab");
  parent.hi = k("ac");
  parent.prefix_len = 2;
  // With prefix_len 2 these stored keys stand for "ab" and "abm". They are rewritten by hand
  // because new_root_over_split built them for a node without bounds.
  parent.data.keys = {k(""), k("m")};
  // A next that is set shows whether the copies carry over fields besides the data.
  parent.next = 4;
  // The separator's link, copied into or applied to the node, gives the same node too, and
  // leaves it as it is when the separator is there already.
  for (std::string at : {"ab", "aba", "abn", "abz", "abm"}) {
    Node want = parent;
    // The reference result comes from changing a copy in place, so parent stays the same for the
    // next separator. "ab" and "abm" are present already and give false, the other three give
    // true.
    bool inserted = want.parent_split(bytes_of(at), 9);
    EXPECT_EQ(parent.lacks_separator(bytes_of(at)), inserted) << at;
    // No node comes back when the separator is present, so the caller must test the optional
    // before using it.
    std::optional<Node> got = parent.with_parent_split(bytes_of(at), 9);
    ASSERT_EQ(got.has_value(), inserted) << at;
    if (got) {
      EXPECT_EQ(*got, want) << at;
    }
    LinkEdit edit;
    Link l = Link::parent_split(k(at), 9);
    // Unlike with_parent_split, with_link returns a node in both cases and reports through edit
    // whether it inserted the separator or kept the data as it was.
    EXPECT_EQ(parent.with_link(l, &edit), want) << at;
    EXPECT_FALSE(edit.shared);
    EXPECT_EQ(edit.kind, inserted ? LinkEdit::Kind::Insert : LinkEdit::Kind::Keep) << at;
    Node applied = parent;
    applied.apply(l);
    EXPECT_EQ(applied, want) << at;
  }
  EXPECT_FAILS(leaf_of({"a"}).with_link(Link::parent_split(k("b"), 3)), "tried to attach a ParentSplit to a Leaf chain");
}

TEST(Node, LookupsAndIterationSteps) {
  Node idx = Node::new_root_over_split(5, k("m"), 6);
  EXPECT_EQ(idx.index_next_node(bytes_of("l")), std::make_pair(std::size_t{0}, PageId{5}));
  // The lookup takes the last separator at or below the key. Separators are "" for page 5 and "m"
  // for page 6, so "l" stays at position 0 while "m" itself already belongs to position 1.
  EXPECT_EQ(idx.index_next_node(bytes_of("m")), std::make_pair(std::size_t{1}, PageId{6}));
  EXPECT_EQ(Node::new_root(4).index_next_node(bytes_of("anything")).second, 4u);
  EXPECT_FAILS(Node().index_next_node(bytes_of("a")), "index_next_node called on leaf");
  EXPECT_FAILS(idx.leaf_pair_for_key(bytes_of("a")), "leaf_pair_for_key called on index node");

  Node n = leaf_of({"kb", "kd", "kf"}, "ka", "kz");
  EXPECT_EQ(n.prefix_len, 1);
  EXPECT_FALSE(n.leaf_pair_for_key(bytes_of("kc")));
  EXPECT_EQ(*n.leaf_pair_for_key(bytes_of("kd"))->second, k("vkd"));
  // The stored form of the key comes back even when there is no value, so a caller can build a
  // link for a key not yet present.
  auto [stored, value] = n.stored_key_and_value(bytes_of("kc"));
  EXPECT_EQ(stored, k("c"));
  EXPECT_FALSE(value);
  EXPECT_FAILS(n.stored_key_and_value(bytes_of("k")), "assertion failed: key >= self.lo.as_ref\\(\\)");
  EXPECT_FAILS(n.stored_key_and_value(bytes_of("kz")), "assertion failed: key < self.hi.as_ref\\(\\)");

  // successor and predecessor return whole keys with the prefix put back, which is why the table
  // below says "kd" and not "d".
  auto key_of = [](const std::optional<std::pair<IVec, IVec>>& e) { return e ? e->first.str() : std::string("none"); };
  struct Case { Bound b; std::string succ; std::string pred; };
  const Case cases[] = {
      {Bound::included(k("kd")), "kd", "kd"},
      {Bound::excluded(k("kd")), "kf", "kb"},
      {Bound::included(k("kc")), "kd", "kb"},
      {Bound::excluded(k("kf")), "none", "kd"},
      {Bound::excluded(k("kb")), "kd", "none"},
      {Bound::included(k("ka")), "kb", "none"},
  };
  // The same bound is a lower limit for successor and an upper limit for predecessor. Excluding
  // "kd" therefore gives "kf" one way and "kb" the other, while including it gives "kd" both ways.
  for (const auto& c : cases) {
    EXPECT_EQ(key_of(n.successor(c.b)), c.succ) << c.b.key.str();
    EXPECT_EQ(key_of(n.predecessor(c.b)), c.pred) << c.b.key.str();
  }
  EXPECT_EQ(key_of(n.successor(Bound::included(k("a")))), "kb");  // below lo starts at lo
  Node rightmost = leaf_of({"a", "b"});
  EXPECT_EQ(key_of(rightmost.predecessor(Bound::unbounded())), "b");
  EXPECT_EQ(key_of(Node().predecessor(Bound::unbounded())), "none");

  // The node covers keys below "kz", so a range ending just before "kz" ends inside it. Including
  // "kz" does not fit, because that key belongs to the right neighbour.
  EXPECT_TRUE(bound_fits_node_hi(n, Bound::excluded(k("kz"))));
  EXPECT_FALSE(bound_fits_node_hi(n, Bound::included(k("kz"))));
  EXPECT_FALSE(bound_fits_node_hi(n, Bound::unbounded()));
  // The last argument settles the tie when an excluded bound equals lo. It does not rescue an
  // unbounded start, which does not fit a node whose lo is "ka".
  EXPECT_TRUE(bound_fits_node_lo(n, Bound::excluded(k("ka")), true));
  EXPECT_FALSE(bound_fits_node_lo(n, Bound::excluded(k("ka")), false));
  EXPECT_TRUE(bound_fits_node_lo(rightmost, Bound::unbounded(), false));
  EXPECT_FALSE(bound_fits_node_lo(n, Bound::unbounded(), true));
}

TEST(Node, SplitsKeepEntriesAndBounds) {
  // The source node is destroyed at the end of this statement, so the halves must not depend on
  // it. An odd count gives the extra entry to the left: 17 becomes 9 and 8.
  auto [l17, r17] = std::move(*std::make_unique<Node>(leaf_n(17))).split();
  EXPECT_EQ(l17.data.keys.size(), 9u);
  EXPECT_EQ(r17.data.keys.size(), 8u);
  EXPECT_EQ(l17.hi, r17.lo);

  Node idx;
  idx.data = Data::index({}, {});
  for (int i = 0; i < 257; ++i) {
    // The first separator is empty, so the lowest keys have a child to go to as well.
    idx.data.keys.push_back(i == 0 ? IVec() : k(std::to_string(1000 + i)));
    idx.data.pointers.push_back(static_cast<PageId>(i + 2));
  }
  auto [li, ri] = std::move(idx).split();
  EXPECT_EQ(li.data.keys.size(), 129u);
  EXPECT_EQ(ri.data.keys.size(), 128u);
  EXPECT_EQ(ri.lo, k("1129"));  // an index split point is the whole first right key

  // Shortest separator: the last left key is a proper beginning of the first right key.
  Node prefixy = leaf_of({"a", "ab", "abc", "abcd", "abcde"});
  // Five keys split 3 and 2. The separator must be above "abc" and at most "abcd", and no shorter
  // beginning of "abcd" is above "abc", so the whole key is used.
  auto [lp, rp] = std::move(prefixy).split();
  EXPECT_EQ(rp.lo, k("abcd"));
  Node differ = leaf_of({"a1", "b2", "c3", "d4", "e5"});
  auto [ld, rd] = std::move(differ).split();
  // One byte of "d4" is already above "c3", so lo is cut to "d". A bound of a leaf need not be a
  // key stored in it.
  EXPECT_EQ(rd.lo, k("d"));

  // Rightmost node: right keeps prefix 0; the left gets the bounds' common prefix.
  Node tail = leaf_of({"xa1", "xa2", "xa3", "xa4", "xa5"}, "xa", "");
  auto [lt, rt] = std::move(tail).split();
  EXPECT_EQ(rt.prefix_len, 0);
  EXPECT_EQ(rt.data.keys.front(), k("xa4"));
  EXPECT_EQ(lt.hi, k("xa4"));
  // The left half now has bounds "xa" and "xa4", which share 2 bytes, so its keys are stored anew:
  // "xa1" becomes "1".
  EXPECT_EQ(lt.prefix_len, 2);
  EXPECT_EQ(lt.data.keys.front(), k("1"));
  EXPECT_EQ(contents(lt).begin()->first, "xa1");

  Node parent = Node::new_root(2);
  EXPECT_TRUE(parent.parent_split(bytes_of("m"), 3));
  // A separator that is present already is refused with false, and its old pointer 3 stays; 4 is
  // not stored.
  EXPECT_FALSE(parent.parent_split(bytes_of("m"), 4));
  EXPECT_EQ(parent.data.pointers, (std::vector<PageId>{2, 3}));
  EXPECT_FAILS(Node().parent_split(bytes_of("m"), 3), "tried to attach a ParentSplit to a Leaf chain");
}

TEST(Node, MergesAndRoots) {
  Node left = leaf_of({"abc1", "abc2"}, "abc", "abd");
  EXPECT_EQ(left.prefix_len, 2);
  Node right = leaf_of({"abd1", "zz"}, "abd", "");
  // The merged bounds are "abc" and an open end, so the prefix shrinks from 2 to 0 and the left
  // keys must be widened again, from "c1" to "abc1".
  Node m = Node::merged_with_right(left, right);
  EXPECT_EQ(m.prefix_len, 0);
  EXPECT_EQ(m.data.keys.front(), k("abc1"));
  EXPECT_EQ(contents(m).size(), 4u);
  EXPECT_EQ(m.hi, IVec());
  EXPECT_FAILS(Node::merged_with_right(left, Node::new_root(3)), "Can't merge incompatible Data!");

  Node root = Node::new_root_over_split(2, k("m"), 3);
  EXPECT_EQ(root.index_next_node(bytes_of("a")).second, 2u);
  EXPECT_EQ(root.index_next_node(bytes_of("m")).second, 3u);
  EXPECT_EQ(root.index_next_node(bytes_of("zz")).second, 3u);
}

// A random sequence of sets and deletes on a leaf, with splits when oversized and
// merges back, matches a std::map; every split and merge keeps the entries.
TEST(Node, RandomizedModel) {
  // A fixed seed repeats the same sequence on each run, so a reported round and step can be
  // reached again.
  std::mt19937 rng(12345);
  // Zero and the highest byte values are included because keys compare as unsigned bytes: 0xFF
  // must sort above 'a', and a zero byte must not end a key.
  const char alphabet[] = {'\x00', '\x01', 'a', '\xfe', '\xff'};
  auto random_key = [&] {
    std::string s;
    // Lengths run from 1 to 6, so the empty key does not occur. Short keys over five bytes repeat
    // often, which exercises overwriting and deleting present entries.
    int len = static_cast<int>(rng() % 6) + 1;
    for (int i = 0; i < len; ++i) s += alphabet[rng() % 5];
    return s;
  };
  for (int round = 0; round < 50; ++round) {
    // A chain of leaves covering the whole key space, each with its own model part.
    std::vector<Node> chain{Node()};
    std::map<std::string, std::string> model;
    for (int step = 0; step < 400; ++step) {
      std::string key = random_key();
      IVec full = k(key);
      // The search ends at the last leaf whose lo is at or below the key. The first leaf has an
      // empty lo, so position 0 is a valid start for any key.
      std::size_t at = 0;
      while (at + 1 < chain.size() && chain[at + 1].lo <= full) ++at;
      // This reference points into the vector. The insert and erase below invalidate it, so n must
      // not be used after them.
      Node& n = chain[at];
      auto [stored, cur] = n.stored_key_and_value(full.as_ref());
      Link link = Link::del(stored);
      if (rng() % 3 == 0) {
        model.erase(key);
      } else {
        // Long enough to live in shared cells, whose counts the copies below must keep right.
        std::string v = "value-of-more-than-22-bytes-" + std::to_string(step);
        link = Link::set(stored, k(v));
        model[key] = v;
      }
      // The one-pass copies the page cache makes give what applying to a copy gives: the
      // counted one, one whose shared entries are counted afterwards, and one that takes the
      // entries over from its source (which then goes first).
      Node linked = n.with_link(link);
      LinkEdit edit;
      Node counted_later = n.with_link(link, &edit);
      // Until this call the entries shared with n are not in the counts, so it has to run before
      // either node is destroyed. It also comes before edit is filled again.
      counted_later.count_kept(edit);
      // The source is a separate copy because its entries are given away, while n is still needed
      // for the apply.
      auto source = std::make_unique<Node>(n);
      Node taken_over = source->with_link(link, &edit);
      // The source lets go of the entries that taken_over now holds. Without this, destroying it
      // on the next line would release them a second time.
      source->forget_kept(edit);
      source.reset();
      // Applied last, since the copies above must start from the unchanged node.
      n.apply(link);
      ASSERT_EQ(linked, n) << "round " << round << " step " << step;
      ASSERT_EQ(counted_later, n) << "round " << round << " step " << step;
      ASSERT_EQ(taken_over, n) << "round " << round << " step " << step;
      if (n.is_oversized()) {
        auto [l, r] = std::move(n).split();
        // The left half takes the old slot and the right half goes directly after it, which keeps
        // the chain ordered by lo as the search above requires.
        chain[at] = std::move(l);
        chain.insert(chain.begin() + static_cast<std::ptrdiff_t>(at) + 1, std::move(r));
      } else if (at > 0 && n.is_undersized() && rng() % 2 == 0) {
        // The merge goes into the left neighbour, so the first leaf cannot start one. The result
        // may exceed 16 entries, for example 15 and 3 make 18; it is split once a later step
        // reaches that leaf.
        Node merged = Node::merged_with_right(chain[at - 1], n);
        chain[at - 1] = std::move(merged);
        chain.erase(chain.begin() + static_cast<std::ptrdiff_t>(at));
      }
    }
    std::map<std::string, std::string> seen;
    for (std::size_t i = 0; i < chain.size(); ++i) {
      if (i + 1 < chain.size()) {
        // Neighbours must meet exactly, or a key could fall into a gap or belong to two leaves.
        EXPECT_EQ(chain[i].hi, chain[i + 1].lo);
      }
      for (auto& [kk, vv] : contents(chain[i])) {
        EXPECT_GE(k(kk), chain[i].lo);
        if (!chain[i].hi.empty()) { EXPECT_LT(k(kk), chain[i].hi); }
        seen[kk] = vv;
      }
      // Walking the chain forward with successor visits the same entries.
      Bound b = Bound::included(chain[i].lo);
      std::size_t count = 0;
      while (auto e = chain[i].successor(b)) {
        ++count;
        // Excluding the key just found moves the walk on; including it would return the same entry
        // again and the loop would not end.
        b = Bound::excluded(e->first);
        if (!bound_fits_node_hi(chain[i], b)) break;
      }
      EXPECT_EQ(count, chain[i].data.keys.size());
    }
    ASSERT_EQ(seen, model) << "round " << round;
  }
}
