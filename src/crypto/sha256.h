#pragma once
// SHA-256 (FIPS 180-4) for every module that needs a digest: key and proof derivations, the
// security password's hash and the names of per-device files. Cannot fail; any thread.

#include <cstdint>
#include <string_view>

#include "base/bytes.h"

namespace jx {

// An incremental digest: feed bytes with `add`, read the digest once with `finish`. The
// intermediate state is wiped when the object goes.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& add(ByteView bytes);
  Sha256& add(std::string_view text) { return add(as_bytes(text)); }
  // The number as 8 bytes, most significant first.
  Sha256& add_u64_be(uint64_t value);
  // The digest of everything added; the object must not be used afterwards.
  Key32 finish();

 private:
  // libsodium's hashing state, kept opaque so that callers need not see libsodium's headers;
  // its size and alignment are checked where it is used.
  alignas(16) unsigned char state_[128];
};

// The digest of one byte string.
Key32 sha256(ByteView bytes);
inline Key32 sha256(std::string_view text) { return sha256(as_bytes(text)); }

}  // namespace jx
