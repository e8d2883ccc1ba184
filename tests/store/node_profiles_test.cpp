/*
 * Checks how signal node profiles are loaded, saved and chosen, and how server addresses are
 * brought to one form. The first profile in profiles.json is the active one, so saving a profile
 * also selects it. While that file is absent, loading builds at most one profile from the older
 * text files and writes nothing. A profile file that cannot be read or is invalid blocks loading,
 * saving and selection alike, and its content stays as it was.
 */
#include "store/node_profiles.h"

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace jx::node_profiles_test {
namespace {

using testing::StoreTest;

NodeProfile profile(const std::string& name, std::vector<std::string> signals) {
  NodeProfile p;
  p.name = name;
  p.signals = std::move(signals);
  p.policy.kind = WirePolicyKind::kOrdered;
  return p;
}

// Gives "<ok>" on success, so a test that expects an error text also fails when the call
// unexpectedly succeeds.
template <typename T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? "<ok>" : r.error().text;
}

// signal_nodes.txt wins over server_addr.txt as soon as it exists, even if it holds nothing but
// the mode line. Its first line picks the policy, parallel for kAutomatic and sequential for
// kOrdered; addresses lose their carriage return and are lower-cased, so A.example:1 becomes
// a.example:1.
TEST_F(StoreTest, LegacyFilesMigrateWithoutWriting) {
  struct Case {
    const char* label;
    const char* signal_nodes;  // nullptr: no file
    const char* server_addr;   // nullptr: no file
    std::vector<std::string> signals;
    WirePolicyKind kind;
  } cases[] = {
      {"parallel list", "parallel\nA.example:1\r\nb.example:2\n", nullptr,
       {"a.example:1", "b.example:2"}, WirePolicyKind::kAutomatic},
      {"ordered list", "sequential\na.example:1\n", "ignored.example", {"a.example:1"},
       WirePolicyKind::kOrdered},
      {"only the mode line", "parallel\n", "ignored.example", {}, WirePolicyKind::kOrdered},
      {"a line that is not utf-8 is skipped", "parallel\n\xff.example:1\nb.example:2\n", "ignored.example",
       {"b.example:2"}, WirePolicyKind::kAutomatic},
      {"single server", nullptr, "  relay.example \n", {"relay.example:21116"},
       WirePolicyKind::kOrdered},
      {"retired server alone", nullptr, "203.0.113.29", {"203.0.113.29:29964"},
       WirePolicyKind::kOrdered},
      {"blank server file", nullptr, " \n", {}, WirePolicyKind::kOrdered},
      {"nothing", nullptr, nullptr, {}, WirePolicyKind::kOrdered},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(data_dir() / "signal_nodes.txt");
    std::filesystem::remove(data_dir() / "server_addr.txt");
    if (c.signal_nodes) put("signal_nodes.txt", c.signal_nodes);
    if (c.server_addr) put("server_addr.txt", c.server_addr);
    auto loaded = load_node_profiles();
    ASSERT_TRUE(loaded.ok()) << c.label << ": " << loaded.error().text;
    // Without addresses there is no profile at all, so kind goes unchecked for these cases.
    if (c.signals.empty()) {
      EXPECT_TRUE(loaded->empty()) << c.label;
    } else {
      ASSERT_EQ(loaded->size(), 1u) << c.label;
      EXPECT_EQ(loaded->front().name, "已有配置");
      EXPECT_EQ(loaded->front().signals, c.signals) << c.label;
      EXPECT_EQ(loaded->front().policy.kind, c.kind) << c.label;
    }
    EXPECT_EQ(get("profiles.json"), "<missing>") << c.label;
  }
  // A line that is valid text but no address fails the whole load, unlike the line in the table
  // that is not UTF-8 and is skipped.
  put("signal_nodes.txt", "parallel\nnot an address\n");
  EXPECT_EQ(error_of(load_node_profiles()), kNodeAddressInvalid);
}

// The list runs from newest to oldest save: one; two, one; three, two, one. Saving " two " trims
// the name, finds the existing entry, replaces it and puts it in front: two, three, one.
TEST_F(StoreTest, SavingReplacesTheSameNameAndMovesItFirst) {
  ASSERT_TRUE(save_node_profile(profile("one", {"a.example:1"})).ok());
  ASSERT_TRUE(save_node_profile(profile("two", {"b.example:2"})).ok());
  ASSERT_TRUE(save_node_profile(profile("three", {"c.example:3"})).ok());
  ASSERT_TRUE(save_node_profile(profile(" two ", {"B2.Example:2"})).ok());

  auto loaded = load_node_profiles();
  ASSERT_TRUE(loaded.ok()) << loaded.error().text;
  std::vector<std::string> names;
  for (const auto& p : *loaded) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"two", "three", "one"}));
  EXPECT_EQ(loaded->front().signals, std::vector<std::string>{"b2.example:2"});
  EXPECT_EQ(get("profiles.json").substr(0, 41), R"([{"version":1,"name":"two","signals":["b2)");
  EXPECT_EQ(get("profiles.json").find(' '), std::string::npos);

  auto active = active_node_profile();
  ASSERT_TRUE(active.ok());
  EXPECT_TRUE(node_profiles_equal(*active, loaded->front()));
  EXPECT_EQ(active_signal_selection(), (SignalSelection{{"b2.example:2"}, false}));

  const std::string before = get("profiles.json");
  const Status invalid = save_node_profile(profile("", {"a.example:1"}));
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().text, kProfileNameInvalid);
  EXPECT_EQ(get("profiles.json"), before);
}

