// The account token in a real Secret Service: a private session bus and gnome-keyring-daemon
// (secrets component, unlocked with a password from standard input) under a HOME of the test's
// own. One keyring per test process; ctest runs each test in a process of its own.

#include <gtest/gtest.h>

#include <filesystem>

#include "account_gateway_fixture.h"
#include "services/account_keyring_fixture.h"
#include "support/eventually.h"
#include "support/test_env.h"

namespace jx::account_keyring_test {
namespace {

using Events = std::vector<std::string>;

class AccountKeyring : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(keyring.ready()) << "the private keyring did not start"; }
  testing::ScopedLocalAppData data;
  testing::Keyring keyring;
  std::shared_ptr<CredentialStore> store = make_keyring_credential_store();

  // A gateway and a worker set-up on the keyring, without browser or waiting.
  std::unique_ptr<testing::AccountGateway> start_gateway() {
    auto started = testing::AccountGateway::start();
    if (!started.ok()) return nullptr;
    env.store = store;
    env.data_dir = data.root() / "data";
    env.open_url = [](const std::string&) -> Result<void> { return Ok{}; };
    env.sleep_ms = [](int64_t) {};
    return std::move(started).value();
  }
  AccountWorkerEnv env;
};

TEST_F(AccountKeyring, StoresReadsAndRemovesExactBytes) {
  const std::string target = "ChenglanRemote/account/https://gw.example.com";
  Result<std::optional<std::string>> missing = store->read(target);
  ASSERT_TRUE(missing.ok()) << missing.error().text;
  EXPECT_FALSE(missing->has_value());
  ASSERT_TRUE(store->write(target, "tok en").ok());
  EXPECT_EQ(store->read(target).value(), std::optional<std::string>("tok en"));
  ASSERT_TRUE(store->write(target, "tok-2").ok());  // replaced, not added
  EXPECT_EQ(store->read(target).value(), std::optional<std::string>("tok-2"));
  EXPECT_FALSE(store->read(target + "/other").value().has_value());
  ASSERT_TRUE(store->remove(target).ok());
  EXPECT_FALSE(store->read(target).value().has_value());
  EXPECT_TRUE(store->remove(target).ok());  // nothing to remove is no failure
}

TEST_F(AccountKeyring, LoginCheckAndLogoutThroughTheKeyring) {
  auto gateway = start_gateway();
  ASSERT_TRUE(gateway);
  ASSERT_TRUE(gateway->command("approve"));
  ASSERT_TRUE(gateway->command(
      R"(set grant {"access_token":"tok-Keyring-7f3a","token_type":"bearer","scope":"devices:read"})"));
  const std::string target = "ChenglanRemote/account/" + gateway->origin();
  auto run = [&](AccountRequest request, std::string origin) {
    return testing::describe(testing::run_request_events(env, origin, request));
  };
  EXPECT_EQ(run(AccountRequest::kLogin, " " + gateway->origin() + "/ "),
            (Events{"prompt WDJB-MJHT", "in 1", "devices 张三 2", "finished"}));
  EXPECT_EQ(store->read(target).value(), std::optional<std::string>("tok-Keyring-7f3a"));
  // The same gateway typed another way names the same item.
  EXPECT_EQ(run(AccountRequest::kCheckSession, gateway->origin()), (Events{"in 1", "devices 张三 2", "finished"}));
  // The keyring file is encrypted; nothing under HOME or the data directory holds the token.
  EXPECT_EQ(testing::files_holding(keyring.home(), "tok-Keyring-7f3a"), std::vector<std::string>());
  EXPECT_EQ(testing::files_holding(data.root(), "tok-Keyring-7f3a"), std::vector<std::string>());

  EXPECT_EQ(run(AccountRequest::kLogout, gateway->origin()), (Events{"in 0", "finished"}));
  EXPECT_EQ(gateway->requests("POST /account/logout bearer=tok-Keyring-7f3a").size(), 1u);
  EXPECT_FALSE(store->read(target).value().has_value());
}

TEST_F(AccountKeyring, LockedKeyringRefusesTheTokenWithoutFallback) {
  ASSERT_TRUE(keyring.lock_default());
  auto gateway = start_gateway();
  ASSERT_TRUE(gateway);
  ASSERT_TRUE(gateway->command("approve"));
  Events events = testing::describe(testing::run_request_events(env, gateway->origin(), AccountRequest::kLogin));
  EXPECT_EQ(events, (Events{"prompt WDJB-MJHT",
                            "finished: 写入 Windows 凭据失败：Cannot create an item in a locked collection"}));
  // The grant was revoked at once and nothing was kept anywhere else.
  EXPECT_EQ(gateway->requests("POST /account/logout bearer=tok-A1b2").size(), 1u);
  EXPECT_EQ(testing::files_holding(data.root(), "tok-A1b2"), std::vector<std::string>());
  EXPECT_EQ(testing::files_holding(keyring.home(), "tok-A1b2"), std::vector<std::string>());
}

}  // namespace
}  // namespace jx::account_keyring_test
