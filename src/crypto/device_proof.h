#pragma once
// The Ed25519 device proof: a trusted device signs the binding digest of a host's challenge with
// the key derived from its 32-byte identity seed (pure Ed25519, RFC 8032).

#include "base/bytes.h"
#include "proto/messages.h"

namespace jx {

// The `DeviceProof` control value: signs label || binding with the key pair derived from
// `seed`. Deterministic: the same seed and binding always give the same key and signature.
// The copies of the seed and of the expanded secret key are wiped before returning.
// Thread-safe; cannot fail.
Control::DeviceProof sign_device_proof(const Key32& seed, const Key32& binding);

// True when `proof_signature` is exactly 64 bytes and a valid Ed25519 signature of
// label || binding under `public_key`. Small-order and non-canonical keys are refused.
bool verify_device_proof(const Key32& public_key, ByteView proof_signature, const Key32& binding);

}  // namespace jx
