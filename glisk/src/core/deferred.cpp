#include "core/deferred.h"

#include <new>

#include "core/fatal.h"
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

AlignedBuf::AlignedBuf(std::size_t size) : size_(size) {
  if (size > static_cast<std::size_t>(PTRDIFF_MAX) - ALIGNMENT) fatal("aligned buffer size is too large");
  data_ = static_cast<std::uint8_t*>(::operator new(size == 0 ? 1 : size, std::align_val_t{ALIGNMENT}));
}

AlignedBuf::~AlignedBuf() { ::operator delete(data_, std::align_val_t{ALIGNMENT}); }

}  // namespace glisk
