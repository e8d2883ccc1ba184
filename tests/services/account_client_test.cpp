// The account worker against the test gateway with the in-memory token store: the event
// sequences of every request, the login's timing on a fake clock, cancels and the gateway's
// faults.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "account_gateway_fixture.h"
#include "base/files.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace jx::account_client_test {
namespace {

using testing::AccountGateway;
using testing::describe;
using Events = std::vector<std::string>;

constexpr const char* kToken = "tok-A1b2";

// Each test gets a gateway process, a credential store and a data directory of its own. env holds
// a pointer to clock and lambdas that capture this, so a worker thread started with it has to be
// joined before the fixture goes away.
class AccountClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = AccountGateway::start();
    ASSERT_TRUE(started.ok()) << started.error().text;
    gateway = std::move(started).value();
    store = std::make_shared<MemoryCredentialStore>();
    env.store = store;
    env.data_dir = data.root() / "data";
    env.time_limit_ms = 10'000;
    env.clock = &clock;
    // A sleep moves the fake clock forward and returns at once. A login that waits minutes
    // therefore runs without delay, and the clock's difference before and after is the sum of the
    // waits the worker asked for.
    env.sleep_ms = [this](int64_t ms) { clock.advance_ms(ms); };
    env.open_url = [this](const std::string& url) -> Result<void> {
      opened.push_back(url);
      if (!opener_works) return Error(kBrowserFailed);
      return Ok{};
    };
  }

  // Starts a real-time login on its own thread and raises `cancel` once the first token poll
  // reached the gateway.
  std::thread login_then_cancel_at_first_poll(Sender<AccountEvent> tx, const StopFlag& cancel) {
    // The fake sleep returns at once and would leave no wait for a cancel to interrupt, so the
    // login runs on the machine's clock.
    env.clock = &machine_clock();
    env.sleep_ms = nullptr;
    // cancel is captured by value but points to the same flag the caller raises. The lambda is
    // mutable because tx is moved out of it.
    std::thread worker([this, tx = std::move(tx), cancel]() mutable {
      account_request_thread(env, gateway->origin(), AccountRequest::kLogin, std::move(tx), cancel);
    });
    // The gateway prints a request's line before it answers, so the flag can rise while the poll
    // is still under way.
    if (gateway->wait_request("/account/device/token")) cancel->store(true);
    return worker;
  }

  // The store's key holds the origin without a trailing slash. It asks the gateway, so a test that
  // ends the gateway has to take the key first.
  std::string target() const { return "ChenglanRemote/account/" + gateway->origin(); }
  // An empty origin stands for the gateway's own, so a blank input has to be given as spaces to
  // reach the worker.
  Events run(AccountRequest request, std::string origin = "") {
    return describe(testing::run_request_events(env, origin.empty() ? gateway->origin() : origin, request));
  }
  void stored_session() {
    store->put(target(), kToken);
    ASSERT_TRUE(gateway->command(std::string("valid ") + kToken));
  }

  testing::ScopedLocalAppData data;
  std::unique_ptr<AccountGateway> gateway;
  std::shared_ptr<MemoryCredentialStore> store;
  FakeClock clock{1'000'000};
  AccountWorkerEnv env;
  std::vector<std::string> opened;
  bool opener_works = true;
};

const std::string kStartPrompt = "prompt WDJB-MJHT";

