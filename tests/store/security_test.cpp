/*
 * Checks the password file security.txt: how it is written, verified, cleared and read after hand
 * edits. set_security_password trims the password, draws a salt from the process ID and the clock,
 * and stores one line of hex salt, 0x1F and hex SHA-256 digest; verify_security_password
 * recomputes the digest from that line. An empty password means no file. The expected digests are
 * computed with libsodium directly, so the tests don't rely on the code they check.
 */
#include "store/security.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>

#include "base/text.h"
#include "store_fixture.h"

namespace jx::security_test {
namespace {

using testing::StoreTest;

// Hashes the raw salt bytes followed directly by the password's UTF-8 bytes, with nothing between
// them. An empty salt gives the plain digest of the password.
std::string reference_sha256_hex(const Bytes& salt, std::string_view password) {
  Bytes input = salt;
  input.insert(input.end(), password.begin(), password.end());
  uint8_t out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, input.data(), input.size());
  return to_hex(ByteView(out, sizeof out));
}

TEST_F(StoreTest, PasswordIsStoredAsSaltedDigestAndVerifiedTrimmed) {
  ASSERT_TRUE(set_security_password("Secret密码", clock_).ok());
  EXPECT_TRUE(security_password_is_set());
  EXPECT_EQ(mode_of(security_file_path()), 0600u);

  const std::string text = get("security.txt");
  std::smatch m;
  // The salt is 32 hex digits (16 bytes) and the digest 64 (32 bytes). The match results point
  // into text, so text has to outlive m.
  ASSERT_TRUE(std::regex_match(text, m, std::regex("^([0-9a-f]{32})\x1f([0-9a-f]{64})\n$")));
  // The decoded bytes are hashed, not the hex text. The pattern above guarantees valid hex of even
  // length, so the dereference always has a value.
  const Bytes salt = *from_hex(m[1].str());
  EXPECT_EQ(m[2].str(), reference_sha256_hex(salt, "Secret密码"));
  EXPECT_EQ(hash_security_password(m[1].str(), "Secret密码"), m[2].str());

  // White space is trimmed at the ends of the input; case and every other character count.
  struct Case {
    const char* input;
    bool want;
  } cases[] = {
      {"Secret密码", true},  {"  Secret密码\t\n", true}, {"secret密码", false},
      {"Secret", false},     {"", false},               {"Secret密码x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_security_password(c.input), c.want) << c.input;
}

TEST_F(StoreTest, SetTrimsThePasswordBeforeHashing) {
  ASSERT_TRUE(set_security_password("  pass1234 ", clock_).ok());
  EXPECT_TRUE(verify_security_password("pass1234"));
}

TEST_F(StoreTest, EmptyPasswordRemovesTheFile) {
  ASSERT_TRUE(set_security_password("pass1234", clock_).ok());
  ASSERT_TRUE(set_security_password("", clock_).ok());
  EXPECT_FALSE(security_password_is_set());
  EXPECT_FALSE(verify_security_password("pass1234"));
  // With no file there is nothing to match, so an empty input is refused as well.
  EXPECT_FALSE(verify_security_password(""));
  EXPECT_TRUE(set_security_password("", clock_).ok());  // already gone counts as removed
}

TEST_F(StoreTest, SaltChangesAndBothSettingsVerify) {
  ASSERT_TRUE(set_security_password("same-pass", clock_).ok());
  const std::string first = get("security.txt");
  // The process ID is the same for both calls, so only the time can change the seed. Without this
  // step the salts would be equal.
  clock_.advance_ms(1);
  ASSERT_TRUE(set_security_password("same-pass", clock_).ok());
  const std::string second = get("security.txt");
  EXPECT_NE(first.substr(0, 32), second.substr(0, 32));
  EXPECT_TRUE(verify_security_password("same-pass"));
}

TEST(SecuritySalt, IsTheDigestOfTheSeed) {
  const uint64_t pid = 4242;
  const int64_t now = 1'700'000'000'123'456'700;
  // The multiplication wraps modulo 2^64. The seed is then hashed as 8 big-endian bytes, and the
  // first 16 of the 32 digest bytes become the salt.
  const uint64_t seed = (pid * 0x9E3779B9ULL) ^ static_cast<uint64_t>(now);
  uint8_t be[8];
  put_u64_be(be, seed);
  uint8_t digest[32];
  crypto_hash_sha256(digest, be, 8);
  EXPECT_EQ(security_salt(pid, now), to_hex(ByteView(digest, 16)));
  // Before 1970 the time part is 1.
  put_u64_be(be, (pid * 0x9E3779B9ULL) ^ 1);
  crypto_hash_sha256(digest, be, 8);
  EXPECT_EQ(security_salt(pid, -7), to_hex(ByteView(digest, 16)));
}

// Only the first line counts, with a trailing carriage return and fields after the second ignored.
// A salt that is not hex, or has an odd number of digits such as "abc", is taken as empty, so the
// digest of the bare password matches. A salt alone on the first line has no digest and fails.
TEST_F(StoreTest, HandEditedFilesAreJudgedByTheirFirstLine) {
  const std::string good_salt = "00112233445566778899AABBCCDDEEFF";  // upper case accepted
  const std::string good = hash_security_password(good_salt, "pw12");
  const std::string no_salt = reference_sha256_hex({}, "pw12");
  struct Case {
    const char* label;
    std::string file;
    bool want;
  } cases[] = {
      {"plain", good_salt + "\x1f" + good + "\n", true},
      {"crlf and a second line", good_salt + "\x1f" + good + "\r\nsomething else\n", true},
      {"extra field", good_salt + "\x1f" + good + "\x1f" + "tail\n", true},
      {"non-hex salt uses no salt", "zz-not-hex\x1f" + no_salt + "\n", true},
      {"odd salt uses no salt", "abc\x1f" + no_salt + "\n", true},
      {"digest on second line", good_salt + "\n\x1f" + good + "\n", false},
      {"no separator", good_salt + good + "\n", false},
      {"empty", "", false},
      {"upper-case digest", good_salt + "\x1f" + std::string(64, 'A') + "\n", false},
  };
  for (const auto& c : cases) {
    put("security.txt", c.file);
    EXPECT_EQ(verify_security_password("pw12"), c.want) << c.label;
  }
}

TEST_F(StoreTest, FailedSecurityWritesAreReported) {
  // A file where the data directory should be makes every write fail.
  std::filesystem::path dir = data_dir();
  ASSERT_TRUE(write_file_plain(dir, "in the way").ok());
  EXPECT_FALSE(set_security_password("pass1234", clock_).ok());
  // The blocking file has to go first, or the directories below could not be created under its
  // path.
  std::filesystem::remove(dir);

  // A folder named like the file cannot be unlinked: clearing reports it.
  std::filesystem::create_directories(security_file_path());
  EXPECT_FALSE(set_security_password("", clock_).ok());
}

}  // namespace
}  // namespace jx::security_test
