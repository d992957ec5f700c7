// Transactions over several trees of one database. The function runs under the
// exclusive side of the engine gate with buffered writes and a read cache; its writes
// are then applied inside one log batch (begin and end records around them) that
// recovery replays whole or not at all.
// When applying fails or throws part-way, the entries already applied get their previous
// values back (still under the gate) before the batch is closed, so nothing of a failed
// transaction stays in the trees; an exception then goes on to the caller.
#include "core/concurrency.h"
#include "core/logging.h"
#include "tree/internal.h"

namespace glisk {

void TransactionError::fmt_debug(std::string& out) const {
  out += "TransactionError(";
  error.fmt_debug(out);
  out += ")";
}

namespace {
// The attempt's entry of the key, added when there is none.
detail::TxEntry& entry_of(detail::TxHandle& h, BytesView key) {
  IVec k = key.to_ivec();
  auto it = h.keys.lower_bound(k);
  if (it == h.keys.end() || it->first != k) it = h.keys.emplace_hint(it, std::move(k), detail::TxEntry{});
  return it->second;
}

Result<std::optional<IVec>> read_entry(detail::TxHandle& h, detail::TxEntry& e, BytesView key) {
  if (e.write) return *e.write;
  if (e.read) return e.value;
  Guard g = pin();
  detail::View leaf;
  GLISK_TRY_ASSIGN(std::optional<IVec> v, h.tree.record()->get_inner(key.span(), g, &leaf));
  e.read = true;
  e.value = v;
  e.leaf = leaf;
  return v;
}
}  // namespace

Result<std::optional<IVec>> TransactionalTree::get(BytesView key) { return read_entry(*h_, entry_of(*h_, key), key); }

Result<std::optional<IVec>> TransactionalTree::insert(BytesView key, BytesView value) {
  detail::TxEntry& e = entry_of(*h_, key);
  GLISK_TRY_ASSIGN(std::optional<IVec> previous, read_entry(*h_, e, key));
  e.write.emplace(value.to_ivec());
  return previous;
}

Result<std::optional<IVec>> TransactionalTree::remove(BytesView key) {
  detail::TxEntry& e = entry_of(*h_, key);
  auto previous = read_entry(*h_, e, key);
  e.write.emplace(std::nullopt);
  return previous;
}

namespace detail {

namespace {

struct Applied {
  TreeRecord* tree;
  IVec key;
  std::optional<IVec> previous;
};

// Puts back every write listed, newest first, then closes the batch over the undo as well:
// recovery replays the writes with their undo, or neither. When something cannot be put
// back the trees keep part of the transaction in memory: the database is stopped before
// anything built on it can become durable, and the batch is left without its end record.
void undo(const std::vector<Applied>& applied, cache::Reservation& batch, PageCache& pc, const Error& cause) {
  bool undone = true;
  try {
    for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
      Guard g = pin();
      if (!it->tree->write(it->key.as_ref(), it->previous, g)) {
        undone = false;
        break;
      }
    }
  } catch (...) {
    undone = false;
  }
  if (undone) {
    auto closed = batch.write_batch_manifest(pc.log().highest_reserved_lsn());
    if (!closed) pc.config().set_global_error(std::move(closed).error());
    return;
  }
  pc.config().set_global_error(cause);
  auto aborted = batch.abort();
  if (!aborted) pc.config().set_global_error(std::move(aborted).error());
}

Result<void> commit(std::vector<TransactionalTree>& handles, const Guard& guard) {
  PageCache& pc = handles.front().handle()->tree.record()->pc();
  std::size_t writes = 0;
  for (auto& h : handles) {
    for (const auto& [key, e] : h.handle()->keys) writes += e.write.has_value();
  }
  if (writes == 0) return ok();
  // The batch's begin record goes into the log in line with the writes; no IO buffer is
  // sealed for it. The batch counts at recovery only once its end record is in the log.
  GLISK_TRY_ASSIGN(std::unique_ptr<cache::Reservation> batch, pc.log().reserve_batch_manifest(guard));
  // Each write is listed with the value it replaces before it is made: one that fails may
  // have been installed all the same, and putting back a value that is there changes nothing.
  std::vector<Applied> applied;
  applied.reserve(writes);
  std::optional<Error> failure;
  try {
    for (auto& h : handles) {
      TreeRecord& tree = *h.handle()->tree.record();
      Guard g = pin();
      for (const auto& [key, e] : h.handle()->keys) {
        if (!e.write) continue;
        const std::optional<IVec>& value = *e.write;
        // The attempt read every key it writes, under the gate that is still held.
        std::optional<IVec> before;
        const View* leaf = nullptr;
        if (e.read) {
          before = e.value;
          leaf = &e.leaf;
        } else {
          auto current = tree.get_inner(key.as_ref(), g);
          if (!current) {
            failure.emplace(std::move(current).error());
            break;
          }
          before = std::move(*current);
        }
        applied.push_back(Applied{&tree, key, std::move(before)});
        auto prev = leaf != nullptr ? tree.write_at(*leaf, key.as_ref(), value, g) : tree.write(key.as_ref(), value, g);
        if (!prev) {
          failure.emplace(std::move(prev).error());
          // Left out of the undo when it is plainly not there (or its tree is gone).
          auto now = tree.get_inner(key.as_ref(), g);
          bool absent = now ? *now == applied.back().previous
                            : now.error().kind() == Error::Kind::CollectionNotFound;
          if (absent) applied.pop_back();
          break;
        }
      }
      if (failure) break;
    }
  } catch (...) {
    undo(applied, *batch, pc, Error::reportable_bug("a transaction's commit threw and its writes could not be put back"));
    throw;
  }
  if (!failure) return batch->write_batch_manifest(pc.log().highest_reserved_lsn());
  undo(applied, *batch, pc, *failure);
  return std::move(*failure);
}

struct ExclusiveScope {
  std::optional<ConcurrencyControl::WriteGuard> gate;
  ExclusiveScope() : gate(ConcurrencyControl::write()) { in_transaction() = true; }
  void release() {
    in_transaction() = false;
    gate.reset();
  }
  ~ExclusiveScope() { release(); }
};

}  // namespace

Result<void> run_transaction(const std::vector<Tree>& trees,
                             const std::function<int(std::vector<TransactionalTree>&, std::optional<Error>*)>& attempt) {
  if (trees.empty()) return ok();
  if (in_transaction()) fail("a transaction cannot be started inside a transaction function");
  for (std::size_t i = 0; i + 1 < trees.size(); ++i) {
    // Trees of one open database share its context; only others need their paths compared.
    const Context& ctx = trees[i].record()->ctx;
    const Context& next_ctx = trees[i + 1].record()->ctx;
    if (ctx != next_ctx && ctx->config.get_path() != next_ctx->config.get_path()) {
      return Error::unsupported("cannot use trees from multiple databases in the same transaction");
    }
  }
  for (;;) {
    std::vector<TransactionalTree> handles;
    for (const Tree& t : trees) {
      auto h = std::make_shared<TxHandle>();
      h->tree = t;
      handles.emplace_back(std::move(h));
    }
    std::vector<TransactionalTree> copies = handles;
    ExclusiveScope scope;
    // Pinned from the attempt's reads to the end of its commit (not while waiting for the
    // gate): a leaf the reads reached stays in memory, so the commit writes to it without a
    // second descent while it is unchanged. The gate is released before the guard goes.
    Guard g = pin();
    std::optional<Error> failure;
    int outcome;
    try {
      outcome = attempt(copies, &failure);
    } catch (...) {
      scope.release();
      throw;
    }
    if (outcome == 1) {
      scope.release();
      continue;
    }
    if (outcome == 2) {
      scope.release();
      return std::move(*failure);
    }
    Result<void> committed = commit(handles, g);
    scope.release();
    return committed;
  }
}

}  // namespace detail

}  // namespace glisk
