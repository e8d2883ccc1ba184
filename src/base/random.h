#pragma once
// The operating system's random source. A failing source is unrecoverable: the program stops
// with a message beginning "Error: " that names the fault.

#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace jx {

void random_bytes(std::span<uint8_t> out);
Key32 random_32_bytes();
uint64_t random_u64();
// A uniformly drawn integer in [0, bound); bound > 0.
uint32_t random_below(uint32_t bound);

}  // namespace jx
