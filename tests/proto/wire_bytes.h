#pragma once
// Hand-built wire bytes for the protocol tests.

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "base/bytes.h"

namespace jx::testing {

inline Bytes le64(uint64_t v) {
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}
inline Bytes le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A text field: its u64 byte count and its bytes.
inline Bytes text(std::string_view s) { return cat({le64(s.size()), to_bytes(s)}); }

}  // namespace jx::testing
