/*
 * Turns the gateway's JSON texts into typed records, refusing a whole text when one required
 * member is missing or has the wrong type. Each reader passes read_record a lambda that fetches
 * members by position through record_fields and converts them with the take overload for the
 * field's type. The order of a key list is therefore a contract: it sets both the indexes used in
 * the lambda and the layout of the array form. The token check is separate and works on plain
 * bytes.
 */
#include "services/account/records.h"

#include <array>
#include <nlohmann/json.hpp>

#include "proto/node_json.h"

namespace jx {
namespace {

using Json = nlohmann::json;

// The members of a record by position: from an object by the listed keys (each required), or
// from an array of exactly that many values. Null when the value is neither or a key is missing.
template <size_t N>
std::optional<std::array<const Json*, N>> record_fields(const Json& value, const std::array<const char*, N>& keys) {
  // These pointers refer into `value`, which must outlive them. An object may carry extra keys,
  // which are ignored, but an array needs the exact length: {"account": x, "devices": []} may also
  // arrive as [x, []].
  std::array<const Json*, N> out{};
  if (value.is_object()) {
    for (size_t i = 0; i < N; ++i) {
      auto it = value.find(keys[i]);
      if (it == value.end()) return std::nullopt;
      out[i] = &*it;
    }
    return out;
  }
  if (value.is_array() && value.size() == N) {
    for (size_t i = 0; i < N; ++i) out[i] = &value[i];
    return out;
  }
  return std::nullopt;
}

bool take(const Json* v, std::string& out) {
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}
bool take(const Json* v, bool& out) {
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}
bool take(const Json* v, uint64_t& out) {
  if (!v->is_number_unsigned()) return false;  // negative numbers and fractions are refused
  out = v->get<uint64_t>();
  return true;
}
bool take(const Json* v, std::vector<std::string>& out) {
  if (!v->is_array()) return false;
  for (const Json& item : *v) {
    if (!item.is_string()) return false;
    // A wrong item later in the array leaves the earlier ones in `out`; the readers then fail and
    // the record is dropped.
    out.push_back(item.get<std::string>());
  }
  return true;
}

bool read_device(const Json& v, AccountDevice& d) {
  auto f = record_fields<5>(v, {"id", "name", "platform", "online", "last_seen"});
  // Testing `f` first keeps the dereferences from running when the shape was wrong.
  return f && take((*f)[0], d.id) && take((*f)[1], d.name) && take((*f)[2], d.platform) &&
         take((*f)[3], d.online) && take((*f)[4], d.last_seen);
}

bool read_tailnet_device(const Json& v, TailscaleDevice& d) {
  auto f = record_fields<4>(v, {"id", "name", "addresses", "os"});
  return f && take((*f)[0], d.id) && take((*f)[1], d.name) && take((*f)[2], d.addresses) && take((*f)[3], d.os);
}

// One unreadable item fails the whole list, while an empty array succeeds with no entries. Each
// item is read into a fresh T, so nothing carries over from the one before.
template <typename T, typename Reader>
bool take_list(const Json* v, std::vector<T>& out, Reader read) {
  if (!v->is_array()) return false;
  for (const Json& item : *v) {
    T one;
    if (!read(item, one)) return false;
    out.push_back(std::move(one));
  }
  return true;
}

// Bad JSON and a wrong shape give the same error, so the parser's own text does not reach the
// caller. `parsed` stays alive while `fill` runs, as the field pointers need.
template <typename T, typename Fill>
Result<T> read_record(std::string_view text, Fill fill) {
  Result<Json> parsed = parse_json_strict(text);
  if (!parsed.ok()) return Error(kGatewayDataInvalid, ErrorKind::kInvalidInput);
  T out;
  if (!fill(parsed.value(), out)) return Error(kGatewayDataInvalid, ErrorKind::kInvalidInput);
  return out;
}

}  // namespace

// Only presence and type are checked; whether the codes, address and periods make sense is left to
// the caller.
Result<LoginStart> read_login_start(std::string_view text) {
  return read_record<LoginStart>(text, [](const Json& v, LoginStart& s) {
    auto f = record_fields<5>(v, {"user_code", "device_code", "verification_uri", "interval", "expires_in"});
    return f && take((*f)[0], s.user_code) && take((*f)[1], s.device_code) &&
           take((*f)[2], s.verification_uri) && take((*f)[3], s.interval) && take((*f)[4], s.expires_in);
  });
}

Result<LoginGrant> read_login_grant(std::string_view text) {
  return read_record<LoginGrant>(text, [](const Json& v, LoginGrant& g) {
    auto f = record_fields<3>(v, {"access_token", "token_type", "scope"});
    return f && take((*f)[0], g.access_token) && take((*f)[1], g.token_type) && take((*f)[2], g.scope);
  });
}

Result<DeviceList> read_device_list(std::string_view text) {
  return read_record<DeviceList>(text, [](const Json& v, DeviceList& l) {
    auto f = record_fields<2>(v, {"account", "devices"});
    return f && take((*f)[0], l.account) && take_list((*f)[1], l.devices, read_device);
  });
}

Result<TailscaleList> read_tailscale_list(std::string_view text) {
  return read_record<TailscaleList>(text, [](const Json& v, TailscaleList& l) {
    auto f = record_fields<2>(v, {"configured", "devices"});
    return f && take((*f)[0], l.configured) && take_list((*f)[1], l.devices, read_tailnet_device);
  });
}

// Accepts visible ASCII only: space is 32, DEL is 127 and the bytes of non-ASCII UTF-8 start at
// 128, so blanks, line breaks and such characters are refused. A token of exactly kMaxTokenBytes
// still passes.
bool is_acceptable_token(std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenBytes) return false;
  for (char c : token) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 33 || b > 126) return false;
  }
  return true;
}

}  // namespace jx
