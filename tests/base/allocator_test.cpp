#include "base/allocator.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define JX_ALLOCATOR_FROM_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define JX_ALLOCATOR_FROM_SANITIZER 1
#endif
#endif

namespace jx::allocator_test {
namespace {

// A picture-sized block freed is handed back to the system, again and again: without a fixed
// threshold the allocator serves the second block from its heap after the first was freed, and
// keeps its pages there once it is freed too.
TEST(AllocatorTest, FreedPictureSizedBlocksLeaveTheProcess) {
#ifdef JX_ALLOCATOR_FROM_SANITIZER
  GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's";
#endif
  configure_allocator();
  const size_t sizes[] = {8'294'400, 8'294'400, 3'110'400, 8'294'400, kOwnMappingBytes};
  for (size_t bytes : sizes) {
    SCOPED_TRACE(bytes);
    const size_t mapped_before = mallinfo2().hblkhd;
    {
      std::vector<uint8_t> picture(bytes, 1);
      EXPECT_GE(mallinfo2().hblkhd, mapped_before + bytes);
    }
    const struct mallinfo2 after = mallinfo2();
    EXPECT_EQ(after.hblkhd, mapped_before);
    EXPECT_LT(after.fordblks, bytes);
  }
}

}  // namespace
}  // namespace jx::allocator_test
