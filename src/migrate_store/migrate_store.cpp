/*
 * Moves a stored file's details record from one identifier to another, and gives the migration
 * template a plain overload for each pairing of file store and object store.
 */
#include "migrate_store/store_pairs.h"

#include <utility>

namespace vex::migrate_store {

boost::asio::awaitable<Result<void, Error>> move_details(repo::ArcRepo repo, repo::Identifier from,
                                                         repo::Identifier to) {
  auto found = co_await repo->details(from);
  if (!found) co_return Err(Error(std::move(found).error()));
  if (!*found) co_return Result<void, Error>{};
  if (auto related = co_await repo->relate_details(std::move(to), std::move(**found)); !related)
    co_return Err(Error(std::move(related).error()));
  // Cleanup comes last, so a failure while relating returns before the old identifier loses its
  // details.
  if (auto cleaned = co_await repo->cleanup_details(std::move(from)); !cleaned)
    co_return Err(Error(std::move(cleaned).error()));
  co_return Result<void, Error>{};
}

// The explicit template arguments leave only the template to choose from; a bare call would pick
// this same overload and recurse.
#define VEX_STORE_PAIR(From, To)                                                                     \
  MigrateFuture migrate_store(From from, To to, repo::ArcRepo repo, std::shared_ptr<TmpDir> tmp_dir, \
                              MigrateOptions options) {                                              \
    return migrate_store<From, To>(std::move(from), std::move(to), std::move(repo), std::move(tmp_dir), \
                                   options);                                                         \
  }

VEX_STORE_PAIR(store::FileStore, store::FileStore)
VEX_STORE_PAIR(store::FileStore, store::ObjectStore)
VEX_STORE_PAIR(store::ObjectStore, store::FileStore)
VEX_STORE_PAIR(store::ObjectStore, store::ObjectStore)

#undef VEX_STORE_PAIR

}  // namespace vex::migrate_store
