/*
 * Gives the device a lasting ID and makes and checks its short-lived codes.
 * load_or_create_device_id pulls the stored ID out with json_string_field and accepts it only in
 * the form is_device_id_form allows; otherwise it derives one from the wall clock and writes it.
 * The codes are never stored here: regenerate_temp_codes returns them with a monotonic time stamp,
 * and check_temp_code needs a later reading of that same clock.
 */
#include "store/identity.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/log.h"
#include "base/random.h"
#include "base/text.h"
#include "store/store_text.h"

namespace jx {
namespace {

// An environment value that is set, non-empty and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::filesystem::path identity_file_path() { return data_dir() / "identity.json"; }

// Backslash escapes are not decoded and the value's form is not checked, so the caller has to test
// the result, as load_or_create_device_id does.
std::optional<std::string> json_string_field(std::string_view text, std::string_view key) {
  std::string quoted = "\"";
  quoted.append(key);
  quoted.push_back('"');
  size_t pos = text.find(quoted);
  if (pos == std::string_view::npos) return std::nullopt;
  pos = text.find(':', pos + quoted.size());
  if (pos == std::string_view::npos) return std::nullopt;
  size_t open = text.find('"', pos + 1);
  if (open == std::string_view::npos) return std::nullopt;
  size_t close = text.find('"', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(open + 1, close - open - 1));
}

// The xor, shift and multiply steps spread nearby readings apart, with unsigned overflow wrapping.
// The remainder is 0 to 899999999, so adding 100000000 gives 100000000 to 999999999, the form
// is_device_id_form accepts. Equal readings give equal IDs.
std::string device_id_from_nanos(uint64_t nanos) {
  uint64_t x = nanos ^ 0x5DEECE66DULL;
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDULL;
  x ^= x >> 33;
  return std::to_string(x % 900'000'000ULL + 100'000'000ULL);
}

bool is_device_id_form(std::string_view text) {
  if (text.size() != 9 || text.front() == '0') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

DeviceIdOutcome load_or_create_device_id(Clock& clock) {
  const auto path = identity_file_path();
  const int64_t wall = clock.wall_ns();
  DeviceIdOutcome outcome;
  // Only a file that was read and found unusable is moved aside; a missing or unreadable one
  // (and an empty one, which holds nothing to keep) is simply replaced.
  std::string_view fault;
  auto bytes = store_detail::read_file_capped(path, kIdentityFileMaxBytes);
  if (!bytes.ok()) {
    // Other read errors leave fault empty, so nothing is renamed for them.
    if (bytes.error().kind == ErrorKind::kInvalidInput) fault = kStoredIdTooLarge;
  } else if (!is_valid_utf8(*bytes)) {
    fault = kStoredIdNotText;
  } else if (auto id = json_string_field(*bytes, "id"); id && is_device_id_form(*id)) {
    outcome.id = std::move(*id);
    outcome.stored = Ok{};
    return outcome;
  } else if (!bytes->empty()) {
    fault = kStoredIdMalformed;
  }
  if (!fault.empty()) {
    std::filesystem::path aside = path;
    // A reading of 1,700,000,000,500,000,000 ns gives the suffix .bad-1700000000; a clock before
    // 1970 gives .bad-0.
    aside += ".bad-" + std::to_string(wall < 0 ? 0 : wall / 1'000'000'000);
    // The rename must come before the write below, which would otherwise replace the content meant
    // to be kept. A failed rename is only logged, and the new ID is still made.
    if (::rename(path.c_str(), aside.c_str()) == 0) {
      log_line(format_text(kStoredIdSetAsideLog, {fault, aside.filename().string()}));
      outcome.set_aside = std::move(aside);
    } else {
      log_line(format_text(kStoredIdNotMovedLog, {fault, std::strerror(errno)}));
    }
  }
  const uint64_t nanos = wall < 0 ? 12345 : static_cast<uint64_t>(wall);
  outcome.id = device_id_from_nanos(nanos);
  // Replaced in one step: a short file would change the ID at the next start.
  outcome.stored = write_file_atomic(path, "{\"id\":\"" + outcome.id + "\"}");
  return outcome;
}

std::string device_name() {
  if (auto v = env_text("COMPUTERNAME")) return *v;
  if (auto v = env_text("HOSTNAME")) return *v;
  // Zero-filled and passed one byte short, so the name stays terminated even when gethostname cuts
  // it.
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) == 0 && buf[0] != '\0') {
    std::string host(buf.data());
    if (is_valid_utf8(host)) return host;
  }
  return "我的电脑";
}

std::string new_one_time_password() {
  const Key32 bytes = random_32_bytes();
  std::string out;
  out.reserve(8);
  // The alphabet has 32 characters and 256 is a multiple of 32, so each character is equally
  // likely. Byte 37 gives index 5, 'f'.
  for (size_t i = 0; i < 8; ++i) out.push_back(kTempCodeAlphabet[bytes[i] % 32]);
  return out;
}

std::string new_assist_code() {
  // Draws its own random bytes, so the assist code is unrelated to the one-time password.
  const std::string base = new_one_time_password();
  return base.substr(0, 4) + "-" + base.substr(4, 4);
}

TempCodes regenerate_temp_codes(Clock& clock) {
  TempCodes codes;
  codes.one_time_password = new_one_time_password();
  codes.assist_code = new_assist_code();
  codes.created_ms = clock.monotonic_ms();
  return codes;
}

bool check_temp_code(const TempCodes& codes, int64_t now_ms, std::string_view input) {
  // A reading earlier than the creation time counts as age zero. The division drops part seconds:
  // 599,999 ms is 599 and accepted, 600,000 ms is 600 and refused.
  const int64_t elapsed_ms = now_ms > codes.created_ms ? now_ms - codes.created_ms : 0;
  if (elapsed_ms / 1000 >= kTempCodeLifetimeSeconds) return false;
  const std::string_view typed = store_detail::trim_white(input);
  // A default TempCodes holds empty strings, which blank input would otherwise equal.
  if (typed.empty()) return false;
  return equals_ignore_ascii_case(typed, codes.one_time_password) ||
         equals_ignore_ascii_case(typed, codes.assist_code);
}

}  // namespace jx
