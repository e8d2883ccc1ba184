// Reading the client's "status --json" output in one pass over its events: only the fields used
// are kept, and every step costs the same however many peers came before it.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/peer_text.h"
#include "services/tailscale.h"

namespace jx {
namespace {

using Json = nlohmann::json;

std::optional<IpAddress> overlay_address(std::string_view text) {
  std::optional<IpAddress> address = parse_ip_address(text);
  if (!address || classify_ip_scope(*address) != IpScope::kOverlay) return std::nullopt;
  return address;
}

// The name without its trailing dots; none when that leaves nothing.
std::optional<std::string> nonempty_name(std::optional<std::string> name) {
  if (!name) return std::nullopt;
  while (!name->empty() && name->back() == '.') name->pop_back();
  if (name->empty()) return std::nullopt;
  return name;
}

// IPv4 before IPv6; within a family by the address bytes.
bool address_before(const IpAddress& a, const IpAddress& b) {
  if (a.index() != b.index()) return a.index() < b.index();
  if (const auto* v4 = std::get_if<Ipv4Address>(&a)) return v4->octets < std::get<Ipv4Address>(b).octets;
  return std::get<Ipv6Address>(a).octets < std::get<Ipv6Address>(b).octets;
}

// One entry of "Peer" as read so far. A key given twice keeps its last value, as a JSON object
// is read everywhere else.
struct PeerRecord {
  std::string key;
  bool is_object = false;
  std::optional<std::string> host_name;
  std::optional<std::string> dns_name;
  bool online = false;
  std::optional<IpAddress> first_address;  // the first overlay address among the listed ones
};

// What a structure being read is, by where it sits.
enum class Role { kOther, kRoot, kSelf, kSelfAddresses, kPeers, kPeer, kPeerAddresses };

struct Frame {
  Role role;
  std::string key;  // the last key read in this object
  size_t elements = 0;  // plain values seen in an address list
};

// The events of one status document. Refuses (ends the parse) nesting beyond
// kTailscaleStatusMaxDepth.
class StatusReader final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return scalar(Scalar{}); }
  bool boolean(bool value) override {
    Scalar flag;
    flag.boolean = value;
    return scalar(flag);
  }
  bool number_integer(number_integer_t) override { return scalar(Scalar{}); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Scalar{}); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Scalar{}); }
  bool string(string_t& value) override {
    Scalar text;
    text.text = &value;
    return scalar(text);
  }
  bool binary(binary_t&) override { return scalar(Scalar{}); }
  bool start_object(std::size_t) override { return start(false); }
  bool start_array(std::size_t) override { return start(true); }
  bool end_object() override { return end(); }
  bool end_array() override { return end(); }
  bool key(string_t& value) override {
    stack_.back().key = value;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // The status read, once the parse succeeded.
  Result<TailscaleStatus> finish() {
    if (!root_is_object_ || !backend_state_) return Error(kTailscaleStatusUnreadable);
    TailscaleStatus status;
    status.backend_state = escape_peer_text(*backend_state_, kTailscaleTextChars);
    if (auth_url_) {
      // Opened in the browser and shown: only a plain address of the login site.
      const std::string& text = *auth_url_;
      const bool plain = text.size() <= kTailscaleLoginUrlMaxBytes &&
                         std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
      if (plain && text.starts_with(kTailscaleLoginPrefix)) status.auth_url = text;
    }
    if (status.backend_state != "Running") return status;
    status.addresses = std::move(self_addresses_);
    struct Sorted {
      TailscalePeer peer;
      const std::string* key;
    };
    std::vector<Sorted> sorted;
    sorted.reserve(peers_.size());
    for (PeerRecord& record : peers_) {
      if (!record.is_object || !record.online || !record.first_address) continue;
      std::string name = nonempty_name(std::move(record.host_name))
                             .value_or(nonempty_name(std::move(record.dns_name)).value_or(std::string(kTailscaleUnnamedPeer)));
      sorted.push_back(Sorted{TailscalePeer{escape_peer_text(name, kTailscaleTextChars), *record.first_address}, &record.key});
    }
    // By name, then address; peers equal in both keep the order of their keys.
    std::sort(sorted.begin(), sorted.end(), [](const Sorted& a, const Sorted& b) {
      if (a.peer.name != b.peer.name) return a.peer.name < b.peer.name;
      if (address_before(a.peer.address, b.peer.address)) return true;
      if (address_before(b.peer.address, a.peer.address)) return false;
      return *a.key < *b.key;
    });
    status.peers.reserve(sorted.size());
    for (Sorted& entry : sorted) status.peers.push_back(std::move(entry.peer));
    return status;
  }

 private:
  struct Scalar {
    const std::string* text = nullptr;
    std::optional<bool> boolean;
  };

  Role parent_role() const { return stack_.empty() ? Role::kOther : stack_.back().role; }
  const std::string& parent_key() const { return stack_.back().key; }

  // A peer's record for the key being read, made fresh (a repeated key starts over).
  PeerRecord& fresh_peer(bool is_object) {
    const std::string& key = parent_key();
    auto [it, inserted] = peer_index_.try_emplace(key, peers_.size());
    if (inserted) peers_.emplace_back();
    PeerRecord& record = peers_[it->second];
    record = PeerRecord();
    record.key = key;
    record.is_object = is_object;
    return record;
  }

  // A value (plain or structured) starts under the current key: whatever that key held before
  // is dropped, as the last of repeated keys wins.
  void value_starts(std::optional<bool> is_object) {
    const Role parent = parent_role();
    if (parent == Role::kRoot) {
      const std::string& key = parent_key();
      if (key == "BackendState") backend_state_.reset();
      if (key == "AuthURL") auth_url_.reset();
      if (key == "Self") self_addresses_.clear();
      if (key == "Peer") {
        peers_.clear();
        peer_index_.clear();
      }
    } else if (parent == Role::kSelf) {
      if (parent_key() == "TailscaleIPs") self_addresses_.clear();
    } else if (parent == Role::kPeers) {
      fresh_peer(is_object.value_or(false));
    } else if (parent == Role::kPeer) {
      PeerRecord& record = peers_[current_peer_];
      const std::string& key = parent_key();
      if (key == "HostName") record.host_name.reset();
      if (key == "DNSName") record.dns_name.reset();
      if (key == "Online") record.online = false;
      if (key == "TailscaleIPs") record.first_address.reset();
    }
  }

  bool start(bool is_array) {
    if (stack_.size() + 1 > kTailscaleStatusMaxDepth) return false;
    Role role = Role::kOther;
    if (stack_.empty()) {
      root_is_object_ = !is_array;
      role = is_array ? Role::kOther : Role::kRoot;
    } else {
      value_starts(!is_array);
      const Role parent = parent_role();
      const std::string& key = parent_key();
      if (parent == Role::kRoot && !is_array && key == "Self") role = Role::kSelf;
      if (parent == Role::kRoot && !is_array && key == "Peer") role = Role::kPeers;
      if (parent == Role::kSelf && is_array && key == "TailscaleIPs") role = Role::kSelfAddresses;
      if (parent == Role::kPeers && !is_array) {
        role = Role::kPeer;
        current_peer_ = peer_index_.at(key);
      }
      if (parent == Role::kPeer && is_array && key == "TailscaleIPs") role = Role::kPeerAddresses;
      // Structures inside an address list are no addresses, and do not count against its cut.
    }
    stack_.push_back(Frame{role, {}, 0});
    return true;
  }

  bool end() {
    stack_.pop_back();
    return true;
  }

  bool scalar(const Scalar& value) {
    if (stack_.empty()) return true;  // a plain document: not an object, refused by finish
    Frame& top = stack_.back();
    if (top.role == Role::kSelfAddresses || top.role == Role::kPeerAddresses) {
      if (++top.elements > kTailscaleAddressesPerDevice || !value.text) return true;
      std::optional<IpAddress> address = overlay_address(*value.text);
      if (!address) return true;
      if (top.role == Role::kSelfAddresses) {
        self_addresses_.push_back(*address);
      } else if (PeerRecord& record = peers_[current_peer_]; !record.first_address) {
        record.first_address = address;
      }
      return true;
    }
    if (top.role == Role::kOther) return true;
    value_starts(std::nullopt);
    const std::string& key = top.key;
    if (top.role == Role::kRoot && value.text) {
      if (key == "BackendState") backend_state_ = *value.text;
      if (key == "AuthURL") auth_url_ = *value.text;
    } else if (top.role == Role::kPeer) {
      PeerRecord& record = peers_[current_peer_];
      if (key == "HostName" && value.text) record.host_name = *value.text;
      if (key == "DNSName" && value.text) record.dns_name = *value.text;
      if (key == "Online" && value.boolean) record.online = *value.boolean;
    }
    return true;
  }

  std::vector<Frame> stack_;
  bool root_is_object_ = false;
  std::optional<std::string> backend_state_;
  std::optional<std::string> auth_url_;
  std::vector<IpAddress> self_addresses_;
  std::vector<PeerRecord> peers_;
  std::unordered_map<std::string, size_t> peer_index_;
  size_t current_peer_ = 0;  // the peer whose object is being read
};

}  // namespace

Result<TailscaleStatus> parse_tailscale_status(std::string_view json) {
  if (json.size() > kTailscaleStatusMaxBytes) return Error(kTailscaleStatusUnreadable);
  StatusReader reader;
  bool parsed = false;
  try {
    parsed = Json::sax_parse(json.begin(), json.end(), &reader, Json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (!parsed) return Error(kTailscaleStatusUnreadable);
  return reader.finish();
}

}  // namespace jx
