#include "model/lan_requester.h"

#include "model/connection_status.h"
#include "proto/endpoint.h"

namespace jx {
namespace {

// The key's endpoint as the data port saw it, host bracketed for IPv6.
std::optional<Endpoint> peer_endpoint(std::string_view device_id) {
  const std::optional<std::string_view> peer = lan_requester_peer(device_id);
  if (!peer) return std::nullopt;
  std::optional<Endpoint> endpoint = parse_endpoint(*peer, std::nullopt);
  // Only an IP address: a host name never comes from a socket's peer address.
  if (!endpoint) return std::nullopt;
  std::string_view host = endpoint->host;
  // The brackets come off only for this check; the returned endpoint keeps them, which the dial
  // target needs before its port.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!parse_ip_address(host)) return std::nullopt;
  return endpoint;
}

}  // namespace

std::optional<std::string_view> lan_requester_peer(std::string_view device_id) {
  if (!device_id.starts_with(kLanRequesterPrefix)) return std::nullopt;
  return device_id.substr(kLanRequesterPrefix.size());
}

std::string_view requester_shown_id(std::string_view device_id) {
  // The view points into the caller's `device_id`, so that text must outlive it.
  return lan_requester_peer(device_id).value_or(device_id);
}

std::optional<std::string> lan_requester_address(std::string_view device_id) {
  const std::optional<Endpoint> endpoint = peer_endpoint(device_id);
  if (!endpoint) return std::nullopt;
  std::string_view host = endpoint->host;
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::optional<std::string> lan_requester_dial_target(std::string_view device_id) {
  std::optional<Endpoint> endpoint = peer_endpoint(device_id);
  if (!endpoint) return std::nullopt;
  return endpoint->host + ":" + std::to_string(kLanViewerDataPort);
}

}  // namespace jx
