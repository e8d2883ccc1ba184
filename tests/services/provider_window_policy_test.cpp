// The provider window's navigation rule, ids, title and profile folder.

#include <gtest/gtest.h>

#include <cstdlib>

#include "services/provider_window_policy.h"
#include "support/test_env.h"

namespace jx::provider_window_policy_test {
namespace {

using V = NavigationVerdict;
constexpr auto kOsmium = ProviderWindowId::kOsmium;
constexpr auto kCrossDesk = ProviderWindowId::kCrossDesk;

// Each case runs a sequence of navigations on one fresh web view and checks every verdict.
TEST(ProviderNavigation, SequencesOfNavigationsGetTheirVerdicts) {
  const struct {
    const char* name;
    ProviderWindowId id;
    std::vector<std::pair<std::string, V>> steps;
    std::optional<std::string> recorded;
  } cases[] = {
      {"osmium first page, query and fragment ignored",
       kOsmium,
       {{"chenglan://assets/providers/nodes/index.html#osmium", V::kAllow},
        {"chenglan://assets/providers/nodes/index.html?a=1#x", V::kAllow}},
       std::nullopt},
      {"osmium may not open the crossdesk client or other assets",
       kOsmium,
       {{"chenglan://assets/providers/crossdesk/index.html", V::kRefuse},
        {"chenglan://assets/providers/nodes/nodes.mjs", V::kRefuse},
        {"chenglan://assets/providers/nodes/Index.html", V::kRefuse},
        {"chenglan://assets/viewer", V::kRefuse}},
       std::nullopt},
      {"osmium records its first outside origin and keeps to it",
       kOsmium,
       {{"https://localhost:8443/", V::kAllow},
        {"https://localhost:8443/login?next=/devices#top", V::kAllow},
        {"https://LOCALHOST:8443/x", V::kAllow},
        {"https://localhost/", V::kRefuse},
        {"https://127.0.0.1:8443/", V::kRefuse},
        {"https://example.org/", V::kRefuse},
        {"chenglan://assets/providers/nodes/index.html#osmium", V::kRefuse}},
       "https://localhost:8443"},
      {"default port written out or not is the same origin",
       kOsmium,
       {{"https://osmium.example/", V::kAllow}, {"https://osmium.example:443/a", V::kAllow}},
       "https://osmium.example:443"},
      {"IPv6 origin",
       kOsmium,
       {{"https://[::1]:8443/", V::kAllow}, {"https://[::1]:8443/b", V::kAllow}, {"https://[::2]:8443/", V::kRefuse}},
       "https://[::1]:8443"},
      {"not https, or with credentials, records nothing",
       kOsmium,
       {{"http://localhost:8443/", V::kRefuse},
        {"mailto:someone@example.org", V::kRefuse},
        {"https://user@localhost:8443/", V::kRefuse},
        {"https://user:secret@localhost:8443/", V::kRefuse},
        {"https://:secret@localhost:8443/", V::kRefuse},
        {"file:///etc/passwd", V::kRefuse},
        {"about:blank", V::kRefuse},
        {"data:text/html,hi", V::kRefuse},
        {"javascript:alert(1)", V::kRefuse},
        {"not a url", V::kRefuse},
        {"chenglan://other/providers/nodes/index.html", V::kRefuse},
        {"chenglan://assets:1/providers/nodes/index.html", V::kRefuse}},
       std::nullopt},
      {"crossdesk moves from the nodes page to its client",
       kCrossDesk,
       {{"chenglan://assets/providers/nodes/index.html#crossdesk", V::kAllow},
        {"chenglan://assets/providers/crossdesk/index.html#server=wss%3A%2F%2Fa%3A9099", V::kAllow},
        {"chenglan://assets/providers/crossdesk/COPYING", V::kRefuse}},
       std::nullopt},
      {"crossdesk closes on exactly /viewer",
       kCrossDesk,
       {{"chenglan://assets/viewer", V::kRefuseAndClose},
        {"chenglan://assets/viewer?x", V::kRefuse},
        {"chenglan://assets/viewer#x", V::kRefuse},
        {"chenglan://assets/viewer/", V::kRefuse}},
       std::nullopt},
      {"crossdesk never goes to an outside origin",
       kCrossDesk,
       {{"https://localhost:8443/", V::kRefuse}, {"chenglan://assets/providers/nodes/index.html", V::kAllow}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderNavigation state{c.id, std::nullopt};
    for (const auto& [address, verdict] : c.steps) {
      EXPECT_EQ(provider_navigation_allowed(state, address), verdict) << address;
    }
    EXPECT_EQ(state.recorded_origin, c.recorded);
  }
}

// A deployment that could not be reached was never moved to: the nodes page and another
// deployment are open again. One that was shown keeps the window on its origin after a failure.
TEST(ProviderNavigation, AFailedFirstLoadOpensTheWayBack) {
  const std::string nodes = provider_start_address(kOsmium);
  ProviderNavigation never{kOsmium, std::nullopt};
  ASSERT_EQ(provider_navigation_allowed(never, "https://down.example:8443/app"), NavigationVerdict::kAllow);
  provider_load_failed(never);
  EXPECT_FALSE(never.recorded_origin.has_value());
  EXPECT_EQ(provider_navigation_allowed(never, nodes), NavigationVerdict::kAllow);
  EXPECT_EQ(provider_navigation_allowed(never, "https://other.example/"), NavigationVerdict::kAllow);

  ProviderNavigation reached{kOsmium, std::nullopt};
  ASSERT_EQ(provider_navigation_allowed(reached, "https://up.example/"), NavigationVerdict::kAllow);
  provider_page_committed(reached, "https://other.example/");  // another origin's commit changes nothing
  EXPECT_FALSE(reached.origin_reached);
  provider_page_committed(reached, "https://up.example:443/index.html");
  EXPECT_TRUE(reached.origin_reached);
  provider_load_failed(reached);
  EXPECT_EQ(reached.recorded_origin, "https://up.example:443");
  EXPECT_EQ(provider_navigation_allowed(reached, nodes), NavigationVerdict::kRefuse);
}

TEST(ProviderUnreachablePage, SpeaksTheProgramsWordsEscapesTheAddressAndOffersAWayBack) {
  const std::string address = "https://down.example:8443/a?b=<script>\"x\"";
  const std::string first = provider_unreachable_page(kOsmium, address, "Could not connect: <refused>", true);
  EXPECT_NE(first.find("无法连接到 down.example:8443"), std::string::npos);
  EXPECT_NE(first.find(kProviderUnreachableAdvice), std::string::npos);
  EXPECT_NE(first.find("href=\"" + provider_start_address(kOsmium) + "\">返回节点列表</a>"), std::string::npos);
  EXPECT_NE(first.find(">重试</a>"), std::string::npos);
  EXPECT_EQ(first.find("<script>"), std::string::npos);
  EXPECT_EQ(first.find("<refused>"), std::string::npos);
  EXPECT_NE(first.find("&lt;script&gt;&quot;x&quot;"), std::string::npos);

  const std::string later = provider_unreachable_page(kOsmium, "https://up.example/", "", false);
  EXPECT_EQ(later.find("返回节点列表"), std::string::npos);
  EXPECT_NE(later.find("history.back()"), std::string::npos);
  EXPECT_NE(later.find(">返回上一页</a>"), std::string::npos);
}

TEST(ProviderWindowIds, OnlyTheTwoLowerCaseIdsAreKnown) {
  EXPECT_EQ(parse_provider_window_id("osmium"), kOsmium);
  EXPECT_EQ(parse_provider_window_id("crossdesk"), kCrossDesk);
  for (const char* other : {"", "foo", "Osmium", "CrossDesk", "osmium ", "OSMIUM", "crossdesk\n"}) {
    EXPECT_FALSE(is_provider_window_id(other)) << other;
  }
  EXPECT_EQ(provider_window_title(kOsmium), "澄岚远程 · Osmium");
  EXPECT_EQ(provider_window_title(kCrossDesk), "澄岚远程 · CrossDesk");
  EXPECT_EQ(provider_start_address(kCrossDesk), "chenglan://assets/providers/nodes/index.html#crossdesk");
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ProviderProfileDir, FollowsTheDataBaseAndFailsWithoutOne) {
  {
    ScopedEnv local("LOCALAPPDATA", "/tmp/base");
    EXPECT_EQ(provider_profile_dir(kOsmium).value(), "/tmp/base/ChenglanRemote/ProviderProfiles/osmium");
  }
  ScopedEnv local("LOCALAPPDATA", nullptr);
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/tmp/xdg");
    EXPECT_EQ(provider_profile_dir(kCrossDesk).value(), "/tmp/xdg/ChenglanRemote/ProviderProfiles/crossdesk");
  }
  ScopedEnv xdg("XDG_DATA_HOME", "relative");
  {
    ScopedEnv home("HOME", "/tmp/home");
    EXPECT_EQ(provider_profile_dir(kOsmium).value(), "/tmp/home/.local/share/ChenglanRemote/ProviderProfiles/osmium");
  }
  ScopedEnv home("HOME", nullptr);
  const Result<std::filesystem::path> none = provider_profile_dir(kOsmium);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text, kNoUserDataFolder);
}

}  // namespace
}  // namespace jx::provider_window_policy_test
