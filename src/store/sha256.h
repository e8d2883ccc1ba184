#pragma once
// SHA-256 through libsodium, initialised once per process.

#include <array>
#include <cstdint>

#include "base/bytes.h"

namespace jx::store_detail {

std::array<uint8_t, 32> sha256(ByteView first, ByteView second = {});

}  // namespace jx::store_detail
