// The process allocator: jemalloc, linked into the service's executables in place of the C
// library's malloc, with its settings compiled in (MALLOC_CONF in the environment still has
// the last word).
//
// A long run of the service frees memory of every size on every thread while glisk's cache
// keeps pages for seconds to hours. The C library's allocator gives a freed block back to the
// system only from the top of each thread's heap, so memory freed between blocks still in use
// stays with the process: with a small glisk cache it kept growing for as long as it was
// measured, whatever its settings, short of a single heap for all threads (a third of the
// request rate). jemalloc keeps blocks of one size together and hands back any page left
// wholly free after a second, from a thread of its own, so the memory follows what is in use.
// - background_thread: pages are returned also while the service is idle.
// - dirty_decay_ms / muzzy_decay_ms: a freed page waits 1 s in case it is wanted again, then
//   goes back at once instead of lingering half-returned.
// - narenas: one heap shared by all threads, each thread with its own cache of small blocks.
//   A heap keeps a slab of one size for as long as any block in it is in use, so the pages
//   glisk's cache keeps, scattered over slabs that short-lived blocks filled beside them, pin
//   those slabs. With four heaps each size had four sets of slabs to scatter over: the slabs'
//   unused room grew from 1.4 to 2.8 MB in the first 40 minutes of a soak, and stayed near
//   1 MB with one heap. The thread caches serve most allocations without the heap's lock: one
//   heap measured the same request rate as four.
// - tcache_max / lg_tcache_nslots_mul: each thread caches blocks of up to 4 KiB only, and half
//   as many of each size. The default caches (blocks up to 32 KiB) held about 7 MB over the
//   service's threads, 4 MB more than these, for no request rate that could be measured.
extern "C" {
// Read by jemalloc as it starts, before main.
extern const char* const malloc_conf;
const char* const malloc_conf =
    "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0,narenas:1,tcache_max:4096,lg_tcache_nslots_mul:-1";
}
