// Known-answer values below were computed outside this code base with Python's hashlib and the
// `cryptography` package (Ed25519 per RFC 8032; its signature of the empty message under the
// RFC 8032 test-1 seed reproduces the RFC's published value).

#include <gtest/gtest.h>

#include "base/text.h"
#include "crypto/derive.h"
#include "crypto/device_proof.h"

namespace jx::derive_test {
namespace {

Key32 key_from_hex(std::string_view hex) {
  auto bytes = from_hex(hex);
  EXPECT_TRUE(bytes && bytes->size() == 32);
  Key32 key{};
  if (bytes && bytes->size() == 32) std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

Key32 counting_key() {
  Key32 key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  return key;
}

constexpr uint64_t kSession = 0x0102030405060708;

TEST(DeriveTest, KnownAnswersAndPasswordTrimming) {
  const Key32 session_key = key_from_hex("487b0880b352aa2d74e34cf69a9f43bee69b8267eaf9066abcc8b4a8012fd10b");
  const Key32 auth_digest = key_from_hex("2569baf386d825f00e7b3b4777784a318630cf7d6aa35445308b302d0d0ec5b3");
  // Every spelling trims to "密码 pw": ASCII spaces, a trailing line break, ideographic space.
  for (std::string_view password : {"密码 pw", "  密码 pw  ", "密码 pw\r\n", "\u3000密码 pw\t"}) {
    SCOPED_TRACE(password);
    EXPECT_EQ(derive_session_key(password, kSession), session_key);
    EXPECT_EQ(derive_auth_digest(password, kSession), auth_digest);
  }
  // An empty (or all-blank) password hashes as zero bytes.
  const Key32 empty = key_from_hex("80ac552b3204c2bff7c24390b3298e72ee3e8c25eb3f992118ece446b88d3802");
  EXPECT_EQ(derive_auth_digest("", 0), empty);
  EXPECT_EQ(derive_auth_digest(" \n ", 0), empty);
  // Inner white space is kept.
  EXPECT_NE(derive_auth_digest("密码pw", kSession), auth_digest);
}

TEST(DeriveTest, SessionNumbersAndPurposesGiveUnrelatedValues) {
  const Key32 values[] = {derive_session_key("pw", 1), derive_session_key("pw", 2), derive_auth_digest("pw", 1),
                          derive_auth_digest("pw", 2)};
  for (size_t i = 0; i < 4; ++i) {
    for (size_t j = i + 1; j < 4; ++j) EXPECT_NE(values[i], values[j]) << i << " vs " << j;
  }
}

TEST(DeriveTest, BindingDigestKnownAnswer) {
  EXPECT_EQ(paired_host_digest(counting_key(), "123456789", 42),
            key_from_hex("afc5459ae5a5d0483ece038efe5d776e42cdfacab2817cf81288e93e8fd18a0d"));
}

TEST(DeviceProofTest, SignatureKnownAnswerAndDeterminism) {
  const Key32 seed = key_from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const Key32 binding = paired_host_digest(counting_key(), "123456789", 42);
  const Control::DeviceProof proof = sign_device_proof(seed, binding);
  EXPECT_EQ(to_hex(proof.public_key), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(to_hex(proof.proof_signature),
            "82649a2c74c96fc1862d30ed0b30e3e943c395840ea7b263cbc8d9d84743d0e4"
            "bf7e817cd0d87a0384cb692745813f94cc26d661750fb84b23a86e48d727b303");
  EXPECT_EQ(sign_device_proof(seed, binding), proof);
  EXPECT_TRUE(verify_device_proof(proof.public_key, proof.proof_signature, binding));
}

TEST(DeviceProofTest, VerificationRefusesOtherBindingsAndMalformedProofs) {
  const Key32 seed = counting_key();
  const Key32 challenge = key_from_hex("a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0");
  const Key32 binding = paired_host_digest(challenge, "123456789", 7);
  const Control::DeviceProof proof = sign_device_proof(seed, binding);
  ASSERT_TRUE(verify_device_proof(proof.public_key, proof.proof_signature, binding));

  Key32 other_challenge = challenge;
  other_challenge[0] ^= 1;
  for (const Key32& other : {paired_host_digest(other_challenge, "123456789", 7),
                             paired_host_digest(challenge, "123456780", 7), paired_host_digest(challenge, "123456789", 8)}) {
    EXPECT_FALSE(verify_device_proof(proof.public_key, proof.proof_signature, other));
  }

  Bytes longer = proof.proof_signature;
  longer.push_back(0);
  Bytes shorter(proof.proof_signature.begin(), proof.proof_signature.end() - 1);
  Bytes flipped = proof.proof_signature;
  flipped[10] ^= 0x40;
  for (const Bytes& signature : {longer, shorter, flipped, Bytes{}}) {
    EXPECT_FALSE(verify_device_proof(proof.public_key, signature, binding));
  }
  Key32 other_key = sign_device_proof(challenge, binding).public_key;
  EXPECT_FALSE(verify_device_proof(other_key, proof.proof_signature, binding));
}

TEST(DeviceProofTest, SmallOrderKeyIsRefused) {
  // The identity point as public key with R = identity and S = 0 satisfies the verification
  // equation for every message; a verifier that accepts weak keys would take it.
  Key32 identity{};
  identity[0] = 1;
  Bytes signature(64, 0);
  signature[0] = 1;
  EXPECT_FALSE(verify_device_proof(identity, signature, counting_key()));
}

}  // namespace
}  // namespace jx::derive_test
