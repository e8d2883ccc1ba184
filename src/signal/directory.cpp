/*
 * Turns the bytes of a directory source or a signed directory document into checked records, or
 * into the first fault met. Both kinds take similar steps: strict JSON parse, exact key set, typed
 * fields, hexadecimal decoding, then rules on the values. A signed document goes through the JSON
 * steps twice, once for its envelope and, after the signature has verified, once for the payload
 * inside. The cache loader joins the capped file read to that verification. Nothing here keeps
 * state between calls.
 */
#include "signal/directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "base/clock.h"
#include "base/text.h"
#include "crypto/ed25519.h"
#include "proto/node_json.h"
#include "proto/node_profile.h"

namespace jx {
namespace {

using Json = nlohmann::json;

// The position suffix is worked out from the whole text, not the faulty field, so json_text must
// be the text the value was parsed from.
Error record_fault(std::string text, std::string_view json_text) {
  return Error(std::move(text) + json_end_position(json_text), ErrorKind::kInvalidInput);
}

// Refuses a value that is not an object, a key outside `keys` and a missing key.
template <size_t N>
Status check_record_keys(const Json& value, const std::array<std::string_view, N>& keys,
                         std::string_view record, std::string_view json_text) {
  if (!value.is_object()) {
    return record_fault("invalid type: " + json_type_description(value) + ", expected struct " +
                            std::string(record),
                        json_text);
  }
  // Unknown keys are reported before missing ones. The JSON object iterates in sorted key order,
  // so of two unknown keys the one that sorts first is named, wherever it stood in the text.
  for (const auto& [key, item] : value.items()) {
    (void)item;
    bool known = false;
    for (std::string_view k : keys) known = known || k == key;
    if (!known) {
      std::string expected;
      for (size_t i = 0; i < N; ++i) {
        if (i > 0) expected += i + 1 == N ? " or " : ", ";
        expected += "`" + std::string(keys[i]) + "`";
      }
      return record_fault("unknown field `" + key + "`, expected " + expected, json_text);
    }
  }
  // After this loop each expected key is present, which the field readers rely on: their at()
  // throws on an absent key.
  for (std::string_view key : keys) {
    if (!value.contains(key)) return record_fault("missing field `" + std::string(key) + "`", json_text);
  }
  return Ok{};
}

Result<std::string> string_field(const Json& value, std::string_view key, std::string_view json_text) {
  const Json& item = value.at(key);
  if (!item.is_string()) {
    return record_fault("invalid type: " + json_type_description(item) + ", expected a string", json_text);
  }
  return item.get<std::string>();
}

Result<uint64_t> u64_field(const Json& value, std::string_view key, std::string_view json_text) {
  const Json& item = value.at(key);
  // nlohmann::json parses 7 as unsigned and -7 as signed, and is_number_integer is true for both,
  // so unsigned must be tested first. A negative number is then a bad value, while 7.5 is a bad
  // type.
  if (item.is_number_unsigned()) return item.get<uint64_t>();
  if (item.is_number_integer()) {
    return record_fault("invalid value: integer `" + item.dump() + "`, expected u64", json_text);
  }
  return record_fault("invalid type: " + json_type_description(item) + ", expected u64", json_text);
}

Result<std::vector<std::string>> string_list_field(const Json& value, std::string_view key,
                                                   std::string_view json_text) {
  const Json& item = value.at(key);
  if (!item.is_array()) {
    return record_fault("invalid type: " + json_type_description(item) + ", expected a sequence", json_text);
  }
  std::vector<std::string> out;
  out.reserve(item.size());
  // One entry of another type fails the whole list; an empty array is accepted and gives an empty
  // list.
  for (const Json& entry : item) {
    if (!entry.is_string()) {
      return record_fault("invalid type: " + json_type_description(entry) + ", expected a string", json_text);
    }
    out.push_back(entry.get<std::string>());
  }
  return out;
}

// Hexadecimal of either case, with the decoder's own wording for a fault.
Result<Bytes> decode_hex_text(std::string_view text) {
  // Characters are checked before the length: "abz" reports 'z' at position 2, not an odd number
  // of digits. Positions count bytes from 0.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) {
      // Control characters and bytes from 0x7F up are shown escaped, a tab as \x09, whether char
      // is signed or not.
      std::string shown = c >= 0x20 && c < 0x7F ? std::string(1, c) : format_text("\\x{}", {to_hex(as_bytes(text.substr(i, 1)))});
      return Error("Invalid character '" + shown + "' at position " + std::to_string(i), ErrorKind::kInvalidInput);
    }
  }
  if (text.size() % 2 != 0) return Error("Odd number of digits", ErrorKind::kInvalidInput);
  std::optional<Bytes> bytes = from_hex(text);
  if (!bytes) return Error("Odd number of digits", ErrorKind::kInvalidInput);
  return std::move(*bytes);
}

