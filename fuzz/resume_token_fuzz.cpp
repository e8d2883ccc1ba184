// Resume tokens come from a signal node inside a relay grant; the password half comes from the
// request. Any token either is refused or is exactly "resume-v1:" and 64 hex digits, whose first
// 16 are the pairing number and which the keyed text carries as received.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "connect/route_history.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string password = input.ConsumeRandomLengthString(80);
  const std::string token = input.ConsumeRemainingBytesAsString();
  const auto credentials = jx::parse_resume_token(password, token);
  if (!credentials) return 0;
  check(token.size() == jx::kResumeTokenPrefix.size() + 64 && token.starts_with(jx::kResumeTokenPrefix));
  const std::string digits = token.substr(jx::kResumeTokenPrefix.size());
  check(credentials->pairing_number == std::stoull(digits.substr(0, 16), nullptr, 16));
  check(credentials->keyed_text.starts_with(std::string(jx::kResumeKeyLabel) + digits + ":"));
  // The same token with another password pairs under the same number.
  const auto other = jx::parse_resume_token(password + "x", token);
  check(other && other->pairing_number == credentials->pairing_number);
  return 0;
}
