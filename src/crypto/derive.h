#pragma once
// Key and proof derivations shared by both ends of a session, and the Ed25519 device proof.
//
// Every derivation is SHA-256 over a fixed ASCII label, big-endian numbers and raw bytes,
// concatenated without separators. The labels are compiled in; two instances interoperate only
// when they agree on them. None of these functions fails; all are thread-safe.

#include <cstdint>
#include <string_view>

#include "base/bytes.h"

namespace jx {

inline constexpr std::string_view kSessionKeyLabel = "chenglan-sesskey";
inline constexpr std::string_view kPasswordProofLabel = "chenglan-authdig";
inline constexpr std::string_view kDeviceProofLabel = "chenglan-device-proof-v1";
inline constexpr std::string_view kBindingLabel = "chenglan-host-binding-1";
static_assert(kSessionKeyLabel.size() == 16 && kPasswordProofLabel.size() == 16);
static_assert(kDeviceProofLabel.size() == 24 && kBindingLabel.size() == 23);

// The password as it is hashed: trimmed of Unicode white space at both ends. Text that is not
// valid UTF-8 is hashed unchanged.
std::string_view password_form(std::string_view password);

// SHA-256(session-key label, session_id big-endian, trimmed password): the key that seals the
// session's frames.
Key32 derive_session_key(std::string_view password, uint64_t session_id);

// SHA-256(password-proof label, session_id big-endian, trimmed password): the proof a viewer
// sends in `Auth`, also used as a keyed fingerprint.
Key32 derive_auth_digest(std::string_view password, uint64_t session_id);

// SHA-256(binding label, number big-endian, challenge, text): ties a host's challenge to the
// session number and the host's device ID; the device proof signs it.
Key32 paired_host_digest(const Key32& challenge, std::string_view text, uint64_t number);

}  // namespace jx
