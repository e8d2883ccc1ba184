/*
 * Turns node profiles into compact JSON and share links and back, and normalises the addresses
 * they hold. Incoming text enters at `parse_profile_text`: link decoding if the prefix is there,
 * strict JSON parsing, `deserialize_node_profile` for shape and types, then
 * `validate_node_profile` for limits and address rules. Outgoing profiles are validated first and
 * then serialised, so both directions work on normalised copies. The list-only signal selection
 * joins the same validation through `prepare_signal_settings`. Calls share no state beyond
 * constant tables.
 */
#include "proto/node_profile.h"

#include <array>

#include "base/text.h"
#include "proto/endpoint.h"
#include "proto/node_json.h"

namespace jx {
namespace {

using Json = nlohmann::json;

// The first five keys are required and the last is optional; the missing-key loop in
// `deserialize_node_profile` relies on this order.
constexpr std::array<std::string_view, 6> kProfileKeys = {"version", "name",   "signals",
                                                          "relays",  "policy", "sunshine_hosts"};
// Indexed by the numeric value of `WirePolicyKind` and cast back in `policy_from_json`, so the
// order must match the enumerators: "locked_signal" sits at index 2, the value of kLockedSignal.
constexpr std::array<std::string_view, 4> kModes = {"automatic", "ordered", "locked_signal",
                                                    "forced_relay"};

// Reader, validator and writer all ask this whether a mode carries an address.
// `WirePolicy::operator==` repeats the test, so a new mode with an address must be added in both
// places.
bool policy_has_address(WirePolicyKind kind) {
  return kind == WirePolicyKind::kLockedSignal || kind == WirePolicyKind::kForcedRelay;
}

template <size_t N>
std::string one_of(const std::array<std::string_view, N>& names) {
  std::string out;
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

Error json_fault(std::string text) { return Error(std::move(text), ErrorKind::kInvalidInput); }

// Stops at the first item that is not a string. An empty array gives an empty vector; list limits
// and address syntax are left to `validate_node_addresses`.
Result<std::vector<std::string>> string_list(const Json& value, std::string_view key) {
  if (!value.is_array()) {
    return json_fault("invalid type for `" + std::string(key) + "`: " +
                      json_type_description(value) + ", expected a sequence of strings");
  }
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const Json& item : value) {
    if (!item.is_string()) {
      return json_fault("invalid type in `" + std::string(key) + "`: " +
                        json_type_description(item) + ", expected a string");
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Unknown keys are refused first, then the mode decides whether `address` is required or
// forbidden: {"mode":"ordered","address":"x"} fails, and so does {"mode":"forced_relay"} alone.
Result<WirePolicy> policy_from_json(const Json& value) {
  if (!value.is_object()) {
    return json_fault("invalid type for `policy`: " + json_type_description(value) +
                      ", expected a map");
  }
  for (const auto& [key, item] : value.items()) {
    (void)item;
    if (key != "mode" && key != "address") {
      return json_fault("unknown field `" + key + "` in `policy`, expected `mode` or `address`");
    }
  }
  auto mode_it = value.find("mode");
  if (mode_it == value.end()) return json_fault("missing field `mode` in `policy`");
  if (!mode_it->is_string()) {
    return json_fault("invalid type for `mode`: " + json_type_description(*mode_it) +
                      ", expected a string");
  }
  const std::string mode = mode_it->get<std::string>();
  // The search is case-sensitive and leaves `index` at kModes.size() when nothing matches, so the
  // cast below sees only 0 to 3. For example "ordered" stops at 1, which is kOrdered.
  size_t index = 0;
  while (index < kModes.size() && kModes[index] != mode) ++index;
  if (index == kModes.size()) {
    return json_fault("unknown variant `" + mode + "`, expected one of " + one_of(kModes));
  }
  WirePolicy policy;
  policy.kind = static_cast<WirePolicyKind>(index);
  auto address_it = value.find("address");
  if (!policy_has_address(policy.kind)) {
    if (address_it != value.end()) {
      return json_fault("unknown field `address` for mode `" + mode + "`, expected `mode`");
    }
    return policy;
  }
  if (address_it == value.end()) return json_fault("missing field `address` in `policy`");
  if (!address_it->is_string()) {
    return json_fault("invalid type for `address`: " + json_type_description(*address_it) +
                      ", expected a string");
  }
  policy.address = address_it->get<std::string>();
  return policy;
}

// Trimmed Unicode white space; texts that are not UTF-8 are returned unchanged.
std::string_view trim_if_text(std::string_view text) {
  return is_valid_utf8(text) ? trim_unicode(text) : text;
}

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters stay intact.
void lower_ascii(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// Checks the name as given, before trimming: surrounding spaces count towards the 128 bytes, and a
// trailing line feed is refused as a control character rather than trimmed away.
bool name_is_valid(std::string_view name) {
  if (name.size() > kMaxProfileNameBytes || !is_valid_utf8(name)) return false;
  if (trim_unicode(name).empty()) return false;
  // Works on code points because the byte values 0x80 to 0x9F also occur inside ordinary
  // multi-byte characters. This needs the UTF-8 check above to have passed.
  size_t pos = 0;
  while (pos < name.size()) {
    const char32_t c = next_code_point(name, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

}  // namespace

std::string_view wire_policy_mode(WirePolicyKind kind) {
  return kModes[static_cast<size_t>(kind)];
}

// Compares exact bytes, so both sides must be normalised beforehand for case differences not to
// matter.
bool list_contains_str(std::string_view text, const std::vector<std::string>& list) {
  for (const auto& entry : list) {
    if (entry == text) return true;
  }
  return false;
}

// Entries are rewritten one after another, so after a failure the earlier ones are already
// normalised. The callers here pass a copy or a temporary vector, which keeps their own input
// unchanged.
Status validate_node_addresses(std::vector<std::string>& list, size_t limit) {
  if (list.size() > limit) return Error(kNodeListTooLong);
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string& entry = list[i];
    if (entry.size() > kMaxNodeAddressBytes || !is_valid_utf8(entry) ||
        trim_unicode(entry).size() != entry.size()) {
      return Error(kNodeAddressInvalid);
    }
    // No default port is supplied, so an entry without one is refused.
    auto endpoint = parse_endpoint(entry, std::nullopt);
    if (!endpoint) return Error(kNodeAddressInvalid);
    std::string host = endpoint->host;
    while (!host.empty() && host.back() == '.') host.pop_back();
    lower_ascii(host);
    std::string normalised = host + ":" + std::to_string(endpoint->port);
    // Entries before `i` are already in normal form, so this also finds duplicates that differed
    // only in case or trailing dots: "Node.example.:21116" after "node.example:21116" is refused.
    for (size_t j = 0; j < i; ++j) {
      if (list[j] == normalised) return Error(kNodeAddressDuplicate);
    }
    list[i] = std::move(normalised);
  }
  return Ok{};
}

// Rules are checked in a fixed order (version, name, presence of a signal, lists, policy), and the
// first one broken decides the error. The input is left unchanged.
Result<NodeProfile> validate_node_profile(const NodeProfile& profile) {
  if (profile.version != kNodeProfileVersion) return Error(kProfileVersionUnsupported);
  if (!name_is_valid(profile.name)) return Error(kProfileNameInvalid);
  if (profile.signals.empty()) return Error(kProfileNeedsSignal);
  NodeProfile copy = profile;
  copy.name = std::string(trim_unicode(profile.name));
  copy.version = kNodeProfileVersion;
  JX_TRY(validate_node_addresses(copy.signals, kMaxProfileSignals));
  JX_TRY(validate_node_addresses(copy.relays, kMaxProfileRelays));
  JX_TRY(validate_node_addresses(copy.sunshine_hosts, kMaxProfileSunshineHosts));
  if (policy_has_address(copy.policy.kind)) {
    // The policy address goes through the same normalisation as the lists, so the membership test
    // below compares like with like. "Node.example:21116" therefore matches a listed
    // "node.example:21116".
    std::vector<std::string> single{copy.policy.address};
    JX_TRY(validate_node_addresses(single, 1));
    copy.policy.address = single.front();
    const auto& list =
        copy.policy.kind == WirePolicyKind::kLockedSignal ? copy.signals : copy.relays;
    if (!list_contains_str(copy.policy.address, list)) return Error(kProfileLockedAddressMissing);
  } else {
    // A leftover address has no meaning for the automatic and ordered modes, so the normalised
    // copy drops it.
    copy.policy.address.clear();
  }
  return copy;
}

void serialize_node_profile(const NodeProfile& profile, std::string& out) {
  // Keys are written without escaping, so they must be plain literals; list entries are escaped.
  auto append_list = [&out](std::string_view key, const std::vector<std::string>& list) {
    out += '"';
    out += key;
    out += "\":[";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ',';
      append_json_string(out, list[i]);
    }
    out += ']';
  };
  out += "{\"version\":";
  out += std::to_string(profile.version);
  out += ",\"name\":";
  append_json_string(out, profile.name);
  out += ',';
  append_list("signals", profile.signals);
  out += ',';
  append_list("relays", profile.relays);
  out += ",\"policy\":{\"mode\":";
  append_json_string(out, wire_policy_mode(profile.policy.kind));
  if (policy_has_address(profile.policy.kind)) {
    out += ",\"address\":";
    append_json_string(out, profile.policy.address);
  }
  out += '}';
  // Leaving the key out when the list is empty loses nothing, because the reader treats a missing
  // key as an empty list.
  if (!profile.sunshine_hosts.empty()) {
    out += ',';
    append_list("sunshine_hosts", profile.sunshine_hosts);
  }
  out += '}';
}

// Checks shape before values: object, unknown keys, missing keys, then each field. An unknown key
// is therefore reported even when a required one is also missing, and the `at` calls below cannot
// miss.
Result<NodeProfile> deserialize_node_profile(const Json& value) {
  if (!value.is_object()) {
    return json_fault("invalid type: " + json_type_description(value) +
                      ", expected struct NodeProfile");
  }
  for (const auto& [key, item] : value.items()) {
    (void)item;
    bool known = false;
    for (auto k : kProfileKeys) known = known || k == key;
    if (!known) {
      return json_fault("unknown field `" + key + "`, expected one of " + one_of(kProfileKeys));
    }
  }
  // Covers indexes 0 to 4 of kProfileKeys, which leaves out the optional "sunshine_hosts" at index
  // 5.
  for (size_t i = 0; i < 5; ++i) {
    if (!value.contains(kProfileKeys[i])) {
      return json_fault("missing field `" + std::string(kProfileKeys[i]) + "`");
    }
  }
  NodeProfile profile;
  const Json& version = value.at("version");
  if (!version.is_number_unsigned() && !version.is_number_integer()) {
    return json_fault("invalid type for `version`: " + json_type_description(version) +
                      ", expected u32");
  }
  // The library counts unsigned numbers as integers too, so this pair of tests singles out signed
  // values such as -1, which must not reach the unsigned conversion below.
  if (version.is_number_integer() && !version.is_number_unsigned()) {
    return json_fault("invalid value for `version`: integer " + version.dump() + ", expected u32");
  }
  const uint64_t v = version.get<uint64_t>();
  // Compared in 64 bits before narrowing; otherwise 4294967297 would wrap to 1 and pass as the
  // supported version.
  if (v > UINT32_MAX) {
    return json_fault("invalid value for `version`: integer " + std::to_string(v) +
                      ", expected u32");
  }
  profile.version = static_cast<uint32_t>(v);
  const Json& name = value.at("name");
  if (!name.is_string()) {
    return json_fault("invalid type for `name`: " + json_type_description(name) +
                      ", expected a string");
  }
  profile.name = name.get<std::string>();
  JX_ASSIGN_OR_RETURN(profile.signals, string_list(value.at("signals"), "signals"));
  JX_ASSIGN_OR_RETURN(profile.relays, string_list(value.at("relays"), "relays"));
  JX_ASSIGN_OR_RETURN(profile.policy, policy_from_json(value.at("policy")));
  if (auto it = value.find("sunshine_hosts"); it != value.end()) {
    JX_ASSIGN_OR_RETURN(profile.sunshine_hosts, string_list(*it, "sunshine_hosts"));
  }
  return profile;
}

// Syntax errors already carry their own position. Field errors get the end of the text as
// position, since the parsed value no longer knows where each key stood.
Result<NodeProfile> read_node_profile(std::string_view json_text) {
  JX_ASSIGN_OR_RETURN(Json parsed, parse_json_strict(json_text));
  auto profile = deserialize_node_profile(parsed);
  if (!profile.ok()) {
    return Error(profile.error().text + json_end_position(json_text), ErrorKind::kInvalidInput);
  }
  return profile;
}

Result<std::string> node_profile_to_json(const NodeProfile& profile) {
  JX_ASSIGN_OR_RETURN(NodeProfile normalised, validate_node_profile(profile));
  std::string out;
  out.reserve(128);
  serialize_node_profile(normalised, out);
  return out;
}

namespace {

constexpr std::string_view kBase64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int base64_url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

// Collects bits in `acc` and emits a character for each six. Old high bits may shift out of `acc`,
// because only the lowest `bits` bits still matter. Byte 77 gives 77 >> 2 = 19, "T", and the two
// bits left over, padded with four zeros, give 16, "Q".
std::string encode_base64_url(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char byte : bytes) {
    acc = (acc << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kBase64UrlAlphabet[(acc >> bits) & 0x3f];
    }
  }
  if (bits > 0) out += kBase64UrlAlphabet[(acc << (6 - bits)) & 0x3f];
  return out;
}

std::optional<std::string> decode_base64_url(std::string_view text) {
  // A remainder of one character holds only six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int value = base64_url_value(c);
    if (value < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // After the last byte, `bits` is 0, 2 or 4, and those leftover bits must be zero so that each
  // byte string has one accepted spelling. "TQ" decodes to byte 77, while "TR" leaves a 1 and is
  // refused.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

Result<std::string> profile_share_link(const NodeProfile& profile) {
  JX_ASSIGN_OR_RETURN(std::string json, node_profile_to_json(profile));
  return std::string(kProfileLinkPrefix) + encode_base64_url(json);
}

// The size of the raw text is tested before trimming or decoding, and the JSON size again
// afterwards, since plain JSON can pass the first limit and exceed the second.
Result<NodeProfile> parse_profile_text(std::string_view text) {
  if (text.size() >= kMaxProfileTextBytes) return Error(kProfileTooLarge);
  const std::string_view trimmed = trim_if_text(text);
  // Owns the decoded bytes that `json` points into, so it must live until the profile has been
  // read.
  std::string decoded;
  std::string_view json = text;
  if (trimmed.starts_with(kProfileLinkPrefix)) {
    auto bytes = decode_base64_url(trimmed.substr(kProfileLinkPrefix.size()));
    if (!bytes) return Error(kProfileLinkEncodingInvalid);
    decoded = std::move(*bytes);
    json = decoded;
  }
  if (json.size() > kMaxProfileJsonBytes) return Error(kProfileTooLarge);
  auto read = read_node_profile(json);
  // The detailed English error is replaced by one text for the user; validation errors below are
  // passed on as they are.
  if (!read.ok()) return Error(kProfileJsonInvalid);
  return validate_node_profile(*read);
}

std::optional<std::string> normalize_server_addr(std::string_view text) {
  if (is_valid_utf8(text)) {
    text = trim_unicode(text);
  } else {
    // Text that is not UTF-8 loses only ASCII white space at its ends.
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  }
  // The comparison needs the trimmed text and matches only the bare host. With a port typed after
  // it the texts differ, and the port chosen here is just the fallback for text without one.
  const uint16_t port = text == kRetiredServerHost ? kRetiredServerPort : kDefaultServerPort;
  auto endpoint = parse_endpoint(text, port);
  if (!endpoint) return std::nullopt;
  return endpoint->host + ":" + std::to_string(endpoint->port);
}

// IPv6 text contains colons itself, so it needs brackets to keep the port apart.
std::string socket_addr_text(const IpAddress& ip, uint16_t port) {
  if (port == 0) return {};
  const std::string host = format_ip_address(ip);
  if (std::holds_alternative<Ipv6Address>(ip)) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Repeated addresses are dropped here, whereas `validate_node_addresses` refuses them. The limit
// applies before that, so 17 entries fail even if two are equal.
Result<SignalSelection> normalize_signal_addresses(const SignalSelection& selection) {
  if (selection.addresses.size() > kMaxProfileSignals) return Error(kSignalSelectionTooLong);
  SignalSelection out;
  out.parallel = selection.parallel;
  for (const auto& address : selection.addresses) {
    auto endpoint = parse_endpoint(address, std::nullopt);
    if (!endpoint) return Error(std::string(kSignalSelectionInvalidPrefix) + address);
    std::string host = endpoint->host;
    lower_ascii(host);
    std::string normalised = host + ":" + std::to_string(endpoint->port);
    if (!list_contains_str(normalised, out.addresses)) out.addresses.push_back(std::move(normalised));
  }
  if (out.addresses.empty()) return Error(kSignalSelectionEmpty);
  return out;
}

Result<NodeProfile> prepare_signal_settings(std::string_view name,
                                            const SignalSelection& selection) {
  SignalSelection trimmed;
  trimmed.parallel = selection.parallel;
  for (const auto& address : selection.addresses) {
    // Each address is validated in a list of its own, so a repeat is not refused as a duplicate;
    // `normalize_signal_addresses` then removes it. "A.example:21116" and "a.example:21116 " end
    // up as one signal.
    std::vector<std::string> single{std::string(trim_if_text(address))};
    JX_TRY(validate_node_addresses(single, 1));
    trimmed.addresses.push_back(std::move(single.front()));
  }
  JX_ASSIGN_OR_RETURN(SignalSelection normalised, normalize_signal_addresses(trimmed));
  NodeProfile profile;
  profile.version = kNodeProfileVersion;
  profile.name = std::string(name);
  profile.signals = std::move(normalised.addresses);
  profile.policy.kind = normalised.parallel ? WirePolicyKind::kAutomatic : WirePolicyKind::kOrdered;
  // The name has not been checked until here.
  return validate_node_profile(profile);
}

}  // namespace jx
