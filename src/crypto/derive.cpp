#include "crypto/derive.h"

#include <sodium.h>

#include "base/text.h"
#include "crypto/sodium.h"

namespace jx {
namespace {

class Sha256 {
 public:
  Sha256() {
    ensure_sodium();
    crypto_hash_sha256_init(&state_);
  }
  ~Sha256() { sodium_memzero(&state_, sizeof state_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& add(ByteView bytes) {
    crypto_hash_sha256_update(&state_, bytes.data(), bytes.size());
    return *this;
  }
  Sha256& add(std::string_view text) { return add(as_bytes(text)); }
  Sha256& add_u64_be(uint64_t v) {
    uint8_t b[8];
    put_u64_be(b, v);
    return add(ByteView(b, 8));
  }
  Key32 finish() {
    Key32 out;
    crypto_hash_sha256_final(&state_, out.data());
    return out;
  }

 private:
  crypto_hash_sha256_state state_;
};

}  // namespace

std::string_view password_form(std::string_view password) {
  return is_valid_utf8(password) ? trim_unicode(password) : password;
}

Key32 derive_session_key(std::string_view password, uint64_t session_id) {
  return Sha256().add(kSessionKeyLabel).add_u64_be(session_id).add(password_form(password)).finish();
}

Key32 derive_auth_digest(std::string_view password, uint64_t session_id) {
  return Sha256().add(kPasswordProofLabel).add_u64_be(session_id).add(password_form(password)).finish();
}

Key32 paired_host_digest(const Key32& challenge, std::string_view text, uint64_t number) {
  return Sha256().add(kBindingLabel).add_u64_be(number).add(ByteView(challenge)).add(text).finish();
}

}  // namespace jx
