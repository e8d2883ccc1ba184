// Node selection and dialling against test signal nodes on 127.0.0.1.

#include "signal/dial.h"

#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "signal/local_address.h"
#include "signal_test_util.h"
#include "support/eventually.h"

namespace jx::dial_test {
namespace {

using testing::SignalNodeProcess;
using testing::starts_with;

// Numbers start at 0, so numbered("m", 5) gives m0:21116 up to m4:21116, and the capped list below
// can name m0:21116 as the first manifest node.
std::vector<std::string> numbered(const std::string& prefix, size_t count) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i) + ":21116");
  return out;
}

TEST(EffectiveSignalNodes, WidensByAValidManifestOnly) {
  NodeDirectory directory;
  const std::vector<std::string> five = numbered("m", 5);
  struct Case {
    const char* name;
    SignalSelection selection;
    std::optional<DirectoryManifestNodes> manifest;  // none: no directory at all
    // Decides whether a directory pointer is passed at all. A true value with an empty manifest is
    // a different case: the directory exists but has nothing cached.
    bool with_directory;
    int64_t now;
    SignalSelection expected;
  };
  // Valid from 100 inclusive to 200 exclusive: the cases expect widening at 100 and 150, and an
  // untouched selection at 99, 200 and 201.
  const DirectoryManifestNodes valid{100, 200, five, {"relay:21117"}};
  // The user's own address comes first and the manifest nodes follow in manifest order. A single
  // address widened this way also turns its flag to true, while a pair that was ordered keeps
  // false.
  std::vector<std::string> six = {"a:21116"};
  six.insert(six.end(), five.begin(), five.end());
  std::vector<std::string> seven = {"a:21116", "b:21116"};
  seven.insert(seven.end(), five.begin(), five.end());
  // Fifteen own addresses leave room for one manifest node under the limit of sixteen, so only m0
  // is added and m1 to m4 are dropped.
  std::vector<std::string> fifteen = numbered("s", 15);
  std::vector<std::string> capped = fifteen;
  capped.push_back("m0:21116");
  const Case cases[] = {
      {"one_plus_five", {{"a:21116"}, false}, valid, true, 150, {six, true}},
      {"no_directory", {{"a:21116"}, false}, std::nullopt, false, 150, {{"a:21116"}, false}},
      {"no_manifest", {{"a:21116"}, false}, std::nullopt, true, 150, {{"a:21116"}, false}},
      {"expired", {{"a:21116"}, false}, valid, true, 201, {{"a:21116"}, false}},
      {"expires_this_second", {{"a:21116"}, false}, valid, true, 200, {{"a:21116"}, false}},
      {"issued_this_second", {{"a:21116"}, false}, valid, true, 100, {six, true}},
      {"not_yet_issued", {{"a:21116"}, false}, valid, true, 99, {{"a:21116"}, false}},
      {"ordered_pair_stays_ordered", {{"a:21116", "b:21116"}, false}, valid, true, 150, {seven, false}},
      {"already_listed", {{"m2:21116"}, false}, DirectoryManifestNodes{100, 200, {"m2:21116"}, {}}, true, 150,
       {{"m2:21116"}, false}},
      {"at_most_sixteen", {fifteen, true}, valid, true, 150, {capped, true}},
  };
  for (const Case& c : cases) {
    // The directory is shared by all cases, so its cache is overwritten each time, also with an
    // empty value, or a manifest from an earlier case would leak into the next.
    directory.set_cached_manifest(c.manifest);
    const SignalSelection got = effective_signal_nodes(c.selection, c.with_directory ? &directory : nullptr, c.now);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// The node index of an "accept K #C t=..." line.
size_t node_of(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  // A line without a readable number yields 0, which looks the same as node 0, so pass only lines
  // already matched by their prefix. The first word is skipped unread, which lets "held K" lines
  // work too.
  size_t node = 0;
  in >> word >> node;
  return node;
}

// Runs the walk on its own thread so a test can steer the nodes meanwhile. The future comes from
// std::async, so destroying it blocks until the walk ends; a test that returns early still waits
// here. The default stop flag is created anew for each call, so walks share one only when it is
// passed in.
std::future<Result<SignalConnection>> start_dial(SignalSelection selection, NodeDialOptions options = {},
                                                 StopFlag cancel = make_stop_flag()) {
  return std::async(std::launch::async, [selection = std::move(selection), options = std::move(options), cancel] {
    return connect_first_signal_node(selection, test::hello_of("123456789"), std::make_shared<NullRepaintHandle>(),
                                     cancel, options);
  });
}

TEST(ConnectFirstSignalNode, DialsSevenParallelAddressesInGroupsOfThreeThreeAndOne) {
  auto nodes = test::start_nodes(7);
  SignalSelection selection{{}, true};
  for (size_t k = 0; k < 7; ++k) {
    selection.addresses.push_back(nodes->address(k));
    // The hold must be confirmed before dialling starts, otherwise a node could answer its first
    // Hello at once and the group would end early.
    ASSERT_TRUE(nodes->command_and_wait("hello " + std::to_string(k) + " hold", starts_with("ok")));
  }
  auto pending = start_dial(selection);
  // A group ends only once its registrations are answered, so while the nodes hold every Hello
  // exactly the nodes of one group have been dialled.
  const std::vector<std::set<size_t>> groups = {{0, 1, 2}, {3, 4, 5}, {6}};
  // Running total over the groups: 3, then 6, then 7.
  size_t dialled = 0;
  for (const std::set<size_t>& group : groups) {
    dialled += group.size();
    // The count restarts at zero for each group but is compared with the running total, so it has
    // to go over the accept lines of earlier groups as well.
    ASSERT_TRUE(nodes->wait_event([&, seen = size_t{0}](std::string_view line) mutable {
      return line.starts_with("accept ") && ++seen == dialled;
    }));
    // A set compares which nodes were reached, not how often. A node of a later group dialled too
    // early shows up here; a repeated dial shows only in the final count of seven.
    std::set<size_t> accepted;
    for (const std::string& line : nodes->events(starts_with("accept "))) accepted.insert(node_of(line));
    std::set<size_t> expected;
    for (size_t g = 0; g < dialled; ++g) expected.insert(g);
    ASSERT_EQ(accepted, expected) << "after " << dialled << " dials";
    for (size_t k : group) {
      // The standing answer changes before the held Hello is released. An accept line does not
      // prove that the Hello has arrived, so one that comes after the release must meet a refusal,
      // not another hold.
      nodes->command("hello " + std::to_string(k) + " refuse");
      nodes->command("release " + std::to_string(k) + " refuse");
    }
  }
  auto result = pending.get();
  ASSERT_FALSE(result.ok());
  // Each node refused, and the reported error is that of the last group, which holds node 6 alone.
  EXPECT_EQ(result.error().text, nodes->address(6) + "：服务器拒绝注册");
  EXPECT_EQ(nodes->events(starts_with("accept ")).size(), 7u);
}

TEST(ConnectFirstSignalNode, ARefusingNodeLeavesTheRestOfItsGroup) {
  auto nodes = test::start_nodes(2);
  ASSERT_TRUE(nodes->command_and_wait("hello 0 hold", starts_with("ok")));
  ASSERT_TRUE(nodes->command_and_wait("hello 1 hold", starts_with("ok")));
  auto pending = start_dial(SignalSelection{{nodes->address(0), nodes->address(1)}, true});
  // Whichever node the dial registers on first refuses; the other one of the group accepts.
  auto first = nodes->wait_event(starts_with("held "));
  ASSERT_TRUE(first.has_value());
  const size_t refusing = node_of(*first);
  // With two nodes the indices are 0 and 1, so this is the other one.
  const size_t accepting = 1 - refusing;
  nodes->command("release " + std::to_string(refusing) + " refuse 节点已满");
  // Waiting for the second Hello shows that the refusal did not end the group, and makes sure
  // there is something to release.
  ASSERT_TRUE(nodes->wait_event(starts_with("held " + std::to_string(accepting) + " ")));
  nodes->command("release " + std::to_string(accepting) + " accept");
  auto result = pending.get();
  ASSERT_TRUE(result.ok()) << result.error().text;
  EXPECT_EQ(result->node_address, nodes->address(accepting));
  // A successful result carries a running link, which the test has to stop itself.
  stop_node_link(*result);
}

TEST(ConnectFirstSignalNode, RefusesTheNodeItIsAlreadyLinkedToUnderAnyName) {
  auto nodes = test::start_nodes(1);
  const uint16_t port = nodes->port(0);
  const std::string by_name = "localhost:" + std::to_string(port);
  const SocketAddress live = *SocketAddress::from_ip("127.0.0.1", port);
  // Any different port will do. Port 1 is special because one less would be 0, which is no port to
  // connect to.
  const SocketAddress other = *SocketAddress::from_ip("127.0.0.1", static_cast<uint16_t>(port == 1 ? 2 : port - 1));
  struct Case {
    const char* name;
    NodeDialOptions options;
    bool registers;
  };
  // The linked address is given once as the single address to skip and once as the second entry of
  // a list, so checking only the first entry would fail. The third case skips a different port and
  // must still register.
  const Case cases[] = {
      {"standby_skip", NodeDialOptions{live, {}, std::nullopt, false, &machine_clock()}, false},
      {"search_linked", NodeDialOptions{std::nullopt, {other, live}, std::nullopt, false, &machine_clock()}, false},
      {"skip_other_node", NodeDialOptions{other, {}, std::nullopt, false, &machine_clock()}, true},
  };
  for (const Case& c : cases) {
    auto result = start_dial(SignalSelection{{by_name}, false}, c.options).get();
    if (c.registers) {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().text;
      // The result keeps the address as it was selected, not the IP it resolved to.
      EXPECT_EQ(result->node_address, by_name);
      stop_node_link(*result);
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error().text, by_name + "：同一信令地址已上线") << c.name;
    }
  }
}

TEST(ConnectFirstSignalNode, ReportsTheLastFailure) {
  // A port that nothing listens on: a free port taken and let go again.
  uint16_t closed_port = 0;
  {
    // Port 0 lets the system pick a free port. The listener closes at the end of this block,
    // before any dial is made.
    auto listener = TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0));
    ASSERT_TRUE(listener.ok());
    closed_port = listener->local_address().port();
  }
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port);
  auto cancelled = make_stop_flag();
  cancelled->store(true);
  // With two failing addresses the error names the second, whether it failed to resolve or to
  // connect. The flag of the cancelled case is set before the walk starts, and its error replaces
  // the connection failure the closed port would give.
  struct Case {
    const char* name;
    SignalSelection selection;
    StopFlag cancel;
    std::string error;
  };
  // Names under .invalid fail in the resolver itself here: no name server is reachable.
  const Case cases[] = {
      {"none_resolves", {{"nonexistent.invalid:21116", "unknown-node.invalid:21116"}, false}, make_stop_flag(),
       "无法连接节点 unknown-node.invalid:21116"},
      {"refused_last", {{"nonexistent.invalid:21116", closed}, false}, make_stop_flag(), "无法连接节点 " + closed},
      {"empty_selection", {{}, true}, make_stop_flag(), "请先选择一个澄岚信令节点"},
      {"cancelled", {{closed}, false}, cancelled, "已取消"},
  };
  for (const Case& c : cases) {
    auto result = start_dial(c.selection, {}, c.cancel).get();
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().text, c.error) << c.name;
  }
}

