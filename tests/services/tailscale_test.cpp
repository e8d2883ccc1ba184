// The Tailscale client through a scripted command-line program: finding it, reading its state,
// the login run and the address cache.
#include "services/tailscale.h"

#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include "base/thread.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/scripted_tailscale.h"
#include "support/test_env.h"

namespace jx::tailscale_test {
namespace {

namespace fs = std::filesystem;

IpAddress ip(std::string_view text) { return parse_ip_address(text).value(); }

using testing::read_text;
using testing::ScriptedTailscale;
constexpr std::string_view kNeedsLogin = testing::kTailscaleNeedsLogin;
constexpr std::string_view kRunning = testing::kTailscaleRunning;

TEST(TailscaleFind, CandidatesInOrderWithoutRelativeOrCurrentFolders) {
  TailscaleCandidates c;
  c.install_dirs = {"/usr/bin", "/usr/local/bin"};
  c.path_entries = {"bin", "/opt/a", "", ".", "/work/here", "/work/here/", "/work/./here", "/opt/b/"};
  c.current_dir = "/work/here";
  std::vector<std::string> got;
  while (auto next = next_tailscale_candidate(c)) got.push_back(next->string());
  EXPECT_EQ(got, (std::vector<std::string>{"/usr/bin/tailscale", "/usr/local/bin/tailscale", "/opt/a/tailscale",
                                           "/opt/b/tailscale"}));
  c = TailscaleCandidates{{}, {"/work/here"}, std::nullopt};  // unknown current folder: nothing skipped
  EXPECT_EQ(next_tailscale_candidate(c), fs::path("/work/here/tailscale"));
}

TEST(TailscaleFind, InstallFolderBeatsPathAndTheCurrentFolderIsNeverUsed) {
  ScriptedTailscale on_path;
  ScriptedTailscale installed;
  OutsidePrograms programs = on_path.programs;
  programs.install_dirs = {installed.dir()};
  EXPECT_EQ(find_tailscale_exe(programs).value(), installed.dir() / "tailscale");

  programs.install_dirs = {};
  const fs::path old = fs::current_path();
  fs::current_path(on_path.dir());
  Result<fs::path> in_current = find_tailscale_exe(programs);
  programs.search_path = ".:" + on_path.dir().string();
  Result<fs::path> dot = find_tailscale_exe(programs);
  fs::current_path(old);
  ASSERT_FALSE(in_current.ok());
  EXPECT_EQ(in_current.error().text, kTailscaleNotFound);
  EXPECT_FALSE(dot.ok());
  programs.search_path = "/nonexistent:" + on_path.dir().string();
  EXPECT_EQ(find_tailscale_exe(programs).value(), on_path.dir() / "tailscale");
}

TEST(TailscaleStatusParse, LoginAddressOnlyFromTheLoginSite) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://login.tailscale.com/a/1a2b", "https://login.tailscale.com/a/1a2b"},
      {"https://login.tailscale.com/", "https://login.tailscale.com/"},
      {"https://login.tailscale.com.evil/a/1", std::nullopt},
      {"https://login.tailscale.com", std::nullopt},
      {"http://login.tailscale.com/a/1a2b", std::nullopt},
      {"https://LOGIN.tailscale.com/a/1", std::nullopt},
      {"https://evil.example/https://login.tailscale.com/", std::nullopt},
  };
  for (const auto& [url, want] : cases) {
    Result<TailscaleStatus> s = parse_tailscale_status(R"({"BackendState":"NeedsLogin","AuthURL":")" + url + R"("})");
    ASSERT_TRUE(s.ok()) << url;
    EXPECT_EQ(s->auth_url, want) << url;
  }
  // Another state with a login address keeps it, but no addresses or peers.
  Result<TailscaleStatus> s = parse_tailscale_status(kNeedsLogin);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->backend_state, "NeedsLogin");
  EXPECT_TRUE(s->addresses.empty());
  EXPECT_EQ(parse_tailscale_status(R"({"BackendState":"Starting","AuthURL":7,"Self":{"TailscaleIPs":["100.64.0.1"]}})")->auth_url,
            std::nullopt);
}