Error system_error_text(int error_number) {
  return Error(std::error_code(error_number, std::generic_category()).message(), ErrorKind::kIo);
}

constexpr std::array<std::string_view, 2> kSourceKeys = {"url", "public_key"};
constexpr std::array<std::string_view, 2> kEnvelopeKeys = {"payload", "signature"};
constexpr std::array<std::string_view, 5> kManifestKeys = {"sequence", "issued_at", "expires_at", "signals",
                                                           "relays"};

Result<DirectoryManifest> read_manifest(std::string_view text) {
  JX_ASSIGN_OR_RETURN(Json value, parse_json_strict(text));
  JX_TRY(check_record_keys(value, kManifestKeys, "DirectoryManifest", text));
  DirectoryManifest manifest;
  JX_ASSIGN_OR_RETURN(manifest.sequence, u64_field(value, "sequence", text));
  JX_ASSIGN_OR_RETURN(manifest.issued_at, u64_field(value, "issued_at", text));
  JX_ASSIGN_OR_RETURN(manifest.expires_at, u64_field(value, "expires_at", text));
  JX_ASSIGN_OR_RETURN(manifest.signals, string_list_field(value, "signals", text));
  JX_ASSIGN_OR_RETURN(manifest.relays, string_list_field(value, "relays", text));
  return manifest;
}

}  // namespace

Result<std::string> read_directory_file_capped(int fd) {
  std::string out;
  char buffer[16'384];
  // At most limit + 1 = 65,537 bytes are kept. The extra byte tells a file that is too large from
  // one of exactly 65,536, which takes one more read, gets 0 and is returned. The size is not
  // asked beforehand, so a growing file is bounded too.
  while (out.size() <= kDirectoryFileLimit) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return system_error_text(errno);
    }
    if (got == 0) return out;
    const size_t room = kDirectoryFileLimit + 1 - out.size();
    out.append(buffer, std::min(static_cast<size_t>(got), room));
  }
  return Error(kDirectoryTooLarge, ErrorKind::kInvalidInput);
}

Result<DirectorySource> read_directory_source(std::string_view text) {
  JX_ASSIGN_OR_RETURN(Json value, parse_json_strict(text));
  JX_TRY(check_record_keys(value, kSourceKeys, "DirectorySource", text));
  DirectorySource source;
  JX_ASSIGN_OR_RETURN(source.url, string_field(value, "url", text));
  JX_ASSIGN_OR_RETURN(std::string key_hex, string_field(value, "public_key", text));

  JX_ASSIGN_OR_RETURN(Bytes key, decode_hex_text(key_hex));
  // Must precede the copy, which writes key.size() bytes into a fixed 32-byte array.
  if (key.size() != source.public_key.size()) return Error(kDirectoryKeyLength, ErrorKind::kInvalidInput);
  std::copy(key.begin(), key.end(), source.public_key.begin());

  if (source.url.size() > kDirectoryUrlLimit) return Error(kDirectoryUrlTooLong, ErrorKind::kInvalidInput);
  JX_ASSIGN_OR_RETURN(UrlParts url, parse_url(source.url));
  if (url.scheme != "https" || url.host.empty() || url.has_user || url.has_password || url.has_fragment) {
    return Error(kDirectoryUrlNotHttps, ErrorKind::kInvalidInput);
  }

  switch (check_ed25519_public_key(source.public_key)) {
    case Ed25519KeyCheck::kValid:
      break;
    case Ed25519KeyCheck::kUndecodable:
      return Error(kSignatureError, ErrorKind::kInvalidInput);
    case Ed25519KeyCheck::kWeak:
      return Error(kDirectoryWeakKey, ErrorKind::kInvalidInput);
  }
  return source;
}

