// Searches through key heads agree with a plain search over the keys themselves,
// whatever the keys share in their first eight bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/key_heads.h"
#include "core/node.h"

namespace glisk {
namespace {

IVec b(std::string s) { return IVec::from_string(s); }

std::vector<IVec> sorted(std::vector<IVec> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Every probe (each key, each key with a byte more or less, and some that fall between)
// lands where std::lower_bound / std::upper_bound put it.
void expect_agrees(const std::vector<IVec>& keys, const std::vector<IVec>& probes, const KeyHeads& heads) {
  ASSERT_TRUE(heads.covers(keys));
  for (const IVec& p : probes) {
    auto less = [](const IVec& a, const IVec& c) { return a < c; };
    std::size_t lo = static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), p, less) - keys.begin());
    std::size_t hi = static_cast<std::size_t>(std::upper_bound(keys.begin(), keys.end(), p, less) - keys.begin());
    std::string shown;
    p.fmt_debug(shown);
    EXPECT_EQ(heads.lower_bound(keys, p.as_ref()), lo) << shown;
    EXPECT_EQ(heads.upper_bound(keys, p.as_ref()), hi) << shown;
  }
}

void expect_agrees(const std::vector<IVec>& keys, const std::vector<IVec>& probes) {
  expect_agrees(keys, probes, KeyHeads(keys));
}

std::vector<IVec> probes_around(const std::vector<IVec>& keys) {
  std::vector<IVec> out{IVec(), b(std::string(1, '\0')), b("\xff\xff\xff\xff\xff\xff\xff\xff\xff")};
  for (const IVec& k : keys) {
    std::string s = k.str();
    out.push_back(k);
    out.push_back(b(s + '\0'));
    out.push_back(b(s + '\x01'));
    if (!s.empty()) {
      out.push_back(b(s.substr(0, s.size() - 1)));
      std::string up = s;
      up.back() = static_cast<char>(static_cast<unsigned char>(up.back()) + 1);
      out.push_back(b(up));
    }
  }
  return out;
}

TEST(KeyHeads, SearchesAgreeWithPlainSearch) {
  std::mt19937_64 rng(7);
  auto random_key = [&](std::size_t len, const std::string& stem) {
    std::string s = stem;
    for (std::size_t i = 0; i < len; ++i) s += static_cast<char>("\0\x01\x7f\x80\xff" "ab"[rng() % 7]);
    return b(s);
  };
  struct Case {
    const char* name;
    std::vector<IVec> keys;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"one empty key (an index's first)", {IVec()}});
  // Keys that end inside the head beside longer ones padded with what looks like zero bytes.
  cases.push_back({"zero pads against zero bytes",
                   sorted({IVec(), b(std::string(1, '\0')), b(std::string(3, '\0')), b(std::string(8, '\0')),
                           b(std::string(9, '\0')), b("a"), b(std::string("a\0", 2)), b(std::string("a\0\0b", 4))})});
  std::vector<IVec> shared, mixed, wide;
  // All heads equal: the search runs on the keys past their eighth byte.
  for (int i = 0; i < 40; ++i) shared.push_back(random_key(1 + rng() % 6, "commonpr"));
  for (int i = 0; i < 12; ++i) mixed.push_back(random_key(rng() % 12, ""));
  for (int i = 0; i < 300; ++i) wide.push_back(random_key(rng() % 20, i % 3 ? "" : "commonprefix"));
  cases.push_back({"one shared head, keys on the heap", sorted(shared)});
  cases.push_back({"inline heads", sorted(mixed)});
  cases.push_back({"index-sized, runs of ties", sorted(wide)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<IVec> probes = probes_around(c.keys);
    for (int i = 0; i < 50; ++i) probes.push_back(random_key(rng() % 14, i % 2 ? "commonpr" : ""));
    expect_agrees(c.keys, probes);
  }
}

