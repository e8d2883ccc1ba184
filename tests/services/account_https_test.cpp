// The account worker over HTTPS (the private nginx of the tests serving the device list): the
// trust it needs, the origin forms that name one credential, and no partial chains.

#include <gtest/gtest.h>

#include <filesystem>

#include "account_gateway_fixture.h"
#include "support/nginx.h"

namespace jx::account_https_test {
namespace {

using Events = std::vector<std::string>;

TEST(AccountHttps, TrustDecidesAndOriginFormsShareOneCredential) {
  auto started = testing::NginxServer::start();
  ASSERT_TRUE(started.ok()) << started.error().text;
  auto nginx = std::move(started).value();
  std::filesystem::create_directories(nginx->ca_file().parent_path() / "www" / "account");
  nginx->put("account/devices", R"({"account":"李四","devices":[]})");
  const std::string port = std::to_string(nginx->port());

  auto store = std::make_shared<MemoryCredentialStore>();
  store->put("ChenglanRemote/account/https://localhost:" + port, "tok-Https-1");
  AccountWorkerEnv env;
  env.store = store;
  auto run = [&](const std::string& origin) {
    return testing::describe(testing::run_request_events(env, origin, AccountRequest::kCheckSession));
  };
  const Events unreachable{"in 1", "in 1", "finished: 无法连接账号网关，请检查地址和网络"};

  // The system store does not know the test authority; the leaf alone is no chain.
  EXPECT_EQ(run("https://localhost:" + port), unreachable);
  env.ca_file = nginx->leaf_file();
  EXPECT_EQ(run("https://localhost:" + port), unreachable);

  env.ca_file = nginx->ca_file();
  const Events listed{"in 1", "devices 李四 0", "finished"};
  for (const std::string& typed : {"https://localhost:" + port, "https://LOCALHOST:" + port + "/",
                                   "  https://localhost:" + port + "  "}) {
    SCOPED_TRACE(typed);
    EXPECT_EQ(run(typed), listed);
  }
  // Another origin is another credential; 127.0.0.2 is not named by the certificate.
  EXPECT_EQ(run("https://127.0.0.2:" + port), (Events{"in 0", "finished"}));
  store->put("ChenglanRemote/account/https://127.0.0.2:" + port, "tok-Https-1");
  EXPECT_EQ(run("https://127.0.0.2:" + port), unreachable);
}

}  // namespace
}  // namespace jx::account_https_test
