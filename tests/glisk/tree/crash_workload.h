// The workload of the kill -9 loop and the damage table, and the check of what a reopened
// database holds: writer threads put numbered entries, every second one as a transaction
// over three trees and the others as plain inserts into a fourth, flush now and then and
// report what they flushed. A sound reopened database has every reported entry, each
// transaction in all three trees or in none, each writer's entries a prefix of its
// sequence with the values it wrote, and sound trees.
#pragma once

#include <cstdlib>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "core/fatal.h"
#include "tree/tree_fixture.h"

namespace glisk::testing {

inline constexpr int kCrashWriters = 3;
inline const char* const kCrashTrees[] = {"tx-a", "tx-b", "tx-c", "plain"};

inline std::string crash_key(int writer, std::uint64_t seq) {
  char b[40];
  std::snprintf(b, sizeof b, "w%04d/%012llu", writer, static_cast<unsigned long long>(seq));
  return b;
}
// Some values are large enough to live in blob files, which recovery must keep.
inline std::string crash_value(const std::string& key, std::uint64_t seq) {
  return key + std::string(seq % 97 == 0 ? 20000 : seq % 13 == 0 ? 3000 : seq % 50, 'v');
}

inline Config crash_config(const std::string& dir) {
  Config c;
  c.path(dir).segment_size(64 << 10).cache_capacity(8 << 20);
  return c;
}

// Runs the writers of run `run` until each has written `last` (forever without it);
// `flushed(writer, seq)` is called once entries up to `seq` are flushed. Returns the first
// failure.
inline std::string run_crash_writers(Db& db, int run, std::optional<std::uint64_t> last,
                                     const std::function<void(int, std::uint64_t)>& flushed) {
  std::vector<Tree> trees;
  for (auto name : kCrashTrees) trees.push_back(*db.open_tree(name));
  std::vector<std::thread> ts;
  std::mutex m;
  std::string failure;
  for (int w = 0; w < kCrashWriters; ++w) {
    ts.emplace_back([&, w] {
      int writer = run * kCrashWriters + w;
      std::mt19937 rng(static_cast<unsigned>(writer));
      auto fail = [&](std::string what) {
        std::lock_guard<std::mutex> l(m);
        if (failure.empty()) failure = std::move(what);
      };
      for (std::uint64_t seq = 0; !last || seq <= *last; ++seq) {
        std::string k = crash_key(writer, seq), v = crash_value(k, seq);
        if (seq % 2 == 0) {
          auto r = transaction(
              [&](TransactionalTree& a, TransactionalTree& b, TransactionalTree& c) -> TxResult<void> {
                GLISK_TRY(a.insert(k, v));
                GLISK_TRY(b.insert(k, v));
                GLISK_TRY(c.insert(k, v));
                return {};
              },
              trees[0], trees[1], trees[2]);
          if (!r) return fail(r.error().error.display());
        } else if (auto r = trees[3].insert(k, v); !r) {
          return fail(r.error().display());
        }
        if (rng() % 32 == 0 || (last && seq == *last)) {
          if (auto r = trees[3].flush(); !r) return fail(r.error().display());
          flushed(writer, seq);
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  return failure;
}

// What a reopened database shows, worst first.
// A read that reports damage (a corruption error) is told apart from one that fails otherwise.
enum class CrashState { Sound, ReadRefused, ReadThrows, InvariantBroken, HalfTransaction, ForeignValues, MissingFlushed };

inline const char* crash_state_name(CrashState s) {
  switch (s) {
    case CrashState::Sound: return "sound";
    case CrashState::ReadRefused: return "read-refused";
    case CrashState::ReadThrows: return "read-throws";
    case CrashState::InvariantBroken: return "invariant-broken";
    case CrashState::HalfTransaction: return "half-transaction";
    case CrashState::ForeignValues: return "foreign-values";
    case CrashState::MissingFlushed: return "missing-flushed";
  }
  return "?";
}

struct CrashCheck {
  CrashState state = CrashState::Sound;
  std::string detail;
};

// `flushed`: writer -> highest sequence reported flushed.
inline CrashCheck check_crash_state(const Db& db, const std::map<int, std::uint64_t>& flushed) {
  auto bad = [](CrashState s, std::string d) { return CrashCheck{s, std::move(d)}; };
  auto failed_read = [&](const std::string& what, const Error& e) {
    return bad(e.is_corruption() ? CrashState::ReadRefused : CrashState::ReadThrows, what + ": " + e.display());
  };
  try {
    std::vector<Tree> trees;
    for (auto name : kCrashTrees) {
      auto t = db.open_tree(name);
      if (!t) return bad(CrashState::ReadThrows, "open_tree: " + t.error().display());
      trees.push_back(*t);
    }
    std::array<std::map<std::string, std::string>, 4> content;
    for (std::size_t t = 0; t < 4; ++t) {
      Iter it = trees[t].iter();
      for (;;) {
        auto item = it.next();
        if (!item) break;
        if (!*item) return failed_read("iterating", item->error());
        content[t][item->value().first.str()] = item->value().second.str();
      }
    }
    // Point reads walk the tree from the root, which an iteration does not.
    for (std::size_t t = 0; t < 4; ++t) {
      for (auto& [k, v] : content[t]) {
        auto got = trees[t].get(k);
        if (!got) return failed_read("get " + k, got.error());
        if (!*got || (*got)->str() != v) return bad(CrashState::InvariantBroken, "get " + k + " differs from iteration");
      }
      auto problems = check_tree(trees[t]);
      if (!problems.empty()) return bad(CrashState::InvariantBroken, "tree " + std::to_string(t) + ": " + problems.front());
    }
    if (content[0] != content[1] || content[0] != content[2])
      return bad(CrashState::HalfTransaction, "a transaction is in some trees only");
    // Per writer: the entries present are exactly the sequence numbers 0..n-1.
    std::map<int, std::vector<std::uint64_t>> present;
    for (std::size_t t : {0u, 3u}) {
      for (auto& [k, v] : content[t]) {
        int writer = std::atoi(k.c_str() + 1);
        std::uint64_t seq = std::strtoull(k.c_str() + 6, nullptr, 10);
        if (k != crash_key(writer, seq) || v != crash_value(k, seq) || (seq % 2 == 0) != (t == 0))
          return bad(CrashState::ForeignValues, "entry " + k + " holds what no writer wrote");
        present[writer].push_back(seq);
      }
    }
    for (auto& [writer, seqs] : present) {
      std::sort(seqs.begin(), seqs.end());
      for (std::size_t i = 0; i < seqs.size(); ++i)
        if (seqs[i] != i) return bad(CrashState::ForeignValues, "writer " + std::to_string(writer) + " has a gap at " + std::to_string(i));
    }
    for (auto [writer, seq] : flushed) {
      if (present[writer].size() <= seq)
        return bad(CrashState::MissingFlushed, "writer " + std::to_string(writer) + " has " +
                                                   std::to_string(present[writer].size()) + " entries, flushed through " +
                                                   std::to_string(seq));
    }
  } catch (const InternalFailure& e) {
    return bad(CrashState::ReadThrows, std::string("InternalFailure: ") + e.what());
  }
  return {};
}

// "writer seq" lines, as the writers report them, folded into writer -> highest sequence.
inline void fold_flushed(const std::string& reported, std::map<int, std::uint64_t>& flushed) {
  std::istringstream in(reported);
  int writer = 0;
  unsigned long long seq = 0;
  while (in >> writer >> seq) flushed[writer] = std::max<std::uint64_t>(flushed[writer], seq);
}

}  // namespace glisk::testing