// Heads made from a node's heads for a copy of it, or for one write (a key put in, put over
// or taken out), search as heads built afresh from the new node's keys, across the inline
// and heap forms.
TEST(KeyHeads, HeadsEditedForOneWriteSearchAsHeadsBuiltAfresh) {
  std::mt19937_64 rng(11);
  auto random_key = [&] {
    std::string s = rng() % 2 ? "commonpr" : "";
    for (std::size_t i = 0, n = rng() % 12; i < n; ++i) s += static_cast<char>("\0\x01\x7f\xff" "ab"[rng() % 6]);
    return b(s);
  };
  for (std::size_t n : {0, 1, 15, 16, 17, 40}) {
    std::vector<IVec> keys;
    while (keys.size() < n) {
      keys.push_back(random_key());
      keys = sorted(keys);
    }
    KeyHeads heads(keys);
    expect_agrees(keys, probes_around(keys), heads.copy());
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(::testing::Message() << n << " keys, round " << round);
      std::vector<IVec> edited = keys;
      KeyHeads out;
      int kind = round % 3;
      if (kind == 0) {
        IVec k = random_key();
        auto at = std::lower_bound(edited.begin(), edited.end(), k);
        if (at != edited.end() && *at == k) continue;
        std::size_t pos = static_cast<std::size_t>(at - edited.begin());
        edited.insert(at, k);
        out = heads.edited(pos, k.as_ref(), false);
      } else if (keys.empty()) {
        continue;
      } else {
        std::size_t pos = rng() % keys.size();
        if (kind == 1) {
          out = heads.edited(pos, keys[pos].as_ref(), true);
        } else {
          edited.erase(edited.begin() + static_cast<std::ptrdiff_t>(pos));
          out = heads.edited(pos, std::nullopt, false);
        }
      }
      expect_agrees(edited, probes_around(edited), out);
    }
  }
}

// A node searched through heads finds the same entries and children as without them,
// prefix compression included.
TEST(KeyHeads, NodeLookupsAgreeWithAndWithoutHeads) {
  Node leaf;
  leaf.lo = b("user:000");
  leaf.hi = b("user:999");
  leaf.prefix_len = prefix_length_of(leaf.lo.as_ref(), leaf.hi.as_ref());
  for (int i = 100; i < 900; i += 37) {
    std::string k = "user:" + std::to_string(i) + (i % 2 ? "tail-longer-than-eight" : "");
    leaf.apply(Link::set(IVec::from_slice(leaf.encode_key(bytes_of(k))), b("v" + std::to_string(i))));
  }
  KeyHeads lh(leaf.data.keys);
  Node index = Node::new_root(10);
  for (int i = 1; i < 40; ++i) index.data.keys.push_back(b("k" + std::to_string(1000 + 25 * i)));
  for (int i = 1; i < 40; ++i) index.data.pointers.push_back(static_cast<PageId>(10 + i));
  KeyHeads ih(index.data.keys);
  for (int i = 0; i < 1000; i += 7) {
    for (std::string k : {"user:" + std::to_string(i), "user:" + std::to_string(i) + "tail-longer-than-eight"}) {
      auto with = leaf.leaf_pair_for_key(bytes_of(k), &lh);
      auto without = leaf.leaf_pair_for_key(bytes_of(k));
      ASSERT_EQ(with.has_value(), without.has_value()) << k;
      if (with) {
        EXPECT_EQ(*with->second, *without->second) << k;
      }
    }
    std::string probe = "k" + std::to_string(1000 + 3 * i);
    EXPECT_EQ(index.index_next_node(bytes_of(probe), &ih), index.index_next_node(bytes_of(probe))) << probe;
  }
  // Heads of other keys (the node changed since) are not used.
  Node grown = leaf;
  grown.apply(Link::set(IVec::from_slice(grown.encode_key(bytes_of("user:5"))), b("new")));
  auto found = grown.leaf_pair_for_key(bytes_of("user:5"), &lh);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found->second, b("new"));
}

}  // namespace
}  // namespace glisk
