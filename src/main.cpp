// Process entry: the run sequence with the services of this build.
#include <malloc.h>

#include "startup/startup.h"

int main(int argc, char** argv) {
  // Buffers of a few hundred kilobytes (file blocks, upload parts) come and go with every
  // request. By default the allocator maps and unmaps each one, and trims the per-thread
  // heaps as soon as they shrink: page faults and cross-processor TLB flushes that cost
  // more than the request's own work. Both limits fixed here stop that.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  return vex::startup::main_entry(argc, argv, vex::startup::product_services());
}
