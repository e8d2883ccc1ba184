#pragma once
// Cutting a fuzz input into messages, for the targets that feed a peer's frames one by one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "base/bytes.h"

namespace jx::fuzzing {

// Ends the process (a finding) when `condition` does not hold.
inline void check(bool condition) {
  if (!condition) std::abort();
}

// One message cut from the front of the input: a kind byte, a 16-bit length (big-endian) and up
// to that many body bytes; none once the input is used up.
struct Piece {
  uint8_t kind = 0;
  Bytes body;
};
inline std::optional<Piece> next_piece(const uint8_t*& data, size_t& size) {
  if (size == 0) return std::nullopt;
  Piece piece;
  piece.kind = data[0];
  size_t length = size >= 3 ? (size_t{data[1]} << 8 | data[2]) : 0;
  const size_t header = std::min<size_t>(size, 3);
  data += header;
  size -= header;
  length = std::min(length, size);
  piece.body.assign(data, data + length);
  data += length;
  size -= length;
  return piece;
}

}  // namespace jx::fuzzing