TEST(TailscaleStatusParse, RunningStateGivesOverlayAddressesAndSortedOnlinePeers) {
  Result<TailscaleStatus> s = parse_tailscale_status(kRunning);
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_EQ(s->addresses, (std::vector<IpAddress>{ip("100.101.102.103"), ip("fd7a:115c:a1e0::1")}));
  EXPECT_EQ(s->peers, (std::vector<TailscalePeer>{{"laptop.tail5.ts.net", ip("fd7a:115c:a1e0::9")},
                                                  {"office-pc", ip("100.64.0.7")}}));
  // Names: host name, else DNS name without trailing dots, else the fallback; equal names by
  // address, IPv4 first, then numerically.
  Result<TailscaleStatus> named = parse_tailscale_status(R"({"BackendState":"Running","Peer":{
    "a":{"HostName":"b","Online":true,"TailscaleIPs":["fd7a:115c:a1e0::2"]},
    "b":{"HostName":"b","Online":true,"TailscaleIPs":["100.64.0.20"]},
    "c":{"HostName":"b","Online":true,"TailscaleIPs":["100.64.0.3"]},
    "d":{"Online":true,"TailscaleIPs":["8.8.8.8","100.64.0.4"]},
    "e":{"DNSName":"x..","Online":true,"TailscaleIPs":["100.64.0.5"]},
    "f":{"HostName":"z","Online":"true","TailscaleIPs":["100.64.0.6"]},
    "g":{"HostName":"..","DNSName":"y.","Online":true,"TailscaleIPs":["100.64.0.7"]},
    "h":{"HostName":".","DNSName":".","Online":true,"TailscaleIPs":["100.64.0.8"]}}})");
  ASSERT_TRUE(named.ok());
  // A name of dots only is no name.
  EXPECT_EQ(named->peers, (std::vector<TailscalePeer>{{"Tailscale 设备", ip("100.64.0.4")},
                                                      {"Tailscale 设备", ip("100.64.0.8")},
                                                      {"b", ip("100.64.0.3")},
                                                      {"b", ip("100.64.0.20")},
                                                      {"b", ip("fd7a:115c:a1e0::2")},
                                                      {"x", ip("100.64.0.5")},
                                                      {"y", ip("100.64.0.7")}}));
  for (std::string_view bad : {"not json", "[]", "{}", R"({"BackendState":1})", ""}) {
    Result<TailscaleStatus> r = parse_tailscale_status(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().text, kTailscaleStatusUnreadable);
  }
}

TEST(TailscaleStatusParse, HostileOutputIsCutEscapedOrRefused) {
  // Nesting: within the limit parses, beyond it is refused however it ends.
  const std::string deep_ok = R"({"BackendState":"Running","Other":)" + std::string(kTailscaleStatusMaxDepth - 1, '[') +
                              std::string(kTailscaleStatusMaxDepth - 1, ']') + "}";
  EXPECT_TRUE(parse_tailscale_status(deep_ok).ok());
  for (const std::string& deep : {std::string(kTailscaleStatusMaxDepth + 1, '['),
                                  R"({"BackendState":"Running","Other":)" + std::string(kTailscaleStatusMaxDepth, '[')}) {
    Result<TailscaleStatus> r = parse_tailscale_status(deep);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, kTailscaleStatusUnreadable);
  }
  // Address lists are cut; fields of the wrong shape are left out.
  std::string many = R"({"BackendState":"Running","Self":{"TailscaleIPs":[)";
  for (int i = 1; i <= 40; ++i) many += std::string(i > 1 ? "," : "") + "\"100.64.1." + std::to_string(i) + "\"";
  many += R"(]},"Peer":{"a":{"HostName":{"x":1},"Online":true,"TailscaleIPs":[["100.64.0.9"],"100.64.0.8"]}}})";
  Result<TailscaleStatus> cut = parse_tailscale_status(many);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->addresses.size(), kTailscaleAddressesPerDevice);
  EXPECT_EQ(cut->peers, (std::vector<TailscalePeer>{{"Tailscale 设备", ip("100.64.0.8")}}));
  // Names and the state are escaped and short; a login address with a control character or a
  // space is not kept.
  Result<TailscaleStatus> named = parse_tailscale_status(
      R"({"BackendState":"Needs\nLogin","AuthURL":"https://login.tailscale.com/a/1\n2","Peer":{}})");
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->backend_state, "Needs\\u000aLogin");
  EXPECT_EQ(named->auth_url, std::nullopt);
  EXPECT_EQ(parse_tailscale_status(R"({"BackendState":"x","AuthURL":"https://login.tailscale.com/a b"})")->auth_url,
            std::nullopt);
  Result<TailscaleStatus> forged = parse_tailscale_status(
      R"({"BackendState":"Running","Peer":{"a":{"HostName":"pc\n伪造 · 100.64.0.66","Online":true,"TailscaleIPs":["100.64.0.2"]},)"
      R"("b":{"HostName":")" + std::string(1000, 'h') + R"(","Online":true,"TailscaleIPs":["100.64.0.3"]}}})");
  ASSERT_TRUE(forged.ok());
  ASSERT_EQ(forged->peers.size(), 2u);
  EXPECT_EQ(forged->peers[0].name, std::string(kTailscaleTextChars - 1, 'h') + "…");
  EXPECT_EQ(forged->peers[1].name, "pc\\u000a伪造 · 100.64.0.66");
}

