// Transactions over several trees of one database. The function runs under the
// exclusive side of the engine gate with buffered writes and a read cache; its writes
// are then applied inside one log batch (begin and end records around them) that
// recovery replays whole or not at all.
// When applying fails part-way, the entries already applied get their previous values
// back (still under the gate) before the batch is closed, so nothing of a failed
// transaction stays in the trees.
#include "core/concurrency.h"
#include "core/logging.h"
#include "tree/internal.h"

namespace glisk {

void TransactionError::fmt_debug(std::string& out) const {
  out += "TransactionError(";
  error.fmt_debug(out);
  out += ")";
}

Result<std::optional<IVec>> TransactionalTree::get(BytesView key) {
  IVec k = key.to_ivec();
  if (auto w = h_->writes.find(k); w != h_->writes.end()) return w->second;
  if (auto r = h_->reads.find(k); r != h_->reads.end()) return r->second;
  Guard g = pin();
  GLISK_TRY_ASSIGN(std::optional<IVec> v, h_->tree.record()->get_inner(k.as_ref(), g));
  h_->reads.emplace(std::move(k), v);
  return v;
}

Result<std::optional<IVec>> TransactionalTree::insert(BytesView key, BytesView value) {
  GLISK_TRY_ASSIGN(std::optional<IVec> previous, get(key));
  h_->writes[key.to_ivec()] = value.to_ivec();
  return previous;
}

Result<std::optional<IVec>> TransactionalTree::remove(BytesView key) {
  auto previous = get(key);
  h_->writes[key.to_ivec()] = std::nullopt;
  return previous;
}

namespace detail {

namespace {

struct Applied {
  TreeRecord* tree;
  IVec key;
  std::optional<IVec> previous;
};

Result<void> commit(std::vector<TransactionalTree>& handles, const Guard& guard) {
  PageCache& pc = handles.front().handle()->tree.record()->pc();
  bool writes = false;
  for (auto& h : handles) writes |= !h.handle()->writes.empty();
  if (!writes) return ok();
  // The batch's begin record goes into the log in line with the writes; no IO buffer is
  // sealed for it. The batch counts at recovery only once its end record is in the log.
  GLISK_TRY_ASSIGN(std::unique_ptr<cache::Reservation> batch, pc.log().reserve_batch_manifest(guard));
  std::vector<Applied> applied;
  std::optional<Error> failure;
  for (auto& h : handles) {
    TreeRecord& tree = *h.handle()->tree.record();
    Guard g = pin();
    for (const auto& [key, value] : h.handle()->writes) {
      auto prev = tree.write(key.as_ref(), value, g);
      if (!prev) {
        failure.emplace(std::move(prev).error());
        break;
      }
      applied.push_back(Applied{&tree, key, std::move(*prev)});
    }
    if (failure) break;
  }
  if (!failure) return batch->write_batch_manifest(pc.log().highest_reserved_lsn());

  // Put back what was applied, newest first, then close the batch over the undo as well.
  bool undone = true;
  for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
    Guard g = pin();
    if (!it->tree->write(it->key.as_ref(), it->previous, g)) {
      undone = false;
      break;
    }
  }
  if (undone) {
    auto closed = batch->write_batch_manifest(pc.log().highest_reserved_lsn());
    if (!closed) pc.config().set_global_error(std::move(closed).error());
  } else {
    // The trees keep part of the transaction in memory: stop the database from making
    // anything durable that was built on it, and leave the batch without its end record.
    pc.config().set_global_error(*failure);
    auto aborted = batch->abort();
    if (!aborted) pc.config().set_global_error(std::move(aborted).error());
  }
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
    if (trees[i].record()->ctx->config.get_path() != trees[i + 1].record()->ctx->config.get_path()) {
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
    Guard g = pin();
    Result<void> committed = commit(handles, g);
    scope.release();
    return committed;
  }
}

}  // namespace detail

}  // namespace glisk