TEST_F(AccountClientTest, StoredSessionRequestsGiveTheirEventSequences) {
  struct Case {
    const char* name;
    bool stored;
    std::vector<std::string> commands;
    AccountRequest request;
    Events events;
    bool token_kept;
  };
  const std::string http500 = std::string(kGatewayStatusPrefix) + "500";
  // For a session check the first "in" event tells whether a token was found and a second one,
  // after a failure, whether it is still there. A 401 ends with "in 0" and the token gone; a 500,
  // a redirect or an unreadable body ends with "in 1" and the token kept. A logout drops the token
  // on a confirmed answer or a 401 and keeps it on the other answers listed here. The big rows
  // show the body limit: 1048576 bytes pass, 1048577 do not.
  const Case cases[] = {
      {"check, listed", true, {}, AccountRequest::kCheckSession, {"in 1", "devices 张三 2", "finished"}, true},
      {"refresh, listed", true, {}, AccountRequest::kRefreshDevices, {"in 1", "devices 张三 2", "finished"}, true},
      {"check, nothing stored", false, {}, AccountRequest::kCheckSession, {"in 0", "finished"}, false},
      {"check, 500", true, {"once /account/devices status 500"}, AccountRequest::kCheckSession,
       {"in 1", "in 1", "finished: " + http500}, true},
      {"check, 401", true, {"once /account/devices status 401"}, AccountRequest::kCheckSession,
       {"in 1", "in 0", "finished: 授权已失效，请重新登录"}, false},
      {"check, 302", true, {"once /account/devices redirect"}, AccountRequest::kCheckSession,
       {"in 1", "in 1", "finished: 账号网关不允许重定向"}, true},
      {"check, 1048576 bytes", true, {"once /account/devices big 1048576"}, AccountRequest::kCheckSession,
       {"in 1", "devices 张三 2", "finished"}, true},
      {"check, 1048577 bytes", true, {"once /account/devices big 1048577"}, AccountRequest::kCheckSession,
       {"in 1", "in 1", "finished: 网关响应过大"}, true},
      {"check, duplicate key", true, {"once /account/devices duplicate"}, AccountRequest::kCheckSession,
       {"in 1", "in 1", "finished: 网关返回的数据格式无效"}, true},
      {"check, body cut", true, {"once /account/devices cut"}, AccountRequest::kCheckSession,
       {"in 1", "in 1", "finished: 无法读取网关响应"}, true},
      {"tailnet, listed", true, {}, AccountRequest::kLoadTailscaleDevices, {"tailnet 1 1", "finished"}, true},
      {"tailnet, nothing stored", false, {}, AccountRequest::kLoadTailscaleDevices,
       {"in 0", "finished: 请先登录澄岚账号"}, false},
      {"tailnet, 500", true, {"once /account/tailscale/devices status 500"}, AccountRequest::kLoadTailscaleDevices,
       {"in 1", "finished: " + http500}, true},
      {"logout, revoked", true, {}, AccountRequest::kLogout, {"in 0", "finished"}, false},
      {"logout, nothing stored", false, {}, AccountRequest::kLogout, {"in 0", "finished"}, false},
      {"logout, 401", true, {"once /account/logout status 401"}, AccountRequest::kLogout, {"in 0", "finished"}, false},
      {"logout, 204", true, {"once /account/logout status 204"}, AccountRequest::kLogout,
       {"in 1", "finished: 网关未确认解绑"}, true},
      {"logout, 302", true, {"once /account/logout redirect"}, AccountRequest::kLogout,
       {"in 1", "finished: 网关未确认解绑"}, true},
      {"logout, ok as text", true, {R"(once /account/logout status 200 {"ok":"true"})"}, AccountRequest::kLogout,
       {"in 1", "finished: 网关未确认解绑"}, true},
      {"logout, not JSON", true, {"once /account/logout status 200 ok"}, AccountRequest::kLogout,
       {"in 1", "finished: 网关返回的数据格式无效"}, true},
      {"logout, 500", true, {"once /account/logout status 500"}, AccountRequest::kLogout,
       {"in 1", "finished: " + http500}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)store->remove(target());
    // The cases share one store and one gateway. The entry is removed first, then a stored case
    // puts the token back and declares it valid again, whatever the case before did to it.
    if (c.stored) stored_session();
    for (const std::string& command : c.commands) ASSERT_TRUE(gateway->command(command));
    EXPECT_EQ(run(c.request), c.events);
    EXPECT_EQ(store->get(target()).has_value(), c.token_kept);
  }
  // The token travelled only as the bearer of the stored-session calls.
  for (const std::string& line : gateway->requests("/account/devices")) {
    EXPECT_NE(line.find(std::string("bearer=") + kToken), std::string::npos) << line;
  }
  EXPECT_FALSE(gateway->requests("POST /account/logout bearer=tok-A1b2 body={}").empty());
}

