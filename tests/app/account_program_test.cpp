// The real program under Xvfb with a private keyring and the test account gateway: a stored
// sign-in is checked once at start, without a click, and the token stays out of every file.

#include <gtest/gtest.h>

#include "base/files.h"
#include "services/account/credential_store.h"
#include "services/account_gateway_fixture.h"
#include "services/account_keyring_fixture.h"
// Xlib last: its macros would hide names of the headers above.
#include "program_under_x.h"

namespace jx::account_program_test {
namespace {

TEST(AccountProgram, StoredSignInIsCheckedOnceAtStartWithoutAClick) {
  testing::Keyring keyring;
  ASSERT_TRUE(keyring.ready());
  testing::XDisplayServer x;
  if (x.not_installed()) GTEST_SKIP() << x.error();
  ASSERT_TRUE(x.ok()) << x.error();
  auto started = testing::AccountGateway::start();
  ASSERT_TRUE(started.ok());
  auto gateway = std::move(started).value();
  const std::string token = "tok-Program-5c1e";
  ASSERT_TRUE(gateway->command("valid " + token));

  const std::filesystem::path home = keyring.home();
  const std::filesystem::path data = home / "data" / "chenglan-remote";
  ASSERT_TRUE(create_private_dirs(data).ok());
  // As a sign-in typed " http://127.0.0.1:P/ " left it; the token under the normalised origin.
  ASSERT_TRUE(write_file_atomic(data / "account-origin.txt", " " + gateway->origin() + "/ ").ok());
  ASSERT_TRUE(make_keyring_credential_store()->write("ChenglanRemote/account/" + gateway->origin(), token).ok());

  testing::ProgramInstance program(x.name(), home);
  ASSERT_TRUE(gateway->wait_request("GET /account/devices bearer=" + token));
  Window window = testing::find_program_window(x.display());
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(testing::wait_for_settled_window(x.display(), window));
  EXPECT_EQ(gateway->requests("/account/devices").size(), 1u);
  EXPECT_TRUE(gateway->requests("/account/device/").empty());
  EXPECT_EQ(testing::files_holding(home, token), std::vector<std::string>());
}

}  // namespace
}  // namespace jx::account_program_test
