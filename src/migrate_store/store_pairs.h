// The store migration for the pairs of stores the executable can be given: the file store
// and the object store, each as the old or the new store.
#pragma once

#include <memory>

#include "migrate_store/migrate_hash.h"
#include "migrate_store/migrate_store.h"
#include "repo/repo.h"
#include "store/file_store/file_store.h"
#include "store/object_store/object_store.h"
#include "tmp_file/tmp_file.h"

namespace vex::migrate_store {

MigrateFuture migrate_store(store::FileStore from, store::FileStore to, repo::ArcRepo repo,
                            std::shared_ptr<TmpDir> tmp_dir, MigrateOptions options);
MigrateFuture migrate_store(store::FileStore from, store::ObjectStore to, repo::ArcRepo repo,
                            std::shared_ptr<TmpDir> tmp_dir, MigrateOptions options);
MigrateFuture migrate_store(store::ObjectStore from, store::FileStore to, repo::ArcRepo repo,
                            std::shared_ptr<TmpDir> tmp_dir, MigrateOptions options);
MigrateFuture migrate_store(store::ObjectStore from, store::ObjectStore to, repo::ArcRepo repo,
                            std::shared_ptr<TmpDir> tmp_dir, MigrateOptions options);

}  // namespace vex::migrate_store