TEST(TailscaleStatusParse, DuplicateKeysKeepTheLastValue) {
  struct Case {
    std::string json;
    std::vector<TailscalePeer> peers;
    std::vector<IpAddress> addresses;
  };
  const Case cases[] = {
      // A peer's key given twice: the second object replaces the first, even when it is no peer.
      {R"({"BackendState":"Running","Peer":{"a":{"HostName":"x","Online":true,"TailscaleIPs":["100.64.0.1"]},
          "a":{"HostName":"y","Online":true,"TailscaleIPs":["100.64.0.2"]}}})",
       {{"y", ip("100.64.0.2")}}, {}},
      {R"({"BackendState":"Running","Peer":{"a":{"HostName":"x","Online":true,"TailscaleIPs":["100.64.0.1"]},"a":5}})",
       {}, {}},
      // Fields inside a peer, and the lists themselves.
      {R"({"BackendState":"Running","Peer":{"a":{"HostName":"x","Online":true,"Online":false,"TailscaleIPs":["100.64.0.1"]}}})",
       {}, {}},
      {R"({"BackendState":"Running","Peer":{"a":{"HostName":"x","HostName":7,"Online":true,"TailscaleIPs":["100.64.0.1"],
          "TailscaleIPs":["100.64.0.3"]}}})",
       {{"Tailscale 设备", ip("100.64.0.3")}}, {}},
      // The whole peer table and this machine's record given twice.
      {R"({"BackendState":"Running","Peer":{"a":{"HostName":"x","Online":true,"TailscaleIPs":["100.64.0.1"]}},"Peer":{},
          "Self":{"TailscaleIPs":["100.64.0.8"]},"Self":{"TailscaleIPs":["100.64.0.9"]}})",
       {}, {ip("100.64.0.9")}},
      {R"({"BackendState":"Running","Self":{"TailscaleIPs":["100.64.0.8"]},"Self":[1]})", {}, {}},
  };
  for (const Case& c : cases) {
    Result<TailscaleStatus> s = parse_tailscale_status(c.json);
    ASSERT_TRUE(s.ok()) << c.json;
    EXPECT_EQ(s->peers, c.peers) << c.json;
    EXPECT_EQ(s->addresses, c.addresses) << c.json;
  }
  // A state given last as something other than a text leaves none.
  EXPECT_FALSE(parse_tailscale_status(R"({"BackendState":"Running","BackendState":{"a":1}})").ok());
  EXPECT_EQ(parse_tailscale_status(R"({"BackendState":{"a":1},"BackendState":"Stopped"})")->backend_state, "Stopped");
}

// A tailnet's worth of peers right up to the size limit is read in one pass: each peer costs the
// same whatever came before it. A reading whose cost grows with the peers already read takes
// minutes here, beyond the test's time-out.
TEST(TailscaleStatusParse, AStatusAtTheSizeLimitWithAQuarterMillionPeersIsRead) {
  std::string json = R"({"BackendState":"Running","Self":{"TailscaleIPs":["100.64.0.1"]},"Peer":{)";
  json.reserve(kTailscaleStatusMaxBytes);
  size_t peers = 0;
  for (;; ++peers) {
    const std::string entry = std::string(peers ? "," : "") + "\"nodekey:" + std::to_string(peers) +
                              R"(":{"HostName":"h)" + std::to_string(peers % 1000) + R"(","Online":true,"TailscaleIPs":["100.)" +
                              std::to_string(64 + (peers >> 16) % 64) + "." + std::to_string((peers >> 8) & 255) + "." +
                              std::to_string(peers & 255) + R"("]})";
    if (json.size() + entry.size() + 2 > kTailscaleStatusMaxBytes) break;
    json += entry;
  }
  json += "}}";
  ASSERT_GE(peers, 150'000u);
  Result<TailscaleStatus> s = parse_tailscale_status(json);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->peers.size(), peers);
  EXPECT_TRUE(std::is_sorted(s->peers.begin(), s->peers.end(),
                             [](const TailscalePeer& a, const TailscalePeer& b) { return a.name < b.name; }));
}

