// The program's owned process groups: ending them kills every process of each listed group, the
// children its leader started included, and leaves a group taken off the list alone.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/owned_groups.h"
#include "platform/process_launcher.h"
#include "support/eventually.h"
#include "support/process_state.h"
#include "support/test_env.h"

namespace jx::owned_groups_test {
namespace {

// A running group: its leader (a shell) and the child the leader started.
struct RunningGroup {
  testing::TempDir folder;
  std::unique_ptr<LaunchedProcess> leader;
  pid_t child = 0;

  pid_t id() const { return static_cast<pid_t>(leader->process_id()); }
  bool ended() {
    return leader->has_exited() && testing::process_ended(child);
  }
  bool running() { return !leader->has_exited() && !testing::process_ended(child); }
};

// Starts a group (the launcher makes every program the leader of a group of its own) and waits
// until its child runs.
std::unique_ptr<RunningGroup> start_group() {
  auto group = std::make_unique<RunningGroup>();
  auto started = launch_process({"/bin/sh", {"-c", testing::kGroupWithChildScript}, group->folder.path().string()});
  if (!started.ok()) {
    ADD_FAILURE() << started.error().text;
    return nullptr;
  }
  group->leader = std::move(started).value();
  if (!testing::eventually([&] { return (group->child = testing::written_group_ids(group->folder.path()).child) > 0; })) {
    ADD_FAILURE() << "the group's child did not start";
    return nullptr;
  }
  return group;
}

TEST(OwnedGroups, EndingKillsEveryListedGroupWholeAndNothingUnlisted) {
  std::unique_ptr<RunningGroup> listed = start_group();
  std::unique_ptr<RunningGroup> unlisted = start_group();
  ASSERT_TRUE(listed && unlisted);
  ASSERT_TRUE(list_owned_group(listed->id()));
  ASSERT_TRUE(list_owned_group(unlisted->id()));
  unlist_owned_group(unlisted->id());

  end_owned_groups();
  EXPECT_TRUE(testing::eventually([&] { return listed->ended(); })) << "the listed group outlived the end";
  EXPECT_TRUE(unlisted->running()) << "a group taken off the list was killed";

  unlist_owned_group(listed->id());
  unlisted->leader->kill();
  EXPECT_TRUE(testing::eventually([&] { return unlisted->ended(); }));
}

TEST(OwnedGroups, AFullListRefusesAndAFreedSlotTakesTheNextGroup) {
  // Ids of no process: listing only records them.
  std::vector<pid_t> ids;
  for (size_t i = 0; i < kOwnedGroupSlots; ++i) ids.push_back(static_cast<pid_t>(0x3FFFFF00 + i));
  for (const pid_t id : ids) ASSERT_TRUE(list_owned_group(id));
  EXPECT_FALSE(list_owned_group(0x3FFFFFF0));
  EXPECT_FALSE(list_owned_group(0)) << "zero marks a free slot";
  EXPECT_FALSE(list_owned_group(-1)) << "the kill would name process 1 instead of a group";

  // A freed slot takes a real group, which the end then kills.
  unlist_owned_group(ids.back());
  ids.pop_back();
  std::unique_ptr<RunningGroup> group = start_group();
  ASSERT_TRUE(group);
  ASSERT_TRUE(list_owned_group(group->id()));
  end_owned_groups();
  EXPECT_TRUE(testing::eventually([&] { return group->ended(); }));

  unlist_owned_group(group->id());
  for (const pid_t id : ids) unlist_owned_group(id);
  EXPECT_TRUE(list_owned_group(0x3FFFFFF0)) << "unlisting freed every slot";
  unlist_owned_group(0x3FFFFFF0);
}

}  // namespace
}  // namespace jx::owned_groups_test