TEST_F(AccountClientTest, StoreFailuresAndABadBlobEndTheRequest) {
  // The failure stays in force until it is cleared with nullopt, so both requests meet it. Neither
  // sends an "in" event, because an unreadable store does not tell whether there is a session.
  store->fail_reads("boom");
  EXPECT_EQ(run(AccountRequest::kCheckSession), (Events{"finished: 读取 Windows 凭据失败：boom"}));
  EXPECT_EQ(run(AccountRequest::kLogout), (Events{"finished: 读取 Windows 凭据失败：boom"}));
  store->fail_reads(std::nullopt);

  // A space makes a token unusable, and so does the length of 2561 below. The worker refuses both
  // after reading them, and the empty request list shows that neither was sent.
  store->put(target(), "tok en");
  EXPECT_EQ(run(AccountRequest::kCheckSession), (Events{"finished: Windows 账号凭据内容无效"}));
  store->put(target(), std::string(2561, 'a'));
  EXPECT_EQ(run(AccountRequest::kCheckSession), (Events{"finished: Windows 账号凭据内容无效"}));
  EXPECT_TRUE(gateway->requests("/account/devices").empty());

  // A new login replaces the bad credential.
  ASSERT_TRUE(gateway->command("approve"));
  EXPECT_EQ(run(AccountRequest::kLogin), (Events{kStartPrompt, "in 1", "devices 张三 2", "finished"}));
  EXPECT_EQ(store->get(target()), kToken);

  store->fail_removes("gone wrong");
  ASSERT_TRUE(gateway->command("once /account/devices status 401"));
  // Unlike the plain 401 case, the second event is "in 1" and not "in 0": the token could not be
  // removed and is still stored, and the removal's error takes the place of the text about the
  // lost authorization.
  EXPECT_EQ(run(AccountRequest::kCheckSession), (Events{"in 1", "in 1", "finished: 删除 Windows 凭据失败：gone wrong"}));
}

TEST_F(AccountClientTest, OriginFaultsComeFirstAndNoAnswerIsUnreachable) {
  EXPECT_EQ(run(AccountRequest::kCheckSession, "   "), (Events{"finished: 请输入完整的账号网关地址"}));
  // Plain http passes for the loopback address of the test gateway and is refused for another
  // host, before any prompt.
  EXPECT_EQ(run(AccountRequest::kLogin, "http://gw.example.com"),
            (Events{"finished: 请输入 HTTPS 网关源地址（本机回环允许 HTTP）"}));
  // A port nobody listens on (the gateway's, after it ended).
  const std::string origin = gateway->origin();
  const std::string closed_target = target();
  gateway.reset();
  store->put(closed_target, kToken);
  // The stored token gives the first "in 1", and the second says that a failed connection does not
  // cost the session. The login below fails at its first call, before there is a code to show, so
  // it has no prompt.
  EXPECT_EQ(run(AccountRequest::kCheckSession, origin),
            (Events{"in 1", "in 1", "finished: 无法连接账号网关，请检查地址和网络"}));
  EXPECT_EQ(run(AccountRequest::kLogin, origin), (Events{"finished: 无法连接账号网关，请检查地址和网络"}));
}

TEST_F(AccountClientTest, LoginSucceedsAndKeepsOriginAndToken) {
  ASSERT_TRUE(gateway->command("approve"));
  const int64_t before = clock.monotonic_ms();
  // The blanks and the slash are dropped for the store's key, so the token is found under
  // target(). The saved file holds the origin with one slash at its end.
  const std::string typed = "  " + gateway->origin() + "/  ";
  EXPECT_EQ(run(AccountRequest::kLogin, typed), (Events{kStartPrompt, "in 1", "devices 张三 2", "finished"}));
  // interval 0 counts as 1 s: one poll, one second after the prompt.
  EXPECT_EQ(clock.monotonic_ms() - before, 1000);
  EXPECT_EQ(opened, (std::vector<std::string>{gateway->origin() + "/account/activate"}));
  EXPECT_EQ(store->get(target()), kToken);
  Result<std::string> saved = read_file(env.data_dir / "account-origin.txt");
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved.value(), gateway->origin() + "/");
  EXPECT_EQ(gateway->requests("POST /account/device/token bearer=- body={\"device_code\":\"dev-code-1\"}").size(), 1u);
  EXPECT_EQ(gateway->requests("POST /account/device/start bearer=- body={}").size(), 1u);
}

