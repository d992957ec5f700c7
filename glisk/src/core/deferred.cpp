/*
 * Queues on the guard a compare-and-swap loop; a failed exchange reloads `cur`, so a higher value
 * stored meanwhile ends it.
 */
#include "core/deferred.h"

#include "core/logging.h"

namespace glisk {

void defer_bump_lsn(const Guard& guard, Lsn lsn, std::shared_ptr<std::atomic<Lsn>> cell) {
  guard.defer([lsn, cell = std::move(cell)] {
    GLISK_TRACE("glisk::pagecache::iobuf", "bumping atomic header lsn to {}", lsn);
    Lsn cur = cell->load();
    while (cur < lsn && !cell->compare_exchange_weak(cur, lsn)) {
    }
  });
}

}  // namespace glisk
