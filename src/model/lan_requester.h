#pragma once
// Readable and dialable forms of a LAN requester key ("lan:" followed by the viewer's address and
// source port, as the host's data port saw it). The source port is the viewer's ephemeral one:
// nobody can reach the viewer there, so what is shown and stored drops it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jx {

// The port a viewer's own host side listens on unless it was taken: what a record of a LAN
// viewer dials back.
inline constexpr uint16_t kLanViewerDataPort = 21118;

// The key's address and source port without the "lan:" prefix ("192.168.77.20:54026",
// "[fd00::20]:54026"); nothing when `device_id` is not a LAN requester key.
std::optional<std::string_view> lan_requester_peer(std::string_view device_id);

// What lines for people (the audit log) show for a requester: a LAN key's address and source
// port, any other ID as it is.
std::string_view requester_shown_id(std::string_view device_id);

// The key's address alone, IPv6 without brackets ("192.168.77.20", "fd00::20"); nothing when the
// key is not a LAN requester key with an address and a port.
std::optional<std::string> lan_requester_address(std::string_view device_id);

// The address with the data port, as the connect field takes it ("192.168.77.20:21118",
// "[fd00::20]:21118"); nothing as for `lan_requester_address`.
std::optional<std::string> lan_requester_dial_target(std::string_view device_id);

}  // namespace jx
