// "保存选择与顺序": the list file, the active profile's signals and policy, the reload request.
#include "services/service_list_save.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "store/node_profiles.h"
#include "store/service_list.h"
#include "support/test_env.h"

namespace jx::service_list_save_test {
namespace {

// GoogleTest builds a new fixture for each test, so the list state, the UI state and the scoped
// data folder start over. The checks for "<missing>" depend on that.
class ServiceListSave : public ::testing::Test {
 protected:
  // A file that cannot be read gives "<missing>", which keeps it apart from an empty one.
  std::string file(const char* name) {
    Result<std::string> text = read_file(data_dir() / name);
    return text.ok() ? *text : "<missing>";
  }
  // The profile saved last is the active one, so the order of calls matters. A failed ASSERT
  // leaves only this helper; the calling test runs on.
  void store_profile(std::string name, std::vector<std::string> signals, WirePolicy policy) {
    NodeProfile p;
    p.name = std::move(name);
    p.signals = std::move(signals);
    p.policy = std::move(policy);
    ASSERT_TRUE(save_node_profile(p).ok());
  }
  // Leaves `profiles_reload_requested` as it is, so a test that saves twice has to lower it
  // itself.
  void entries(std::vector<ServiceListEntry> list, bool parallel) {
    list_.entries = std::move(list);
    list_.parallel = parallel;
  }
  std::string toast() const { return ui.toast ? ui.toast->text : ""; }

  testing::ScopedLocalAppData data;
  ServiceListState list_;
  UiState ui;
};

TEST_F(ServiceListSave, MoreThanSixteenNodesWriteNothing) {
  std::vector<ServiceListEntry> list;
  for (int i = 0; i < 17; ++i) list.push_back({"10.0.0." + std::to_string(i + 1) + ":21116", true, false});
  entries(list, false);
  save_service_list(list_, ui);
  EXPECT_EQ(toast(), kSignalSelectionTooLong);
  EXPECT_EQ(file("service_list.json"), "<missing>");
  EXPECT_EQ(file("profiles.json"), "<missing>");
  EXPECT_FALSE(list_.profiles_reload_requested);
}

TEST_F(ServiceListSave, NoProfileCreatesOneWhosePolicyFollowsTheDiallingChoice) {
  // The fields are key, enabled and open. The profile takes the checked nodes in list order, b
  // before a, without sorting them; the unchecked Tailscale entry goes into the list file only.
  entries({{"Tailscale", false, true}, {"b.example:21116", true, false}, {"a.example:21116", true, false}}, true);
  save_service_list(list_, ui);
  EXPECT_EQ(toast(), kServiceListSaved);
  EXPECT_TRUE(list_.profiles_reload_requested);
  EXPECT_EQ(file("service_list.json"),
            R"([{"enabled":false,"key":"Tailscale","open":true},{"enabled":true,"key":"b.example:21116","open":false},)"
            R"({"enabled":true,"key":"a.example:21116","open":false}])");
  NodeProfile active = active_node_profile().value();
  EXPECT_EQ(active.name, kDefaultProfileName);
  EXPECT_EQ(active.signals, (std::vector<std::string>{"b.example:21116", "a.example:21116"}));
  EXPECT_EQ(active.policy.kind, WirePolicyKind::kAutomatic);
  // The reload shows the list as stored, in the saved order.
  ServiceListState reloaded = load_service_list_state();
  EXPECT_EQ(reloaded.entries[1].key, "b.example:21116");
  // The list file above has no field for this choice, so the value cannot have come from there.
  EXPECT_TRUE(reloaded.parallel);
}

TEST_F(ServiceListSave, UnchangedSavesKeepTheReloadOffAndLockedPoliciesStay) {
  // The profile is locked to a.example. Unchecking b.example shortens its signals from two to one,
  // which asks for a reload, but the lock stays although `parallel` is false.
  store_profile("办公室", {"a.example:21116", "b.example:21116"}, {WirePolicyKind::kLockedSignal, "a.example:21116"});
  entries({{"b.example:21116", false, false}, {"a.example:21116", true, false}}, false);
  save_service_list(list_, ui);
  EXPECT_TRUE(list_.profiles_reload_requested);
  NodeProfile active = active_node_profile().value();
  EXPECT_EQ(active.signals, std::vector<std::string>{"a.example:21116"});
  EXPECT_EQ(active.policy.kind, WirePolicyKind::kLockedSignal);

  // Lowered by hand, since the first save raised it and the next check must show what the second
  // save does.
  list_.profiles_reload_requested = false;
  ASSERT_TRUE(write_file_plain(data_dir() / "profiles.json", "[]").ok());  // shows a rewrite
  store_profile("办公室", {"a.example:21116"}, {WirePolicyKind::kLockedSignal, "a.example:21116"});
  // The stored profile now matches the checked nodes. The "x" is a marker: its disappearance shows
  // that the list is written even when the profile needs no change.
  ASSERT_TRUE(write_file_plain(data_dir() / "service_list.json", "x").ok());
  save_service_list(list_, ui);
  EXPECT_EQ(toast(), kServiceListSaved);
  EXPECT_FALSE(list_.profiles_reload_requested);
  EXPECT_NE(file("service_list.json"), "x");
}

// "甲" is saved last and is therefore active. RustDesk stays checked but is not a node, so no
// signals remain for the profile and it is removed, while "乙" is kept.
TEST_F(ServiceListSave, UncheckingEveryNodeDropsTheActiveProfile) {
  store_profile("乙", {"c.example:21116"}, {WirePolicyKind::kOrdered, ""});
  store_profile("甲", {"a.example:21116"}, {WirePolicyKind::kOrdered, ""});
  entries({{"a.example:21116", false, false}, {"RustDesk", true, false}}, false);
  save_service_list(list_, ui);
  EXPECT_EQ(toast(), kServiceListSaved);
  EXPECT_TRUE(list_.profiles_reload_requested);
  std::vector<NodeProfile> left = load_node_profiles().value();
  // Must stop the test on failure, as the next line reads the first element.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "乙");
  // Unchanged and without nodes: only the list is written.
  ASSERT_TRUE(write_file_plain(data_dir() / "profiles.json", "[ ]").ok());
  list_.profiles_reload_requested = false;
  list_.entries = {{"RustDesk", false, false}};
  save_service_list(list_, ui);
  EXPECT_FALSE(list_.profiles_reload_requested);
  // The blank inside the brackets is the marker: finding it intact shows that the save left the
  // profiles file alone.
  EXPECT_EQ(file("profiles.json"), "[ ]");
  EXPECT_EQ(file("service_list.json"), R"([{"enabled":false,"key":"RustDesk","open":false}])");
}

}  // namespace
}  // namespace jx::service_list_save_test
