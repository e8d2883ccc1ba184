/*
 * Clicks the two Moonlight buttons under different wire policies and job states and checks which
 * request the row returns. A forced relay policy or a running job suppresses both requests, while
 * having no profile at all leaves them available.
 */
#include "views/moonlight_session.h"

#include <gtest/gtest.h>

#include "frame_harness.h"
#include "views/widgets.h"

namespace jx::moonlight_session_test {
namespace {

TEST(MoonlightRow, ButtonsFollowThePolicyAndTheRunningJob) {
  struct Case {
    const char* name;
    std::optional<WirePolicyKind> policy;  // none: no profile
    bool job_running;
    bool enabled;
  };
  const Case cases[] = {
      {"no profile", std::nullopt, false, true},
      {"automatic", WirePolicyKind::kAutomatic, false, true},
      {"forced relay", WirePolicyKind::kForcedRelay, false, false},
      {"a job runs", WirePolicyKind::kAutomatic, true, false},
  };
  for (const Case& c : cases) {
    for (const auto& [button, expected] : {std::pair{"Moonlight 配对", MoonlightRowRequest::kPair},
                                           std::pair{"启动 Moonlight 串流", MoonlightRowRequest::kStream}}) {
      testing::FrameHarness harness;
      ViewState vs;
      std::vector<NodeProfile> profiles;
      if (c.policy) {
        profiles.emplace_back();
        profiles.back().policy.kind = *c.policy;
      }
      MoonlightRowRequest clicked = MoonlightRowRequest::kNone;
      auto draw = [&] {
        const MoonlightRowRequest got = moonlight_session_section(vs, profiles, c.job_running);
        // The request is returned only by the frame in which the click lands, and a click takes
        // several frames, so a later kNone must not overwrite it.
        if (got != MoonlightRowRequest::kNone) clicked = got;
      };
      harness.frame(draw);
      // The click must find its button in the disabled cases too, so kNone there means a refused
      // click.
      ASSERT_TRUE(harness.click(button, draw)) << c.name;
      EXPECT_EQ(clicked, c.enabled ? expected : MoonlightRowRequest::kNone) << c.name << " " << button;
    }
  }
}

}  // namespace
}  // namespace jx::moonlight_session_test
