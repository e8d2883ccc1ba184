#pragma once
// Node profiles: a named set of signal and relay addresses, Sunshine host candidates and a
// route policy; their compact JSON form, validation and normalisation; and the older list-only
// `SignalSelection` with its normalisation. Pure functions returning a value or the Chinese
// error text meant for the user; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "proto/endpoint.h"

namespace jx {

enum class WirePolicyKind : uint8_t {
  kAutomatic = 0,
  kOrdered = 1,
  kLockedSignal = 2,  // `address` is one of the profile's signals
  kForcedRelay = 3,   // `address` is one of the profile's relays
};

struct WirePolicy {
  WirePolicyKind kind = WirePolicyKind::kAutomatic;
  std::string address;  // only for kLockedSignal and kForcedRelay

  bool operator==(const WirePolicy& other) const {
    if (kind != other.kind) return false;
    const bool has_address =
        kind == WirePolicyKind::kLockedSignal || kind == WirePolicyKind::kForcedRelay;
    return !has_address || address == other.address;
  }
};

// The JSON "mode" text of a policy kind.
std::string_view wire_policy_mode(WirePolicyKind kind);

struct NodeProfile {
  uint32_t version = 1;
  std::string name;
  std::vector<std::string> signals;
  std::vector<std::string> relays;
  WirePolicy policy;
  std::vector<std::string> sunshine_hosts;

  bool operator==(const NodeProfile&) const = default;
};

struct SignalSelection {
  std::vector<std::string> addresses;
  bool parallel = false;

  bool operator==(const SignalSelection&) const = default;
};

inline constexpr uint32_t kNodeProfileVersion = 1;
inline constexpr size_t kMaxProfileNameBytes = 128;
inline constexpr size_t kMaxProfileSignals = 16;
inline constexpr size_t kMaxProfileRelays = 32;
inline constexpr size_t kMaxProfileSunshineHosts = 16;
inline constexpr size_t kMaxNodeAddressBytes = 260;

inline constexpr uint16_t kDefaultServerPort = 21116;
// The retired built-in server: typed alone it takes its own port. A setting kept in one place.
inline constexpr std::string_view kRetiredServerHost = "203.0.113.29";
inline constexpr uint16_t kRetiredServerPort = 29964;

// Error texts.
inline constexpr std::string_view kProfileVersionUnsupported = "不支持此节点配置版本";
inline constexpr std::string_view kProfileNameInvalid = "配置名称不能为空、含控制字符或超过 128 字节";
inline constexpr std::string_view kProfileNeedsSignal = "至少需要一个信令地址";
inline constexpr std::string_view kProfileLockedAddressMissing = "锁定的地址必须出现在对应节点列表中";
inline constexpr std::string_view kNodeListTooLong = "节点清单超过数量限制";
inline constexpr std::string_view kNodeAddressInvalid = "节点地址无效";
inline constexpr std::string_view kNodeAddressDuplicate = "节点地址重复";
inline constexpr std::string_view kSignalSelectionTooLong = "最多可启用 16 个信令节点";
inline constexpr std::string_view kSignalSelectionInvalidPrefix = "无效的信令节点：";
inline constexpr std::string_view kSignalSelectionEmpty = "请先选择一个澄岚信令节点";
inline constexpr std::string_view kProfileTooLarge = "节点配置超过大小限制";
inline constexpr std::string_view kProfileLinkEncodingInvalid = "邀请链接编码无效";
inline constexpr std::string_view kProfileJsonInvalid = "节点配置 JSON 格式或字段无效";

// The invitation link: this prefix followed by the profile's compact JSON in URL-safe base64
// without padding.
inline constexpr std::string_view kProfileLinkPrefix = "chenglan://profile/v1/";
// Inputs of this many bytes or more are refused at once (a link whose JSON is 32,768 bytes is
// one byte shorter).
inline constexpr size_t kMaxProfileTextBytes = 43714;
inline constexpr size_t kMaxProfileJsonBytes = 32768;

// Normalises every entry of `list` in place (host:port, port required, host lower-cased
// without trailing dots, at most 260 bytes, no surrounding white space) or fails on more than
// `limit` entries, an unreadable entry or a duplicate after normalisation.
Status validate_node_addresses(std::vector<std::string>& list, size_t limit);

// The normalised copy of `profile` (name trimmed, every address list and the policy address
// normalised) or the first rule it breaks.
Result<NodeProfile> validate_node_profile(const NodeProfile& profile);

// Appends the compact JSON form (keys "version", "name", "signals", "relays", "policy",
// "sunshine_hosts"; the last only when not empty). Does not validate.
void serialize_node_profile(const NodeProfile& profile, std::string& out);

// Reads one profile from a parsed JSON value: all six keys known, "sunshine_hosts" optional,
// "version" an integer of 32 bits, the lists arrays of strings, "policy" an object with a known
// "mode" and an "address" exactly for the locked and forced modes. Duplicate keys are refused by
// `parse_json_strict`, which callers use to read the text. Does not validate. The error text is
// English and names the fault and the key.
Result<NodeProfile> deserialize_node_profile(const nlohmann::json& value);

// Reads one profile from JSON text (strict: one value, no duplicate keys, nesting at most 128)
// with `deserialize_node_profile`; every error text ends with the line and column. Does not
// validate.
Result<NodeProfile> read_node_profile(std::string_view json_text);

// Validates and returns the JSON text of the normalised copy.
Result<std::string> node_profile_to_json(const NodeProfile& profile);

// The invitation link of the normalised profile, or the validation error text.
Result<std::string> profile_share_link(const NodeProfile& profile);

// Reads an invitation link (the text trimmed; the prefix case-sensitive) or, for anything
// else, the whole untrimmed text as JSON, and returns the validated profile. Errors:
// kProfileTooLarge, kProfileLinkEncodingInvalid, kProfileJsonInvalid or a validation text.
Result<NodeProfile> parse_profile_text(std::string_view text);

// URL-safe base64 ("-" and "_") without padding.
std::string encode_base64_url(std::string_view bytes);
// Strict inverse of `encode_base64_url`: refuses any byte outside the alphabet ("=", "+", "/"
// and white space included), a length leaving one character over, and a last character whose
// unused low bits are not zero.
std::optional<std::string> decode_base64_url(std::string_view text);

// "a.b.c.d:port" or "[v6]:port"; empty when `port` is 0.
std::string socket_addr_text(const IpAddress& ip, uint16_t port);

// "host:port" of a typed server address (default port 21116, or 29964 for the retired server's
// host typed alone), or nothing when it does not parse.
std::optional<std::string> normalize_server_addr(std::string_view text);

bool list_contains_str(std::string_view text, const std::vector<std::string>& list);

// Normalised (host lower-cased, trailing dots kept), de-duplicated addresses in order, with
// `parallel` unchanged; fails on more than 16 addresses, one without host and port, or none.
Result<SignalSelection> normalize_signal_addresses(const SignalSelection& selection);

// A validated profile named `name` from `selection`: its normalised addresses as signals, no
// relays, policy automatic when parallel else ordered.
Result<NodeProfile> prepare_signal_settings(std::string_view name, const SignalSelection& selection);

}  // namespace jx
