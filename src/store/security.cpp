/*
 * Stores one password as a salted digest and checks input against it. set_security_password makes
 * a salt, hashes with it and writes both on one line; verify_security_password splits that line
 * and repeats the hash with the stored salt. Both trim the password the same way, which has to
 * stay so for a stored password to match.
 */
#include "store/security.h"

#include <unistd.h>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "crypto/sha256.h"
#include "crypto/sodium.h"
#include "store/store_text.h"

namespace jx {

std::filesystem::path security_file_path() { return data_dir() / "security.txt"; }

bool security_password_is_set() {
  // With the error code, a failed lookup gives false instead of throwing.
  std::error_code ec;
  return std::filesystem::exists(security_file_path(), ec);
}

std::string security_salt(uint64_t pid, int64_t wall_ns) {
  const uint64_t p = pid * 0x9E3779B9ULL;
  const uint64_t t = wall_ns < 0 ? 1 : static_cast<uint64_t>(wall_ns);
  uint8_t seed[8];
  // A fixed byte order makes the salt for given inputs the same on every machine.
  put_u64_be(seed, p ^ t);
  const auto digest = sha256(ByteView(seed, sizeof seed));
  // The first 16 of the 32 digest bytes give 32 hex digits.
  return to_hex(ByteView(digest.data(), 16));
}

std::string hash_security_password(std::string_view salt_hex, std::string_view password) {
  const Bytes salt = from_hex(salt_hex).value_or(Bytes{});
  const auto digest = Sha256().add(salt).add(password).finish();
  return to_hex(digest);
}

Status set_security_password(std::string_view password, Clock& clock) {
  const auto path = security_file_path();
  if (password.empty()) return store_detail::remove_file_if_present(path);
  const std::string salt =
      security_salt(static_cast<uint64_t>(::getpid()), clock.wall_ns());
  const std::string digest = hash_security_password(salt, store_detail::trim_white(password));
  return write_file_atomic(path, salt + '\x1f' + digest + '\n');
}

bool verify_security_password(std::string_view input) {
  auto text = store_detail::read_text_file(security_file_path());
  if (!text) return false;
  const std::string_view line = store_detail::first_line(*text);
  const size_t sep = line.find('\x1f');
  if (sep == std::string_view::npos) return false;
  const std::string_view salt = line.substr(0, sep);
  std::string_view stored = line.substr(sep + 1);
  // Drops a further 0x1F field if there is one; without one, find gives npos and the whole rest is
  // kept.
  stored = stored.substr(0, stored.find('\x1f'));
  const std::string computed = hash_security_password(salt, store_detail::trim_white(input));
  // Compares hex text, so the stored digest must be in lower case like the computed one.
  return constant_time_equal(as_bytes(computed), as_bytes(stored));
}

}  // namespace jx
