// SHA-256 against the FIPS 180-4 examples, and the comparison and wiping helpers.

#include "crypto/sha256.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "crypto/sodium.h"

namespace jx::sha256_test {
namespace {

TEST(Sha256Test, KnownAnswersWholeAndInPieces) {
  const struct {
    std::string input;
    std::string_view digest_hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(sha256(c.input)), c.digest_hex) << c.input;
    // The same bytes fed one at a time give the same digest.
    Sha256 pieces;
    for (char ch : c.input) pieces.add(std::string_view(&ch, 1));
    EXPECT_EQ(to_hex(pieces.finish()), c.digest_hex) << c.input;
  }
  // Larger than one block many times over, with a number fed big-endian in the middle.
  Bytes counting(256 * 1000);
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(to_hex(sha256(counting)), "b57b64b198d5d59ce5a22a9b9f25e72a7d081476d432051aa923f3dbebb90934");
  const uint8_t be[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(Sha256().add("x").add_u64_be(0x0102030405060708).finish(),
            Sha256().add("x").add(ByteView(be, 8)).finish());
}

TEST(Sha256Test, ConstantTimeEqualAndWipe) {
  const Bytes a = {1, 2, 3};
  const Bytes same = {1, 2, 3};
  const Bytes last_differs = {1, 2, 4};
  const Bytes shorter = {1, 2};
  EXPECT_TRUE(constant_time_equal(a, same));
  EXPECT_FALSE(constant_time_equal(a, last_differs));
  EXPECT_FALSE(constant_time_equal(a, shorter));
  EXPECT_TRUE(constant_time_equal({}, {}));

  Key32 secret;
  secret.fill(0xAB);
  wipe_memory(secret.data(), secret.size());
  EXPECT_EQ(secret, Key32{});
}

}  // namespace
}  // namespace jx::sha256_test
