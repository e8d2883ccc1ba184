#pragma once
// The pages of the provider window: files packed into the program as raw deflate when it is
// built (assets/provider), and the answers the custom scheme gives for them. No state, any
// thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace jx {

// The custom scheme and its one host; pages see "chenglan://assets" as their origin.
inline constexpr std::string_view kProviderAssetScheme = "chenglan";
inline constexpr std::string_view kProviderAssetHost = "assets";
inline constexpr std::string_view kProviderAssetOrigin = "chenglan://assets";

struct ProviderAsset {
  std::string_view path;  // "/providers/...", compared byte for byte
  const unsigned char* data;
  size_t size;  // of the compressed data
};

// The packed table, sorted by path (generated at build time).
std::span<const ProviderAsset> provider_assets();

struct ProviderAssetResponse {
  int status = 404;
  // Content-Type, Content-Security-Policy, X-Content-Type-Options, Referrer-Policy, in this order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Inflates raw deflate data (no zlib header) into a buffer that starts at twice the compressed
// size and doubles whenever more room is needed. Fails on damaged or truncated data.
Result<std::string> inflate_raw(const unsigned char* data, size_t size);

// The type and policy headers for a path, chosen by its last segment and its folder.
std::string_view provider_asset_content_type(std::string_view path);
std::string_view provider_asset_security_policy(std::string_view path);

// Answers one request of the custom scheme: a GET for host "assets" and a path of the table
// (the query ignored, no other normalisation) is 200 with the inflated file; anything else 404;
// an asset that does not inflate 500 with an empty body. Every answer carries the four headers.
ProviderAssetResponse serve_provider_asset(std::string_view method, std::string_view uri,
                                           std::span<const ProviderAsset> table = provider_assets());

}  // namespace jx
