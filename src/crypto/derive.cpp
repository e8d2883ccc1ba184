/*
 * Hashes a label, a number and the caller's secret or challenge in one SHA-256 pass; the differing
 * labels keep results for equal inputs apart.
 */
#include "crypto/derive.h"

#include "base/text.h"
#include "crypto/sha256.h"

namespace jx {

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
  // The variable-length text goes last, after 23 + 8 + 32 fixed bytes, so no separator is needed.
  return Sha256().add(kBindingLabel).add_u64_be(number).add(ByteView(challenge)).add(text).finish();
}

}  // namespace jx
