// The provider window's custom scheme: which requests are served, with which status, type and
// policy, and the packed table itself.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "services/provider_assets.h"

namespace jx::provider_assets_test {
namespace {

// Expected for paths under /providers/nodes/ with the closing slash, whatever the host;
// /providers/nodes itself and the other paths in the table get kLoose.
constexpr std::string_view kStrict =
    "default-src 'self'; connect-src 'none'; object-src 'none'; frame-ancestors 'none'; base-uri 'none'";
constexpr std::string_view kLoose = "object-src 'none'; frame-ancestors 'none'; base-uri 'none'";

// A file that cannot be opened reads as an empty string, so callers have to check for content.
// Paths bring their own leading slash.
std::string source_file(std::string_view path) {
  std::ifstream in(std::string(JX_PROVIDER_ASSET_ROOT) + std::string(path), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ProviderAssets, RequestsGetStatusTypeAndPolicyByPath) {
  // Type and policy follow the path even on a 404, so a refused index.html is still text/html.
  // Query and fragment do not affect the lookup, while method, host, path and extension are
  // compared exactly: get, ASSETS, Index.html and ./index.html all give 404, and .HTML falls back
  // to text/plain.
  const struct {
    std::string_view method;
    std::string_view uri;
    int status;
    std::string_view type;
    std::string_view policy;
  } cases[] = {
      {"GET", "chenglan://assets/providers/nodes/index.html", 200, "text/html; charset=utf-8", kStrict},
      {"GET", "chenglan://assets/providers/nodes/index.html?x=1", 200, "text/html; charset=utf-8", kStrict},
      {"GET", "chenglan://assets/providers/nodes/index.html#osmium", 200, "text/html; charset=utf-8", kStrict},
      {"GET", "chenglan://assets/providers/nodes/Index.html", 404, "text/html; charset=utf-8", kStrict},
      {"GET", "chenglan://assets/providers/nodes/", 404, "text/plain; charset=utf-8", kStrict},
      {"GET", "chenglan://assets/providers/nodes/./index.html", 404, "text/html; charset=utf-8", kStrict},
      {"GET", "chenglan://assets/providers/nodes/nodes.mjs", 200, "application/javascript", kStrict},
      {"GET", "chenglan://assets/providers/nodes/nodes.css", 200, "text/css", kStrict},
      {"GET", "chenglan://assets/providers/nodes/Osmium.md", 200, "text/plain; charset=utf-8", kStrict},
      {"GET", "chenglan://assets/providers/crossdesk/COPYING", 200, "text/plain; charset=utf-8", kLoose},
      {"GET", "chenglan://assets/providers/crossdesk/web_client.js", 200, "application/javascript", kLoose},
      {"GET", "chenglan://assets/providers/crossdesk/icons/crossdesk-180-circle.png", 200, "image/png", kLoose},
      {"GET", "chenglan://assets/providers/crossdesk/index.html", 200, "text/html; charset=utf-8", kLoose},
      {"GET", "chenglan://assets", 404, "text/plain; charset=utf-8", kLoose},
      {"GET", "chenglan://assets/providers/nodes", 404, "text/plain; charset=utf-8", kLoose},
      {"GET", "chenglan://assets/viewer", 404, "text/plain; charset=utf-8", kLoose},
      {"POST", "chenglan://assets/providers/nodes/index.html", 404, "text/html; charset=utf-8", kStrict},
      {"get", "chenglan://assets/providers/nodes/index.html", 404, "text/html; charset=utf-8", kStrict},
      {"GET", "chenglan://other/providers/nodes/index.html", 404, "text/html; charset=utf-8", kStrict},
      {"GET", "chenglan://ASSETS/providers/nodes/index.html", 404, "text/html; charset=utf-8", kStrict},
      {"GET", "chenglan://assets/providers/nodes/index.HTML", 404, "text/plain; charset=utf-8", kStrict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.uri));
    const ProviderAssetResponse r = serve_provider_asset(c.method, c.uri);
    EXPECT_EQ(r.status, c.status);
    // The headers are read by position below, so their order is part of what is checked; the
    // ASSERT keeps a short list from being read past its end.
    ASSERT_EQ(r.headers.size(), 4u);
    EXPECT_EQ(r.headers[0], std::make_pair(std::string("Content-Type"), std::string(c.type)));
    EXPECT_EQ(r.headers[1], std::make_pair(std::string("Content-Security-Policy"), std::string(c.policy)));
    EXPECT_EQ(r.headers[2], std::make_pair(std::string("X-Content-Type-Options"), std::string("nosniff")));
    EXPECT_EQ(r.headers[3], std::make_pair(std::string("Referrer-Policy"), std::string("no-referrer")));
    if (c.status != 200) {
      EXPECT_TRUE(r.body.empty());
    }
  }
}

TEST(ProviderAssets, TableHoldsTheSourceFilesSortedAndInflatesEachToItsBytes) {
  const auto table = provider_assets();
  // Adding or removing a packed file means changing this count, and the first and last names below
  // if those move.
  ASSERT_EQ(table.size(), 23u);
  // Paths sort by byte value, so capitals come before small letters: COPYING stands before icons
  // and index.html.
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const ProviderAsset& a, const ProviderAsset& b) { return a.path < b.path; }));
  for (const ProviderAsset& asset : table) {
    SCOPED_TRACE(std::string(asset.path));
    const std::string expected = source_file(asset.path);
    // Without this, an unreadable source file would be compared as an empty text.
    ASSERT_FALSE(expected.empty());
    const ProviderAssetResponse r = serve_provider_asset("GET", "chenglan://assets" + std::string(asset.path));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, expected);
  }
  EXPECT_EQ(table.front().path, "/providers/crossdesk/COPYING");
  EXPECT_EQ(table.back().path, "/providers/nodes/nodes.mjs");
  // The licence texts are the GPL and LGPL version 3.
  EXPECT_NE(source_file("/providers/crossdesk/COPYING").find("GNU GENERAL PUBLIC LICENSE"), std::string::npos);
  EXPECT_NE(source_file("/providers/crossdesk/LICENSE").find("GNU LESSER GENERAL PUBLIC LICENSE"), std::string::npos);
}

