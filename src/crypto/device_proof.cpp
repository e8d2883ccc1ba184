/*
 * Signs and checks a binding digest with libsodium's detached Ed25519 calls. Both directions build
 * the signed bytes through the same helper, so signer and verifier cannot drift apart in layout.
 */
#include "crypto/device_proof.h"

#include <sodium.h>

#include <array>
#include <cstring>

#include "crypto/derive.h"
#include "crypto/sodium.h"

namespace jx {
namespace {

// 24 label bytes plus the 32-byte binding make 56 bytes.
constexpr size_t kProofMessageSize = kDeviceProofLabel.size() + 32;

std::array<uint8_t, kProofMessageSize> proof_message(const Key32& binding) {
  std::array<uint8_t, kProofMessageSize> message;
  std::memcpy(message.data(), kDeviceProofLabel.data(), kDeviceProofLabel.size());
  std::memcpy(message.data() + kDeviceProofLabel.size(), binding.data(), binding.size());
  return message;
}

}  // namespace

Control::DeviceProof sign_device_proof(const Key32& seed, const Key32& binding) {
  ensure_sodium();
  static_assert(crypto_sign_SEEDBYTES == 32 && crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_BYTES == 64);
  Control::DeviceProof proof;
  uint8_t seed_copy[crypto_sign_SEEDBYTES];
  uint8_t secret_key[crypto_sign_SECRETKEYBYTES];
  std::memcpy(seed_copy, seed.data(), sizeof seed_copy);
  // Expands the seed into the key pair and writes the public half straight into the proof, so it
  // always matches the signature.
  crypto_sign_seed_keypair(proof.public_key.data(), secret_key, seed_copy);
  const auto message = proof_message(binding);
  proof.proof_signature.resize(crypto_sign_BYTES);
  crypto_sign_detached(proof.proof_signature.data(), nullptr, message.data(), message.size(), secret_key);
  // Wiped only after signing, which still needs the secret key; sodium_memzero is not optimised
  // away as a plain memset could be.
  sodium_memzero(secret_key, sizeof secret_key);
  sodium_memzero(seed_copy, sizeof seed_copy);
  return proof;
}

bool verify_device_proof(const Key32& public_key, ByteView proof_signature, const Key32& binding) {
  // The libsodium call takes no signature length and reads 64 bytes, so the size must be checked
  // first.
  if (proof_signature.size() != crypto_sign_BYTES) return false;
  ensure_sodium();
  const auto message = proof_message(binding);
  return crypto_sign_verify_detached(proof_signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

}  // namespace jx