TEST(TailscaleStatusRead, StoppedHungAndMissingClients) {
  ScriptedTailscale cli;
  cli.state(kRunning);
  ASSERT_EQ(read_tailscale_status(cli.programs)->peers.size(), 2u);
  cli.touch("stopped");
  EXPECT_EQ(read_tailscale_status(cli.programs).error().text, kTailscaleStatusUnreadable);
  // A hung client is killed at the limit and the reading fails instead of blocking.
  cli.touch("hang");
  cli.programs.tailscale_status_timeout_ms = 200;
  EXPECT_EQ(read_tailscale_status(cli.programs).error().text, kTailscaleStatusUnreadable);
  OutsidePrograms none;
  none.install_dirs = {};
  none.search_path = "";
  EXPECT_EQ(read_tailscale_status(none).error().text, kTailscaleNotFound);
}

struct LoginRun {
  std::vector<TailscaleLoginEvent> events;
  Receiver<TailscaleLoginEvent> receiver;
  // Raised before the join, so that a run a failed check left going ends instead of holding the
  // test until its deadline.
  StopFlag stop = make_stop_flag();
  JoinHandle thread;

  LoginRun(const OutsidePrograms& programs, bool login, TailscaleLoginTiming timing) {
    auto [sender, rx] = make_channel<TailscaleLoginEvent>();
    receiver = std::move(rx);
    if (!timing.stop) timing.stop = stop;
    thread = spawn_thread("test-login", [programs, login, sender = std::move(sender), timing]() mutable {
      tailscale_login_thread(programs, login, std::move(sender), std::make_shared<NullRepaintHandle>(), timing);
    }).value();
  }
  ~LoginRun() { stop->store(true); }
  LoginRun(const LoginRun&) = delete;
  LoginRun& operator=(const LoginRun&) = delete;
  // Collects events until the end arrives; returns it.
  TailscaleLoginEnded ended() {
    for (;;) {
      Received<TailscaleLoginEvent> got = receiver.recv_for(std::chrono::milliseconds(testing::kGenerousWaitMs));
      if (!got.ok()) return TailscaleLoginEnded{Error("no end"), false};
      events.push_back(*got.value);
      if (auto* end = std::get_if<TailscaleLoginEnded>(&events.back())) return *end;
    }
  }
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (auto* u = std::get_if<TailscaleAuthUrl>(&e)) out.push_back(u->url);
    }
    return out;
  }
};

TEST(TailscaleLogin, SendsTheLoginAddressOnceAndEndsWhenRunning) {
  ScriptedTailscale cli;
  cli.state(kNeedsLogin);
  LoginRun run(cli.programs, true, TailscaleLoginTiming{20, kTailscaleLoginDeadlineMs, &machine_clock()});
  Received<TailscaleLoginEvent> first = run.receiver.recv_for(std::chrono::milliseconds(testing::kGenerousWaitMs));
  ASSERT_TRUE(first.ok());
  run.events.push_back(*first.value);
  // Several more readings of the same address send nothing new. "up" has written its
  // arguments and process id by then (on a loaded machine its shell can start late).
  ASSERT_TRUE(testing::eventually([&] {
    return read_text(cli.dir() / "runs.log").size() >= 5 * 7 && !read_text(cli.dir() / "up.pid").empty();
  }));
  cli.state(kRunning);
  TailscaleLoginEnded end = run.ended();
  ASSERT_TRUE(end.outcome.ok()) << end.outcome.error().text;
  EXPECT_TRUE(end.login);
  EXPECT_EQ(end.outcome->peers.size(), 2u);
  EXPECT_EQ(run.urls(), std::vector<std::string>{"https://login.tailscale.com/a/1a2b"});
  EXPECT_EQ(read_text(cli.dir() / "argv.log"), "up --timeout=3m\n");
  // The "up" process was ended before the report.
  const pid_t up = std::stoi(read_text(cli.dir() / "up.pid"));
  EXPECT_NE(kill(up, 0), 0);
}