std::string deflate_raw(const std::string& input) {
  z_stream stream{};
  // Negative window bits ask zlib for a bare deflate stream without header or checksum, the form
  // inflate_raw() is given below.
  deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can end the
  // stream; the string is then cut to the bytes written.
  std::string out(deflateBound(&stream, input.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST(ProviderAssets, DamagedAssetIs500WithEmptyBodyAndHighlyCompressibleOneGrowsItsBuffer) {
  const std::string big(1 << 20, 'a');  // compresses about 1000:1, so the buffer doubles many times
  const std::string packed = deflate_raw(big);
  // Starts as a valid stream but has no end, so some output may exist when the failure shows; the
  // body must be empty all the same.
  const std::string truncated = packed.substr(0, packed.size() / 2);
  // The first byte has all bits set, which reads as a final block of type 3, a type deflate does
  // not allow.
  const std::string garbage = "\xff\xff\xff\xff not deflate";
  // The table holds bare pointers into these strings, so they must be named locals that outlive
  // it, not temporaries.
  auto bytes = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  const ProviderAsset table[] = {
      {"/big.txt", bytes(packed), packed.size()},
      {"/cut.js", bytes(truncated), truncated.size()},
      {"/junk.css", bytes(garbage), garbage.size()},
  };
  const ProviderAssetResponse ok = serve_provider_asset("GET", "chenglan://assets/big.txt", table);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, big);
  for (const char* uri : {"chenglan://assets/cut.js", "chenglan://assets/junk.css"}) {
    SCOPED_TRACE(uri);
    const ProviderAssetResponse r = serve_provider_asset("GET", uri, table);
    // Damage is told apart from an unknown path, which gives 404, and the four headers are still
    // sent.
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.headers.size(), 4u);
  }
  // Empty input still packs to a stream with an end mark. Unpacking it succeeds with an empty
  // text, so an empty result must not be taken for a failure.
  const std::string empty = deflate_raw("");
  EXPECT_EQ(inflate_raw(bytes(empty), empty.size()).value(), "");
}

}  // namespace
}  // namespace jx::provider_assets_test
