#include "base/allocator.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace jx {

void configure_allocator() {
#if defined(__GLIBC__)
  // The session's threads hand whole pictures to each other: a picture freed by one thread is
  // reused by the next allocation of any thread instead of staying resident in an arena of its
  // own.
  mallopt(M_ARENA_MAX, 1);
  // Left to itself the allocator raises its mapping threshold to the size of the largest block
  // freed so far; pictures then come from the heap and stay resident once freed (a texture
  // dropped, a decoder ended with its session, a picture that became smaller). A fixed
  // threshold keeps them in mappings of their own, returned to the system on free.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes));
#endif
}

}  // namespace jx
