/*
 * Asks a Sunshine host for its serverinfo page and extracts the identity and address scope.
 * query_sunshine_serverinfo fetches the page, and parse_serverinfo loads the XML and lets visit
 * collect status and identity in a Walk. The first error recorded there ends the walk, and the
 * checks that need the whole document run afterwards.
 */
#include "services/game_stream/serverinfo.h"

#include <pugixml.hpp>

#include "net/http_client.h"

namespace jx {
namespace {

// Drops a namespace prefix, so "x:uniqueid" is matched as "uniqueid".
std::string_view local_name(const char* name) {
  std::string_view text(name);
  const size_t colon = text.rfind(':');
  return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

struct Walk {
  bool status_ok = false;
  bool have_identity = false;
  std::string identity;
  std::string_view error;
};

// Visits `node` (an element at `depth`) and its descendants in document order; stops at the
// first error.
void visit(const pugi::xml_node& node, int depth, Walk& walk) {
  const std::string_view name = local_name(node.name());
  if (depth == 0 && name == "root") {
    for (const pugi::xml_attribute& attribute : node.attributes()) {
      if (local_name(attribute.name()) == "status_code" && std::string_view(attribute.value()) == "200") {
        walk.status_ok = true;
      }
    }
  }
  // Depth 1 means a direct child of a top-level element; a uniqueid deeper down is ignored.
  if (depth == 1 && name == "uniqueid") {
    if (walk.have_identity) {
      walk.error = kSunshineDuplicateId;
      return;
    }
    // Set even when the element is empty, so a second uniqueid is still refused as a duplicate.
    walk.have_identity = true;
    for (const pugi::xml_node& child : node.children()) {
      if (child.type() == pugi::node_element) {
        walk.error = kSunshineNestedId;
        return;
      }
      // Text and CDATA pieces are joined: "ab" followed by a CDATA "cd" gives "abcd".
      if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) walk.identity += child.value();
    }
    return;
  }
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    visit(child, depth + 1, walk);
    if (!walk.error.empty()) return;
  }
}

}  // namespace

bool is_valid_sunshine_identity(std::string_view identity) {
  if (identity.empty() || identity.size() > 128) return false;
  for (char c : identity) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> parse_serverinfo(std::string_view body) {
  pugi::xml_document document;
  // Elements, text and CDATA with character references resolved; no DOCTYPE node, no
  // processing instructions, no comments.
  const unsigned options = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_wconv_attribute | pugi::parse_eol;
  const pugi::xml_parse_result parsed = document.load_buffer(body.data(), body.size(), options, pugi::encoding_utf8);
  if (!parsed) return Error(kSunshineBadXml, ErrorKind::kInvalidInput);
  Walk walk;
  for (const pugi::xml_node& top : document.children()) {
    if (top.type() != pugi::node_element) continue;
    visit(top, 0, walk);
    if (!walk.error.empty()) return Error(walk.error, ErrorKind::kInvalidInput);
  }
  // A missing uniqueid leaves the identity empty, which the validity check refuses. Blanks around
  // an identity are not trimmed, so they make it invalid too.
  if (!walk.status_ok || !is_valid_sunshine_identity(walk.identity)) {
    return Error(kSunshineNoIdentity, ErrorKind::kInvalidInput);
  }
  return walk.identity;
}

Result<SunshineHostInfo> query_sunshine_serverinfo(std::string_view host_text) {
  const auto endpoint = parse_endpoint(host_text, kSunshineHttpPort);
  if (!endpoint) return Error(kSunshineAddressInvalid, ErrorKind::kInvalidInput);
  HttpRequest request;
  request.url = "http://" + endpoint->host + ":" + std::to_string(endpoint->port) + "/serverinfo";
  request.scheme = HttpScheme::kHttp;
  request.body_limit = kServerinfoBodyLimit;
  request.time_limit_ms = kServerinfoTimeLimitMs;
  auto response = http_request(request);
  if (!response.ok()) return Error(kSunshineUnreachable, ErrorKind::kIo);
  if (response.value().status != 200) return Error(kSunshineBadStatus, ErrorKind::kIo);
  SunshineHostInfo info;
  // Classifies the address reported with the response, so a host given by name gets a scope as
  // well. If that address does not parse, the scope keeps its default. find_sunshine_route uses it
  // to let a local match win.
  if (const auto ip = parse_ip_address(response.value().primary_ip)) info.scope = classify_ip_scope(*ip);
  // Refused before parsing, so an identity is never taken from a body over the limit.
  if (response.value().body_over_limit) return Error(kSunshineTooLarge, ErrorKind::kIo);
  JX_ASSIGN_OR_RETURN(info.identity, parse_serverinfo(response.value().body));
  return info;
}

}  // namespace jx