TEST(ConnectFirstSignalNode, StartsNoMoreThanSixteenDialsOnOneSharedCount) {
  NodeDialOptions shared;  // every walk below counts its dials on the same count
  // Held separately so the live count can still be read after every walk has returned.
  const std::shared_ptr<NodeDialThreads> threads = shared.dial_threads;
  // A listener whose accept queue is full: further connects wait for their time-out.
  auto listener = TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0), 0);
  ASSERT_TRUE(listener.ok());
  const SocketAddress full = listener->local_address();
  // This connection is never accepted and must stay open to the end of the test, since it is what
  // keeps the queue full.
  auto filler = connect_tcp(full, 2000);
  ASSERT_TRUE(filler.ok());
  const SignalSelection stuck{{"127.0.0.1:" + std::to_string(full.port())}, false};

  auto cancel = make_stop_flag();
  std::vector<std::future<Result<SignalConnection>>> waiting;
  // One caller is left to run out of time: its address did not connect before the deadline.
  auto timed_out = start_dial(stuck, shared);
  // Starts at 1 because the walk above already holds one of the places.
  for (size_t i = 1; i < kMaxNodeDialThreads; ++i) waiting.push_back(start_dial(stuck, shared, cancel));
  // The limit must be reached before the next walk on this count starts, or that walk would take a
  // free place instead of being refused.
  ASSERT_TRUE(testing::eventually([&] { return threads->live() == kMaxNodeDialThreads; }));

  // A walk on a count of its own still dials.
  auto alone = start_dial(stuck, {}, cancel);
  // Returns before anything is cancelled: the refusal comes from the full count, not from a stop
  // flag.
  auto refused = start_dial(stuck, shared).get();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "正在解析其他节点");

  cancel->store(true);
  for (auto& w : waiting) {
    auto result = w.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, "已取消");
  }
  // Ending as cancelled, not as refused, shows that this walk was not held back by the full shared
  // count.
  EXPECT_EQ(alone.get().error().text, "已取消");
  auto late = timed_out.get();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text, "无法连接节点 " + stuck.addresses[0]);
  // The dial threads outlive their callers and end with their connect time-out.
  EXPECT_TRUE(testing::eventually([&] { return threads->live() == 0; }));
}

TEST(LocalIpv4Address, AcceptsOnlyAnAddressThatStandsForThisMachine) {
  struct Case {
    const char* ip;
    bool usable;
  };
  const Case cases[] = {{"192.168.1.20", true}, {"100.64.0.1", true},  {"0.0.0.0", false},
                        {"127.0.0.1", false},   {"127.9.9.9", false},  {"::1", false}};
  for (const Case& c : cases) EXPECT_EQ(usable_local_ipv4(*SocketAddress::from_ip(c.ip, 80)), c.usable) << c.ip;
  // Connected towards loopback the source is loopback too: not usable, so nothing.
  EXPECT_EQ(local_ipv4_address_via({"127.0.0.1", "127.0.0.2"}), std::nullopt);
  // Inside the tests' loopback-only namespace no public route exists.
  EXPECT_EQ(local_ipv4_address(), std::nullopt);
}

}  // namespace
}  // namespace jx::dial_test
