/*
 * Checks how the service list is put together on load. Valid entries from service_list.json come
 * first in their stored order, then servers of the active profile that are missing, then a custom
 * server from the legacy address files, then the missing built-in services. For a server address
 * the profile decides whether it is enabled; the file decides that for built-in services, and the
 * open state for both.
 */
#include "store/service_list.h"

#include <gtest/gtest.h>

#include "store/node_profiles.h"
#include "store_fixture.h"

namespace jx::service_list_test {

void PrintTo(const ServiceListEntry& e, std::ostream* os) {
  *os << "{" << e.key << ", " << e.enabled << ", " << e.open << "}";
}

namespace {

using testing::StoreTest;

// The built-in services in the order they are appended: enabled, not open.
const std::vector<ServiceListEntry> kBuiltins = {
    {"Tailscale", true, false}, {"RustDesk", true, false}, {"Osmium", true, false}, {"CrossDesk", true, false}};

// Makes the given servers the active profile. A failed ASSERT_TRUE leaves only this helper, so the
// calling test would go on.
void save_active(std::vector<std::string> signals) {
  NodeProfile p;
  p.name = "active";
  p.signals = std::move(signals);
  p.policy.kind = WirePolicyKind::kAutomatic;
  ASSERT_TRUE(save_node_profile(p).ok());
}

TEST(BuiltinServiceName, ExactNamesOnly) {
  for (const char* name : {"Tailscale", "RustDesk", "Osmium", "CrossDesk"}) {
    EXPECT_TRUE(is_builtin_service_name(name));
  }
  for (const char* name : {"tailscale", "RustDesk ", "", "Crossdesk"}) {
    EXPECT_FALSE(is_builtin_service_name(name));
  }
}

TEST_F(StoreTest, DefaultsAreTheBuiltinServices) {
  EXPECT_EQ(load_service_list(), kBuiltins);
  // Broken JSON and valid JSON that is not an array are treated like a missing file.
  for (const char* junk : {"not json", "{}", "[1,2", "\"x\""}) {
    put("service_list.json", junk);
    EXPECT_EQ(load_service_list(), kBuiltins) << junk;
  }
}

TEST_F(StoreTest, StoredEntriesKeepOrderAndFollowTheActiveProfile) {
  save_active({"a.example:1", "B.example:2"});
  // "b.example:2" matches the profile's "B.example:2" regardless of case and keeps its stored
  // spelling; it is enabled although the file says false. Its padded repeat is trimmed, found to
  // be a duplicate and dropped, so the first entry's open state stays. Entries without a usable
  // string key are skipped, and "open":1 is not the value true.
  put("service_list.json", R"([
    {"key":"c.example:3","enabled":true,"open":true},
    {"key":"Osmium","enabled":false,"open":1},
    {"key":"b.example:2","enabled":false,"open":true},
    {"key":5}, "junk", {"enabled":true},
    {"key":"bad host"},
    {"key":" b.example:2 ","open":false},
    {"key":"Tailscale","enabled":"true"}
  ])");
  const std::vector<ServiceListEntry> want = {
      {"c.example:3", false, true},  // no longer in the active profile
      {"Osmium", false, false},
      {"b.example:2", true, true},
      {"Tailscale", false, false},   // only the JSON value true enables
      {"a.example:1", true, false},
      {"RustDesk", true, false},
      {"CrossDesk", true, false},
  };
  EXPECT_EQ(load_service_list(), want);
}

TEST_F(StoreTest, RetiredServerAndCustomServer) {
  const std::string retired = std::string(kRetiredServerHost) + ":29964";
  save_active({"x.example:1"});
  // The retired server is dropped unless enabled; the legacy address names the custom server.
  put("server_addr.txt", "legacy.example");
  put("service_list.json", R"([{"key":")" + retired + R"("}])");
  // The legacy address has no port and gets 21116. It is listed but off, because the profile names
  // only x.example:1.
  std::vector<ServiceListEntry> want = {{"x.example:1", true, false},
                                        {"legacy.example:21116", false, false}};
  want.insert(want.end(), kBuiltins.begin(), kBuiltins.end());
  EXPECT_EQ(load_service_list(), want);

  // A retired legacy address gives way to "custom_server_addr.txt"; an enabled retired entry
  // stays, off since the profile does not list it.
  put("server_addr.txt", std::string(kRetiredServerHost));
  put("custom_server_addr.txt", " custom.example:9 \n");
  put("service_list.json", R"([{"key":")" + retired + R"(","enabled":true}])");
  want = {{retired, false, false}, {"x.example:1", true, false}, {"custom.example:9", false, false}};
  want.insert(want.end(), kBuiltins.begin(), kBuiltins.end());
  EXPECT_EQ(load_service_list(), want);

  // Without profiles.json the legacy address becomes the active signal server.
  std::filesystem::remove(profiles_path());
  // x.example:1 disappears together with the profile, while the retired entry turns on. The custom
  // server stays off.
  want = {{retired, true, false}, {"custom.example:9", false, false}};
  want.insert(want.end(), kBuiltins.begin(), kBuiltins.end());
  EXPECT_EQ(load_service_list(), want);
}

TEST_F(StoreTest, ServiceListRoundTrips) {
  save_active({"a.example:1"});
  // Holds the profile's server and all four built-in services, so loading has nothing to append.
  // a.example:1 must be enabled here because the profile lists it; false would come back as true.
  const std::vector<ServiceListEntry> entries = {
      {"CrossDesk", false, true}, {"a.example:1", true, true}, {"Tailscale", true, false},
      {"RustDesk", false, false}, {"Osmium", true, true}};
  ASSERT_TRUE(save_service_list(entries).ok());
  // The first 74 characters show compact JSON with the keys of an object in alphabetical order and
  // the entries in list order.
  EXPECT_EQ(get("service_list.json").substr(0, 74),
            R"([{"enabled":false,"key":"CrossDesk","open":true},{"enabled":true,"key":"a.)");
  EXPECT_EQ(load_service_list(), entries);
}

}  // namespace
}  // namespace jx::service_list_test