TEST(TailscaleLogin, EndsOfTheRunGiveTheirTexts) {
  {  // a plain refresh never starts "up"
    ScriptedTailscale cli;
    cli.state(kNeedsLogin);
    LoginRun run(cli.programs, false, {20, kTailscaleLoginDeadlineMs, &machine_clock()});
    TailscaleLoginEnded end = run.ended();
    ASSERT_TRUE(end.outcome.ok());
    EXPECT_EQ(end.outcome->backend_state, "NeedsLogin");
    EXPECT_FALSE(fs::exists(cli.dir() / "argv.log"));
  }
  {  // "up" failing ends the run; ending with 0 does not
    ScriptedTailscale cli;
    cli.state(kNeedsLogin);
    cli.touch("up-exit", "0");
    LoginRun run(cli.programs, true, {20, kTailscaleLoginDeadlineMs, &machine_clock()});
    ASSERT_TRUE(testing::eventually([&] { return read_text(cli.dir() / "runs.log").size() >= 5 * 10; }));
    for (Received<TailscaleLoginEvent> got = run.receiver.try_recv(); got.ok(); got = run.receiver.try_recv()) {
      EXPECT_FALSE(std::holds_alternative<TailscaleLoginEnded>(*got.value));
    }
    ScriptedTailscale failing;
    failing.state(kNeedsLogin);
    failing.touch("up-exit", "3");
    LoginRun failed(failing.programs, true, {20, kTailscaleLoginDeadlineMs, &machine_clock()});
    EXPECT_EQ(failed.ended().outcome.error().text, kTailscaleLoginIncomplete);
    cli.state(kRunning);
    EXPECT_TRUE(run.ended().outcome.ok());
  }
  {  // the service stopping during the run, and the deadline on the run's clock
    ScriptedTailscale cli;
    cli.state(kNeedsLogin);
    LoginRun run(cli.programs, true, {20, kTailscaleLoginDeadlineMs, &machine_clock()});
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(cli.dir() / "up.pid"); }));
    cli.touch("stopped");
    EXPECT_EQ(run.ended().outcome.error().text, kTailscaleStatusUnreadable);

    FakeClock clock;
    ScriptedTailscale slow;
    slow.state(kNeedsLogin);
    LoginRun late(slow.programs, true, {20, kTailscaleLoginDeadlineMs, &clock});
    // The run reads its clock for the deadline after "up" has started and before its second
    // reading of the status: the clock moves on only then, or the deadline would be counted
    // from the moved clock and never come.
    ASSERT_TRUE(testing::eventually([&] {
      return fs::exists(slow.dir() / "up.pid") && read_text(slow.dir() / "runs.log").size() >= 2 * 7;
    }));
    clock.advance_ms(kTailscaleLoginDeadlineMs);
    EXPECT_EQ(late.ended().outcome.error().text, kTailscaleLoginTimedOut);
  }
}

TEST(TailscaleAddresses, OneRefreshPerThirtySecondsWhileAsked) {
  FakeClock clock(1000);
  std::mutex gate;
  std::atomic<int> reads{0};
  auto cache = std::make_shared<TailscaleAddressCache>(
      [&] {
        std::lock_guard hold(gate);
        ++reads;
        return parse_tailscale_status(kRunning);
      },
      [&]() -> Clock& { return clock; });
  std::unique_lock held(gate);  // the first refresh waits until released
  EXPECT_TRUE(cache->cached_tailscale_addresses().empty());
  EXPECT_TRUE(cache->refreshing());
  EXPECT_TRUE(cache->cached_tailscale_addresses().empty());  // never waits, starts no second one
  held.unlock();
  ASSERT_TRUE(testing::eventually([&] { return !cache->refreshing(); }));
  EXPECT_EQ(reads.load(), 1);
  const std::vector<IpAddress> mine = {ip("100.101.102.103"), ip("fd7a:115c:a1e0::1")};
  clock.advance_ms(29'999);
  EXPECT_EQ(cache->cached_tailscale_addresses(), mine);
  EXPECT_FALSE(cache->refreshing());
  clock.advance_ms(1);
  EXPECT_EQ(cache->cached_tailscale_addresses(), mine);
  ASSERT_TRUE(testing::eventually([&] { return reads.load() == 2 && !cache->refreshing(); }));
  // A store restarts the 30 s.
  clock.advance_ms(60'000);
  cache->store_tailscale_addresses({ip("100.64.0.1")});
  EXPECT_EQ(cache->cached_tailscale_addresses(), std::vector<IpAddress>{ip("100.64.0.1")});
  EXPECT_FALSE(cache->refreshing());
}

}  // namespace
}  // namespace jx::tailscale_test