Result<DirectoryManifest> verify_signed_directory(std::string_view bytes, const Key32& public_key) {
  if (bytes.size() > kDirectoryFileLimit) return Error(kDirectoryTooLarge, ErrorKind::kInvalidInput);
  JX_ASSIGN_OR_RETURN(Json envelope, parse_json_strict(bytes));
  JX_TRY(check_record_keys(envelope, kEnvelopeKeys, "Envelope", bytes));
  JX_ASSIGN_OR_RETURN(std::string payload_hex, string_field(envelope, "payload", bytes));
  JX_ASSIGN_OR_RETURN(std::string signature_hex, string_field(envelope, "signature", bytes));
  JX_ASSIGN_OR_RETURN(Bytes payload, decode_hex_text(payload_hex));
  JX_ASSIGN_OR_RETURN(Bytes signature, decode_hex_text(signature_hex));
  if (signature.size() != 64) return Error(kSignatureError, ErrorKind::kInvalidInput);
  // Tested apart from the verification so that an undecodable key gets the signature library's
  // text and not the message for a wrong signature.
  if (check_ed25519_public_key(public_key) == Ed25519KeyCheck::kUndecodable) {
    return Error(kSignatureError, ErrorKind::kInvalidInput);
  }
  // The signature covers the decoded payload bytes, not their hexadecimal text, and those same
  // bytes are parsed as the manifest only after it holds.
  if (!verify_ed25519(public_key, payload, signature)) {
    return Error(kDirectorySignatureInvalid, ErrorKind::kAuthentication);
  }

  JX_ASSIGN_OR_RETURN(DirectoryManifest manifest, read_manifest(as_text(payload)));
  // The second test keeps the unsigned subtraction in the third from wrapping. issued_at 1,000
  // with expires_at 2,593,000 is exactly 2,592,000 seconds and passes; one second more fails.
  if (manifest.sequence == 0 || manifest.issued_at >= manifest.expires_at ||
      manifest.expires_at - manifest.issued_at > kDirectoryMaxWindowSecs) {
    return Error(kDirectoryWindowInvalid, ErrorKind::kInvalidInput);
  }
  JX_TRY(validate_node_addresses(manifest.signals, kDirectoryMaxSignals));
  JX_TRY(validate_node_addresses(manifest.relays, kDirectoryMaxRelays));
  return manifest;
}

Result<std::optional<std::string>> read_directory_file_if_present(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a file that does not exist counts as none; a denied permission, for example, is an
    // error.
    if (errno == ENOENT) return std::optional<std::string>();
    return system_error_text(errno);
  }
  // The result is held until the descriptor is closed, so both outcomes close it; the reader has
  // already turned errno into text, which close could change.
  Result<std::string> bytes = read_directory_file_capped(fd);
  ::close(fd);
  if (!bytes.ok()) return std::move(bytes).error();
  return std::optional<std::string>(std::move(*bytes));
}

Result<std::optional<DirectoryManifest>> load_cached_node_directory(const std::filesystem::path& cache_path,
                                                                    const Key32& public_key) {
  JX_ASSIGN_OR_RETURN(std::optional<std::string> bytes, read_directory_file_if_present(cache_path));
  if (!bytes) return std::optional<DirectoryManifest>();
  JX_ASSIGN_OR_RETURN(DirectoryManifest manifest, verify_signed_directory(*bytes, public_key));
  return std::optional<DirectoryManifest>(std::move(manifest));
}

uint64_t unix_time_secs(Clock& clock) {
  const int64_t secs = clock.wall_seconds();
  // Casting -5 would give a number near 2^64, which would read as a time far in the future; 0 is
  // returned instead.
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

}  // namespace jx