TEST_F(AccountClientTest, SlowDownTwiceAddsTenSeconds) {
  // The two once answers are taken in turn by the first two polls, and the third poll meets the
  // approval. Each slow_down adds 5 s to the interval for the rest of the login: 1 + 6 + 11 = 18 s
  // on the clock.
  ASSERT_TRUE(gateway->command(R"(once /account/device/token status 400 {"error":"slow_down"})"));
  ASSERT_TRUE(gateway->command(R"(once /account/device/token status 400 {"error":"slow_down"})"));
  ASSERT_TRUE(gateway->command("approve"));
  const int64_t before = clock.monotonic_ms();
  EXPECT_EQ(run(AccountRequest::kLogin), (Events{kStartPrompt, "in 1", "devices 张三 2", "finished"}));
  // Polls 1 s, then 6 s, then 11 s apart.
  EXPECT_EQ(clock.monotonic_ms() - before, 18'000);
  EXPECT_EQ(gateway->requests("/account/device/token").size(), 3u);
}

TEST_F(AccountClientTest, LoginFailuresGiveTheirTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> commands;
    Events events;
    bool browser_opened;
    // How many logout calls the case adds. Every row expects 0, also those whose grant came but
    // was refused for its scope, token or type.
    size_t revokes;
  };
  const std::string p = kStartPrompt;
  auto start_with = [](const std::string& fields) { return "set start " + fields; };
  // The start answer is checked before the browser opens: the page has to be /account/activate on
  // the gateway's origin with no query, and a lifetime of 2^64-1 is refused. A lifetime of 0
  // passes that check, so the prompt appears, and then runs out before the first poll. Of the
  // grant, token_type may be in capitals, as BEARER shows, while one space at the end of the scope
  // is enough to refuse it.
  const Case cases[] = {
      {"expires_in 0", {start_with(R"({"user_code":"C1","device_code":"d","verification_uri":"{origin}/account/activate","interval":0,"expires_in":0})")},
       {"prompt C1", "finished: 授权码已到期"}, true, 0},
      {"expires_in 2^64-1", {start_with(R"({"user_code":"C1","device_code":"d","verification_uri":"{origin}/account/activate","interval":0,"expires_in":18446744073709551615})")},
       {"finished: 授权期限无效"}, false, 0},
      {"page off origin", {start_with(R"({"user_code":"C1","device_code":"d","verification_uri":"http://127.0.0.2:1/account/activate","interval":0,"expires_in":60})")},
       {"finished: 网关返回了无效的授权页面"}, false, 0},
      {"page with query", {start_with(R"({"user_code":"C1","device_code":"d","verification_uri":"{origin}/account/activate?x=1","interval":0,"expires_in":60})")},
       {"finished: 网关返回了无效的授权页面"}, false, 0},
      {"page elsewhere", {start_with(R"({"user_code":"C1","device_code":"d","verification_uri":"{origin}/activate","interval":0,"expires_in":60})")},
       {"finished: 网关返回了无效的授权页面"}, false, 0},
      {"page not a URL", {start_with(R"({"user_code":"C1","device_code":"d","verification_uri":"activate","interval":0,"expires_in":60})")},
       {"finished: 无效的浏览器授权地址"}, false, 0},
      {"start 302", {"once /account/device/start redirect"}, {"finished: 账号网关不允许重定向"}, false, 0},
      {"start 503", {"once /account/device/start status 503"}, {"finished: 账号网关返回 HTTP 503"}, false, 0},
      {"denied", {"deny"}, {p, "finished: 浏览器已拒绝授权"}, true, 0},
      {"expired", {"expire"}, {p, "finished: 授权码已到期或失效"}, true, 0},
      {"invalid_grant", {R"(once /account/device/token status 400 {"error":"invalid_grant"})"},
       {p, "finished: 授权码已到期或失效"}, true, 0},
      {"other error", {R"(once /account/device/token status 400 {"error":"nope"})"}, {p, "finished: 网关未接受授权请求"}, true, 0},
      {"error not text", {R"(once /account/device/token status 400 {"error":5})"}, {p, "finished: 网关未接受授权请求"}, true, 0},
      {"400 not JSON", {"once /account/device/token status 400 oops"}, {p, "finished: 网关返回的数据格式无效"}, true, 0},
      {"poll 500", {"once /account/device/token status 500"}, {p, "finished: 账号网关返回 HTTP 500"}, true, 0},
      {"grant 302", {"once /account/device/token redirect"}, {p, "finished: 账号网关不允许重定向"}, true, 0},
      {"BEARER", {"approve", R"(set grant {"access_token":"tok-A1b2","token_type":"BEARER","scope":"devices:read"})"},
       {p, "in 1", "devices 张三 2", "finished"}, true, 0},
      {"scope with a space", {"approve", R"(set grant {"access_token":"tok-A1b2","token_type":"bearer","scope":"devices:read "})"},
       {p, "finished: 网关授权响应无效"}, true, 0},
      {"token with a space", {"approve", R"(set grant {"access_token":"tok A1b2","token_type":"bearer","scope":"devices:read"})"},
       {p, "finished: 网关授权响应无效"}, true, 0},
      {"token_type mac", {"approve", R"(set grant {"access_token":"tok-A1b2","token_type":"mac","scope":"devices:read"})"},
       {p, "finished: 网关授权响应无效"}, true, 0},
  };
  const std::string default_start =
      R"(set start {"user_code":"WDJB-MJHT","device_code":"dev-code-1","verification_uri":"{origin}/account/activate","interval":0,"expires_in":600})";
  const std::string default_grant = R"(set grant {"access_token":"tok-A1b2","token_type":"bearer","scope":"devices:read"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A set command and an approve or deny last beyond one request, so each case first goes back
    // to the default answers and to pending. The case's own commands come after these and may
    // replace them.
    ASSERT_TRUE(gateway->command(default_start));
    ASSERT_TRUE(gateway->command(default_grant));
    ASSERT_TRUE(gateway->command("pending"));
    (void)store->remove(target());
    opened.clear();
    // The gateway's log grows over all cases, so the logouts are counted as a difference.
    const size_t revokes_before = gateway->requests("/account/logout").size();
    for (const std::string& command : c.commands) ASSERT_TRUE(gateway->command(command));
    EXPECT_EQ(run(AccountRequest::kLogin), c.events);
    EXPECT_EQ(!opened.empty(), c.browser_opened);
    EXPECT_EQ(gateway->requests("/account/logout").size() - revokes_before, c.revokes);
  }
  // expires_in 0 sent no poll at all; the others polled.
  EXPECT_EQ(gateway->requests("body={\"device_code\":\"d\"}").size(), 0u);
}

TEST_F(AccountClientTest, BrowserFailureAndKeyringFailureAndUnwritableOrigin) {
  opener_works = false;
  // There is no prompt event: the prompt is sent after the browser has opened, and a failed
  // opening ends the login before any poll.
  EXPECT_EQ(run(AccountRequest::kLogin), (Events{"finished: 无法打开系统默认浏览器"}));
  EXPECT_TRUE(gateway->requests("/account/device/token").empty());
  opener_works = true;

  // A grant that cannot be stored is revoked once, with that token.
  ASSERT_TRUE(gateway->command("approve"));
  store->fail_writes("Cannot create an item in a locked collection");
  EXPECT_EQ(run(AccountRequest::kLogin),
            (Events{kStartPrompt, "finished: 写入 Windows 凭据失败：Cannot create an item in a locked collection"}));
  EXPECT_EQ(gateway->requests("POST /account/logout bearer=tok-A1b2").size(), 1u);
  store->fail_writes(std::nullopt);

  // A directory with an entry inside takes the file's place, so the origin can neither be written
  // there nor moved over it. The file goes first, as a directory cannot be created where a file
  // exists.
  std::filesystem::remove(env.data_dir / "account-origin.txt");
  std::filesystem::create_directories(env.data_dir / "account-origin.txt" / "x");
  Events events = run(AccountRequest::kLogin);
  // The origin is saved before the code is shown, so a failed save leaves Finished as the single
  // event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with("finished: 保存账号服务地址失败：")) << events[0];
  EXPECT_GT(events[0].size(), std::string("finished: 保存账号服务地址失败：").size());
}

// Real time: the cancel flag ends a waiting login within one sleep step.
TEST_F(AccountClientTest, CancelEndsTheWaitWithoutAnotherPoll) {
  ASSERT_TRUE(gateway->command(
      R"(set start {"user_code":"C9","device_code":"d9","verification_uri":"{origin}/account/activate","interval":1,"expires_in":600})"));
  auto [tx, rx] = make_channel<AccountEvent>(0);
  StopFlag cancel = make_stop_flag();
  std::thread worker = login_then_cancel_at_first_poll(std::move(tx), cancel);
  // Counted after the cancel and compared again once the worker has ended: an equal count means
  // that no poll followed.
  const size_t polls = gateway->requests("/account/device/token").size();
  const auto cancelled_at = std::chrono::steady_clock::now();
  std::vector<AccountEvent> events;
  for (;;) {
    Received<AccountEvent> got = rx.recv_for(std::chrono::seconds(30));
    ASSERT_TRUE(got.ok());
    events.push_back(*got.value);
    if (std::holds_alternative<account_event::Finished>(events.back())) break;
  }
  const auto took = std::chrono::steady_clock::now() - cancelled_at;
  worker.join();
  EXPECT_EQ(describe(events), (Events{"prompt C9", "finished: 已取消授权"}));
  EXPECT_EQ(gateway->requests("/account/device/token").size(), polls);
  EXPECT_TRUE(gateway->requests("/account/logout").empty());
  // Reported, not asserted as a limit: the wait is left within one 100 ms step.
  RecordProperty("cancel_to_finished_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// A cancel that lands while the granting poll is on its way: the token is revoked once.
TEST_F(AccountClientTest, LateCancelRevokesTheGrantOnce) {
  ASSERT_TRUE(gateway->command("approve"));
  // The answer is held back for 1.5 s while the poll's line is already printed, so the cancel
  // rises before the grant arrives.
  ASSERT_TRUE(gateway->command("once /account/device/token delay 1500"));
  auto [tx, rx] = make_channel<AccountEvent>(0);
  StopFlag cancel = make_stop_flag();
  std::thread worker = login_then_cancel_at_first_poll(std::move(tx), cancel);
  worker.join();
  std::vector<AccountEvent> events;
  for (Received<AccountEvent> got = rx.try_recv(); got.ok(); got = rx.try_recv()) events.push_back(*got.value);
  EXPECT_EQ(describe(events), (Events{kStartPrompt, "finished: 已取消授权"}));
  EXPECT_EQ(gateway->requests("POST /account/logout bearer=tok-A1b2").size(), 1u);
  EXPECT_FALSE(store->get(target()).has_value());
}

// The program's stop ends a waiting login like a cancel and the worker can be joined.
TEST_F(AccountClientTest, ProgramStopEndsTheWorker) {
  env.clock = &machine_clock();
  env.sleep_ms = nullptr;
  StopFlag program = make_stop_flag();
  // The worker gets a copy of env below, so the program's flag has to be in stops before the
  // thread starts.
  env.stops.push_back(program);
  auto [tx, rx] = make_channel<AccountEvent>(0);
  JoinHandle worker = spawn_thread("jx-account", [env = env, origin = gateway->origin(), tx = std::move(tx)]() mutable {
                        // The cancel flag made here is out of the test's reach and stays down, so
                        // the program's flag has to end the wait.
                        account_request_thread(std::move(env), std::move(origin), AccountRequest::kLogin, std::move(tx),
                                               make_stop_flag());
                      }).value();
  // Once a poll has arrived, the prompt has been sent, so the expected events do not depend on
  // when the stop lands.
  ASSERT_TRUE(gateway->wait_request("/account/device/token"));
  program->store(true);
  worker.join();
  std::vector<std::string> seen;
  for (Received<AccountEvent> got = rx.try_recv(); got.ok(); got = rx.try_recv()) seen.push_back(describe(*got.value));
  EXPECT_EQ(seen, (Events{kStartPrompt, "finished: 已取消授权"}));
}

}  // namespace
}  // namespace jx::account_client_test

namespace jx::account_client_test {
namespace {

// A body still dripping when the call's time limit strikes: the status came, the body did not.
TEST_F(AccountClientTest, DrippingBodyIsUnreadableAfterTheTimeLimit) {
  env.time_limit_ms = 3'000;
  stored_session();
  ASSERT_TRUE(gateway->command("once /account/devices drip"));
  // The text is the one for a cut body, not the one for an unreachable gateway, and the second "in
  // 1" says that the token is kept.
  EXPECT_EQ(run(AccountRequest::kCheckSession), (Events{"in 1", "in 1", "finished: 无法读取网关响应"}));
}

}  // namespace
}  // namespace jx::account_client_test
