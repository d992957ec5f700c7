// The upgrade from the previous major version: every hash key of the old database, with its
// identifiers, aliases, delete tokens, motion file and variants, into the current repository.
// Files stay where they are; the store is read for the original's length and, where no
// details exist anywhere, for an inspection.
//
//   migrate_04: health checks of the old database, the repository and the store, then one
//   local task per hash key, at most `upgrade.concurrency` in flight (0 behaves as 1), a
//   progress line per hundredth of the collected tasks, then "last-path" and "404-alias".
//
//   migrate_hash_04_with_retries: up to 11 attempts of do_migrate_hash_04, the hash key in
//   lowercase hex in every message. A key that is not 32 bytes long ends the task at once
//   with one ERROR line "Invalid hash size for hash <hex>", without retries.
//
//   migrate_details: the identifier's details from the repository, else from the old
//   database, else from inspecting the stored file (under the migration semaphore), written
//   to the repository when they did not come from it.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "config/config_file.h"
#include "core/details.h"
#include "core/error.h"
#include "core/result.h"
#include "repo/repo.h"
#include "repo/repo_04/glisk_repo.h"
#include "sync/semaphore.h"
#include "tmp_file/tmp_file.h"

namespace vex::repo::migrate {

// How a per-hash task ended: normally (copied, skipped or given up), or stopped at a hash
// key of the wrong size.
enum class TaskEnd { Normal, InvalidHashSize };

// The process-wide bound on inspections during the upgrade: twice the available
// processors (2 when unknown), made on first use.
sync::Semaphore& migration_semaphore();

template <class S>
boost::asio::awaitable<Result<void, Error>> migrate_04(config::ConfigFile config, std::shared_ptr<TmpDir> tmp_dir,
                                                       repo_04::GliskRepo old_repo, ArcRepo repo, S store);

template <class S>
boost::asio::awaitable<TaskEnd> migrate_hash_04_with_retries(config::ConfigFile config,
                                                             std::shared_ptr<TmpDir> tmp_dir,
                                                             repo_04::GliskRepo old_repo, ArcRepo repo, S store,
                                                             repo_04::HashKey old_hash);

template <class S>
boost::asio::awaitable<Result<Details, Error>> migrate_details(const std::shared_ptr<TmpDir>& tmp_dir,
                                                               const repo_04::GliskRepo& old_repo,
                                                               const FullRepo& repo, const S& store,
                                                               const config::ConfigFile& config,
                                                               Identifier identifier);

}  // namespace vex::repo::migrate
