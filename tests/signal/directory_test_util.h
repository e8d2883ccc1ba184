#pragma once
// Signed node directory documents made by the tests themselves: their own Ed25519 key pairs,
// manifests written field by field, envelopes signed with libsodium.

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/text.h"
#include "proto/node_json.h"

namespace jx::testing {

struct SigningKey {
  Key32 public_key{};
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};

  // The same `seed_byte` always gives the same pair.
  explicit SigningKey(uint8_t seed_byte) {
    if (sodium_init() < 0) std::abort();
    std::array<uint8_t, crypto_sign_SEEDBYTES> seed;
    seed.fill(seed_byte);
    crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
  }
  std::string public_hex() const { return to_hex(public_key); }
};

struct ManifestSpec {
  uint64_t sequence = 1;
  uint64_t issued_at = 0;
  uint64_t expires_at = 0;
  std::vector<std::string> signals = {"sig1.example:21116"};
  std::vector<std::string> relays = {"relay1.example:21117"};
  std::string extra;  // appended inside the object, e.g. ",\"x\":1"
};

inline std::string manifest_text(const ManifestSpec& spec) {
  auto list = [](const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ',';
      append_json_string(out, items[i]);
    }
    return out + "]";
  };
  return "{\"sequence\":" + std::to_string(spec.sequence) + ",\"issued_at\":" + std::to_string(spec.issued_at) +
         ",\"expires_at\":" + std::to_string(spec.expires_at) + ",\"signals\":" + list(spec.signals) +
         ",\"relays\":" + list(spec.relays) + spec.extra + "}";
}

inline std::string signature_hex(const SigningKey& key, std::string_view payload) {
  std::array<uint8_t, crypto_sign_BYTES> signature;
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                       key.secret_key.data());
  return to_hex(signature);
}

// The envelope of `payload` signed by `key`.
inline std::string envelope_text(const SigningKey& key, std::string_view payload) {
  return "{\"payload\":\"" + to_hex(as_bytes(payload)) + "\",\"signature\":\"" + signature_hex(key, payload) +
         "\"}";
}

inline std::string signed_document(const SigningKey& key, const ManifestSpec& spec) {
  return envelope_text(key, manifest_text(spec));
}

inline std::string source_text(std::string_view url, std::string_view key_hex) {
  std::string out = "{\"url\":";
  append_json_string(out, url);
  out += ",\"public_key\":";
  append_json_string(out, key_hex);
  return out + "}";
}

}  // namespace jx::testing
