// The worker bodies fill the start-up seams of both store types.
#include "queue/workers.h"

#include <gtest/gtest.h>

#include "startup/app_factory.h"
#include "store/file_store/file_store.h"
#include "store/object_store/object_store.h"

namespace vex::queue {
namespace {

TEST(WorkersTest, TheBodiesFillTheSeamsOfBothStores) {
  auto map = concurrent_processor::ProcessMap::make();
  startup::QueueWorkers<store::FileStore> files;
  files.cleanup_worker = cleanup_worker_body<store::FileStore>();
  files.process_worker = process_worker_body<store::FileStore>(map);
  startup::QueueWorkers<store::ObjectStore> objects;
  objects.cleanup_worker = cleanup_worker_body<store::ObjectStore>();
  objects.process_worker = process_worker_body<store::ObjectStore>(map);
  EXPECT_TRUE(files.complete());
  EXPECT_TRUE(objects.complete());
}

}  // namespace
}  // namespace vex::queue
