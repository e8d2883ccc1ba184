#pragma once
// The security password: the installation's one fixed password, stored only as a salted
// SHA-256 digest in "security.txt" (salt hex, 0x1F, digest hex, line feed). Files are read and
// written whole on the caller's thread; callers hold the application lock.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace jx {

std::filesystem::path security_file_path();

// Whether a security password is set (the file exists).
bool security_password_is_set();

// Stores `password` (trimmed of white space before hashing) with a fresh salt (seeded with
// `clock`'s wall time); an empty
// `password` removes the stored one (a file already gone counts as removed). A failed write or
// removal is returned so that the caller does not report success.
Status set_security_password(std::string_view password, Clock& clock);

// True when `input`, trimmed, matches the stored password; false when none is stored or the
// file is malformed. Only the first line of the file counts.
bool verify_security_password(std::string_view input);

// SHA-256 over the hex-decoded salt bytes (no salt bytes when `salt_hex` is not hexadecimal of
// even length) followed by `password`, as 64 lower-case hex digits.
std::string hash_security_password(std::string_view salt_hex, std::string_view password);

// The 32-hex-digit salt made from a process ID and a wall-clock reading (nanoseconds since
// 1970; 1 before 1970).
std::string security_salt(uint64_t pid, int64_t wall_ns);

}  // namespace jx