TEST_F(StoreTest, UnreadableOrInvalidProfilesAreReportedAndNeverOverwritten) {
  const std::string good =
      R"({"version":1,"name":"ok","signals":["a:1"],"relays":[],"policy":{"mode":"automatic"}})";
  struct Case {
    const char* label;
    std::string file;
    std::string error_prefix;
  } cases[] = {
      {"malformed", "[" + good, "读取配置失败："},
      {"not an array", good, "读取配置失败：invalid type: a map, expected a sequence"},
      {"trailing text", "[" + good + "] x", "读取配置失败："},
      {"unknown key", R"([{"version":1,"name":"n","signals":["a:1"],"relays":[],"policy":{"mode":"ordered"},"x":1}])",
       "读取配置失败：unknown field `x`"},
      {"duplicate key", R"([{"version":1,"version":1,"name":"n","signals":["a:1"],"relays":[],"policy":{"mode":"ordered"}}])",
       "读取配置失败：duplicate field `version`"},
      {"one invalid profile", "[" + good + R"(,{"version":2,"name":"v2","signals":["a:1"],"relays":[],"policy":{"mode":"ordered"}}])",
       std::string(kProfileVersionUnsupported)},
  };
  for (const auto& c : cases) {
    put("profiles.json", c.file);
    const std::string err = error_of(load_node_profiles());
    EXPECT_EQ(err.substr(0, c.error_prefix.size()), c.error_prefix) << c.label << ": " << err;
    // Saving has to take the present list into account; when that cannot be loaded it gives up,
    // because writing would lose the profiles already in the file.
    EXPECT_FALSE(save_node_profile(profile("new", {"n:1"})).ok()) << c.label;
    EXPECT_EQ(get("profiles.json"), c.file) << c.label;
    EXPECT_EQ(error_of(active_node_profile()), err) << c.label;
    EXPECT_EQ(active_signal_selection(), SignalSelection{}) << c.label;
  }

  // The file must go first, since a folder cannot be created where a regular file stands.
  std::filesystem::remove(profiles_path());
  std::filesystem::create_directories(profiles_path());  // exists but cannot be read as a file
  EXPECT_FALSE(load_node_profiles().ok());
  EXPECT_FALSE(save_node_profile(profile("new", {"n:1"})).ok());
  EXPECT_TRUE(std::filesystem::is_directory(profiles_path()));
}

// An empty list is valid, white space around it included; only asking for the active profile is an
// error.
TEST_F(StoreTest, EmptyListHasNoActiveProfile) {
  put("profiles.json", " [ ] \n");
  auto loaded = load_node_profiles();
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->empty());
  EXPECT_EQ(error_of(active_node_profile()), kNoActiveProfile);
}

// An address without a port gets 21116, except one IPv4 address that gets 29964; a valid port that
// is given stays. IPv6 is shortened, as 0:0::1 to ::1, while host names keep their capitals here,
// unlike in saved profiles. Port 0 gives nullopt.
TEST(ServerAddress, Normalisation) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"relay.example", "relay.example:21116"},
      {"  relay.example:80 ", "relay.example:80"},
      {"Relay.Example", "Relay.Example:21116"},
      {"[::1]", "[::1]:21116"},
      {"[0:0::1]:5", "[::1]:5"},
      {"203.0.113.29", "203.0.113.29:29964"},
      {"203.0.113.29:21116", "203.0.113.29:21116"},
      {"203.0.113.30", "203.0.113.30:21116"},
      {"host name", std::nullopt},
      {"", std::nullopt},
      {"host:0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_server_addr(c.text), c.want) << c.text;
}

// A blank file counts as missing. Text that is no valid address is returned trimmed but otherwise
// unchanged, without a default port, so the caller sees what was stored.
TEST_F(StoreTest, LegacyServerAddress) {
  EXPECT_EQ(load_legacy_server_addr(), std::nullopt);
  put("server_addr.txt", "  \n");
  EXPECT_EQ(load_legacy_server_addr(), std::nullopt);
  put("server_addr.txt", " relay.example\n");
  EXPECT_EQ(load_legacy_server_addr(), "relay.example:21116");
  put("server_addr.txt", " bad host \n");
  EXPECT_EQ(load_legacy_server_addr(), "bad host");
}

}  // namespace
}  // namespace jx::node_profiles_test
