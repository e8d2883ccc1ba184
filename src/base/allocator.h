#pragma once
// The allocator settings the program starts with.

#include <cstddef>

namespace jx {

// Blocks of this size and larger get mappings of their own, handed back to the system when
// freed.
inline constexpr size_t kOwnMappingBytes = size_t{1} << 20;

// One allocation arena for every thread, and picture-sized blocks in mappings of their own.
// Call once at start-up, before other threads run.
void configure_allocator();

}  // namespace jx
