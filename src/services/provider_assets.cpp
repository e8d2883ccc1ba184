/*
 * Answers requests of the custom scheme from a table of deflate-compressed files held in memory. A
 * request's address is split into host and path, the path is looked up byte for byte, and a match
 * is inflated into the body. The path also selects the content type and the security policy, which
 * go out with errors as well as with successes.
 */
#include "services/provider_assets.h"

#include <zlib.h>

#include <algorithm>
#include <optional>

namespace jx {
namespace {

constexpr std::string_view kNodesFolder = "/providers/nodes/";
// Pages under the nodes folder may load content from their own origin alone, and connect-src
// 'none' keeps their scripts from fetching or opening sockets.
constexpr std::string_view kNodesPolicy =
    "default-src 'self'; connect-src 'none'; object-src 'none'; frame-ancestors 'none'; base-uri 'none'";
constexpr std::string_view kOtherPolicy = "object-src 'none'; frame-ancestors 'none'; base-uri 'none'";

struct RequestTarget {
  std::string_view host;
  std::string_view path;
};

// Splits "scheme://authority/path?query#fragment" without decoding or normalising anything.
// The host is the authority without user information and port.
std::optional<RequestTarget> split_target(std::string_view uri) {
  const size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = uri.substr(scheme_end + 3);
  const size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view host = rest.substr(0, authority_end);
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (const size_t colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  rest.remove_prefix(authority_end);
  std::string_view path = rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));
  if (path.empty()) path = "/";
  return RequestTarget{host, path};
}

}  // namespace

Result<std::string> inflate_raw(const unsigned char* data, size_t size) {
  z_stream stream{};
  // Negative window bits tell zlib to expect raw deflate without header or checksum; 15 is the
  // largest window, 32 KiB.
  if (inflateInit2(&stream, -15) != Z_OK) return Error("inflate: 无法初始化");
  // At least one byte, because doubling an empty buffer would never make room.
  std::string out(std::max<size_t>(size * 2, 1), '\0');
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  int rc = Z_OK;
  while (true) {
    // The pointer is worked out anew on each pass, since the resize below may move the buffer. 100
    // compressed bytes start with room for 200, then 400, then 800.
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + stream.total_out);
    stream.avail_out = static_cast<uInt>(out.size() - stream.total_out);
    rc = inflate(&stream, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK && stream.avail_out == 0) {
      out.resize(out.size() * 2);
      continue;
    }
    // Z_BUF_ERROR with room left means the input ended before the stream did.
    break;
  }
  const size_t produced = stream.total_out;
  inflateEnd(&stream);
  // Checked after inflateEnd, so zlib's state is freed on failure too.
  if (rc != Z_STREAM_END) return Error("inflate: 数据损坏");
  out.resize(produced);
  return out;
}

std::string_view provider_asset_content_type(std::string_view path) {
  // Only the last segment counts: "/a.b/readme" has no extension and is served as plain text.
  // Without any slash, npos + 1 wraps to 0 and the whole path is the segment.
  const std::string_view segment = path.substr(path.rfind('/') + 1);
  const size_t dot = segment.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? std::string_view() : segment.substr(dot + 1);
  if (extension == "js" || extension == "mjs") return "application/javascript";
  if (extension == "html") return "text/html; charset=utf-8";
  if (extension == "css") return "text/css";
  if (extension == "png") return "image/png";
  return "text/plain; charset=utf-8";
}

std::string_view provider_asset_security_policy(std::string_view path) {
  return path.size() >= kNodesFolder.size() && path.starts_with(kNodesFolder) ? kNodesPolicy : kOtherPolicy;
}

ProviderAssetResponse serve_provider_asset(std::string_view method, std::string_view uri,
                                           std::span<const ProviderAsset> table) {
  ProviderAssetResponse response;
  const std::optional<RequestTarget> target = split_target(uri);
  // An address that cannot be split still needs a path for the headers below, so it is treated as
  // "/".
  const std::string_view path = target ? target->path : std::string_view("/");
  if (method == "GET" && target && target->host == kProviderAssetHost) {
    const auto entry = std::find_if(table.begin(), table.end(), [&](const ProviderAsset& a) { return a.path == path; });
    if (entry != table.end()) {
      Result<std::string> body = inflate_raw(entry->data, entry->size);
      if (body.ok()) {
        response.status = 200;
        response.body = std::move(body).value();
      } else {
        response.status = 500;
      }
    }
  }
  response.headers = {
      {"Content-Type", std::string(provider_asset_content_type(path))},
      {"Content-Security-Policy", std::string(provider_asset_security_policy(path))},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
  };
  return response;
}

}  // namespace jx
