// A database in a unique temporary directory, reopened on demand, and helpers that
// look at a tree's shape.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "glisk/db.h"
#include "support/temp_dir.h"
#include "tree/internal.h"

namespace glisk::testing {

inline std::string str(const std::optional<IVec>& v) { return v ? v->str() : std::string("<none>"); }

// The text of the settings file ("conf") of the database in `dir`.
inline std::string settings_text(const std::filesystem::path& dir) {
  std::ifstream conf(dir / "conf");
  return std::string((std::istreambuf_iterator<char>(conf)), std::istreambuf_iterator<char>());
}

struct DbFixture {
  TempDir dir;
  std::optional<Db> db;

  explicit DbFixture(bool open_now = true) {
    if (open_now) open();
  }
  Config config() const {
    Config c;
    c.path(dir.path()).cache_capacity(64 << 20).segment_size(512 << 10).flush_every_ms(std::nullopt);
    return c;
  }
  void open() {
    auto r = Db::open(config());
    ASSERT_TRUE(r) << r.error().display();
    db.emplace(std::move(*r));
  }
  void reopen() {
    db.reset();
    open();
  }
  Tree tree(std::string_view name) {
    auto t = db->open_tree(name);
    EXPECT_TRUE(t) << t.error().display();
    return *t;
  }
};

// The node at `pid` (copied), or none when freed.
inline std::optional<Node> node_at(const Tree& t, PageId pid) {
  Guard g = pin();
  auto nv = t.record()->pc().get(pid, g);
  if (!nv || !*nv) return std::nullopt;
  return (*nv)->node();
}

// The levels of the tree from the root down: the pids and entry counts of each level.
struct Level {
  std::vector<PageId> pids;
  std::vector<std::size_t> sizes;
};
inline std::vector<Level> levels(const Tree& t) {
  std::vector<Level> out;
  std::optional<PageId> start = t.record()->root.load();
  while (start) {
    Level l;
    std::optional<PageId> first_child;
    for (std::optional<PageId> c = start; c;) {
      auto n = node_at(t, *c);
      if (!n) break;
      l.pids.push_back(*c);
      l.sizes.push_back(n->data.len());
      if (!first_child && n->data.is_index()) first_child = n->data.pointers.at(0);
      c = n->next;
    }
    out.push_back(l);
    start = first_child;
  }
  return out;
}

inline std::vector<std::pair<std::string, std::string>> collect(Iter it, bool backward = false) {
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    auto item = backward ? it.next_back() : it.next();
    if (!item) break;
    EXPECT_TRUE(*item) << item->error().display();
    if (!*item) break;
    out.emplace_back(item->value().first.str(), item->value().second.str());
  }
  return out;
}

inline std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

}  // namespace glisk::testing
