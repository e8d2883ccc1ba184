// The real program under Xvfb signing in to the test account gateway through its own clicks,
// with a private keyring and a scripted `xdg-open` first on PATH that notes the page it was
// given: the settings' "账号" section takes the gateway address, the code shown can be copied
// to the X CLIPBOARD, the devices page's account tab lists the gateway's devices and connects
// to one, a restart on a new bus and a new keyring daemon is still signed in, and "退出登录"
// revokes the token. Through nginx on port 443 (the test's own network namespace) the program
// reaches the gateway over HTTPS, trusting the test authority only through the system bundle.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "proto/node_profile.h"
#include "services/account/credential_store.h"
#include "services/account_gateway_fixture.h"
#include "services/account_keyring_fixture.h"
#include "store/identity.h"
#include "support/nginx.h"
#include "support/signal_node.h"
#include "support/test_env.h"
// Xlib last: its macros would hide names of the headers above.
#include "program_under_x.h"

namespace jx::account_click_test {
namespace {

// The account tab's two cards, one above the other.
constexpr std::string_view kAccountCard = "account-card";
constexpr std::string_view kThirdPartyCard = "third-party-card";
// How wide a strip of the page's margin right of the cards is checked.
constexpr int kRightOfCardsWidth = 8;
// The listed devices: one online, one offline.
constexpr char kOnlineDevice[] = "123456789";
constexpr char kOfflineDevice[] = "987654321";

constexpr char kCode[] = "WDJB-MJHT";
constexpr char kToken[] = "tok-A1b2";

using testing::read_text;

// Pixels close to the palette's "success" green (the "在线" label).
int green_pixels(const std::vector<uint32_t>& pixels) {
  return static_cast<int>(std::count_if(pixels.begin(), pixels.end(), [](uint32_t p) {
    const int r = static_cast<int>(p >> 16 & 0xFF), g = static_cast<int>(p >> 8 & 0xFF), b = static_cast<int>(p & 0xFF);
    return g > 120 && g > r + 50 && g > b + 30;
  }));
}

// Pixels of a strong red (the error texts).
int red_pixels(const std::vector<uint32_t>& pixels) {
  return static_cast<int>(std::count_if(pixels.begin(), pixels.end(), [](uint32_t p) {
    const int r = static_cast<int>(p >> 16 & 0xFF), g = static_cast<int>(p >> 8 & 0xFF), b = static_cast<int>(p & 0xFF);
    return r > 150 && r > g + 70 && r > b + 70;
  }));
}

// A keyring, a display, the gateway and a scripted browser opener; the program is started and
// driven by the tests.
class AccountClicks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x.not_installed()) GTEST_SKIP() << x.error();
    ASSERT_TRUE(x.ok()) << x.error();
    ASSERT_TRUE(keyring.ready());
    auto started = testing::AccountGateway::start();
    ASSERT_TRUE(started.ok());
    gateway = std::move(started).value();
    // The opener notes the page it was given and reports the browser as started.
    const std::filesystem::path bin = keyring.home() / "bin";
    std::filesystem::create_directories(bin);
    opened_file = keyring.home() / "opened.txt";
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_file.string() << "'\n";
    ::chmod((bin / "xdg-open").c_str(), 0755);
    const char* path = std::getenv("PATH");
    old_path = path != nullptr ? path : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    ASSERT_TRUE(create_private_dirs(data_dir()).ok());
  }
  void TearDown() override {
    program.reset();
    ::setenv("PATH", old_path.c_str(), 1);
  }

  std::filesystem::path data_dir() const { return keyring.home() / "data" / "chenglan-remote"; }

  // Starts the program and waits for its first settled picture.
  void start_program(const std::vector<std::string>& wrapper = {}) {
    program.emplace(x.name(), keyring.home(), std::vector<std::string>{}, wrapper);
    ASSERT_TRUE(testing::wait_for_log(keyring.home(), "界面构建完成")) << testing::startup_log(keyring.home());
    window = testing::find_program_window(x.display());
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(testing::wait_for_settled_window(x.display(), window)) << testing::startup_log(keyring.home());
  }
  // Ends the program through the title bar's "×" and waits for its exit.
  void close_program() {
    EXPECT_TRUE(testing::click_item(x.display(), window, keyring.home(), "close"));
    EXPECT_EQ(program->wait_exit(testing::kGenerousWaitMs), std::optional<int>(0));
    program.reset();
  }

  bool click_item_and_settle(std::string_view name) {
    return testing::click_item_and_settle(x.display(), window, keyring.home(), name);
  }
  void rest_pointer() { testing::rest_pointer(x.display(), window); }
  std::vector<uint32_t> pixels(PixelRect part) { return testing::window_pixels(x.display(), window, part); }
  // The state label ("在线" or "离线") in the card of the account's device `id`, found level with
  // that card's "连接"; null when the card does not show.
  std::optional<testing::MappedItem> device_state(const std::string& id) {
    const testing::ItemMap map = testing::read_item_map(keyring.home());
    const testing::MappedItem* connect = map.find("连接 " + id);
    if (connect == nullptr) return std::nullopt;
    for (const testing::MappedItem& item : map.items) {
      if (item.name != "在线" && item.name != "离线") continue;
      const int middle = item.visible.y + item.visible.height / 2;
      if (middle >= connect->visible.y && middle < connect->visible.bottom()) return item;
    }
    return std::nullopt;
  }

  // On the settings page: types `origin` into the account card's address field and clicks
  // "登录澄岚账号"; true once the opener was given `page`.
  bool sign_in_by_clicks(const std::string& origin, const std::string& page) {
    if (!click_item_and_settle("page:设置")) return false;
    XSetInputFocus(x.display(), window, RevertToParent, CurrentTime);
    if (!testing::click_item(x.display(), window, keyring.home(), "account-origin")) return false;
    testing::type_text(x.display(), origin);
    rest_pointer();
    if (!testing::wait_for_settled_window(x.display(), window)) return false;
    if (!testing::click_item(x.display(), window, keyring.home(), "登录澄岚账号")) return false;
    return testing::eventually([&] { return read_text(opened_file) == page + "\n"; });
  }

  // The token of `origin` in the keyring, as a fresh store reads it.
  std::optional<std::string> stored_token(const std::string& origin) {
    Result<std::optional<std::string>> read = make_keyring_credential_store()->read("ChenglanRemote/account/" + origin);
    return read.ok() ? read.value() : std::nullopt;
  }

  testing::Keyring keyring;  // first: its environment is the program's
  testing::XDisplayServer x;
  std::unique_ptr<testing::AccountGateway> gateway;
  std::filesystem::path opened_file;
  std::string old_path;
  std::optional<testing::ProgramInstance> program;
  Window window = 0;
};

TEST_F(AccountClicks, SignInListConnectRestartOnNewKeyringAndSignOut) {
  // A node for the connection to a listed device; the program names it in its profile.
  auto nodes_started = testing::SignalNodeProcess::start(1);
  ASSERT_TRUE(nodes_started.ok()) << nodes_started.error().text;
  auto nodes = std::move(nodes_started).value();
  NodeProfile profile;
  profile.name = "测试节点";
  profile.signals = {nodes->address(0)};
  std::string profiles = "[";
  serialize_node_profile(profile, profiles);
  profiles += "]";
  ASSERT_TRUE(write_file_atomic(data_dir() / "profiles.json", profiles).ok());

  start_program();
  const std::string own_id = json_string_field(read_text(data_dir() / "identity.json"), "id").value_or("");
  ASSERT_EQ(own_id.size(), 9u);
  // The account holds an online device, an offline one and this one.
  ASSERT_TRUE(gateway->command(
      R"(set devices {"account":"张三","devices":[{"id":"123456789","name":"办公室电脑","platform":"Windows","online":true,"last_seen":1},{"id":"987654321","name":"家里","platform":"Linux","online":false,"last_seen":2},{"id":")" +
      own_id + R"(","name":"本机电脑","platform":"Linux","online":true,"last_seen":3}]})"));

  // Sign in: the browser is sent to the gateway's page, the code shown is the gateway's.
  ASSERT_TRUE(sign_in_by_clicks(gateway->origin(), gateway->origin() + "/account/activate"))
      << read_text(opened_file);
  ASSERT_TRUE(gateway->wait_request("POST /account/device/token"));
  // A spinner turns below the code while the sign-in waits: only the code's row settles.
  const std::optional<PixelRect> copy_code = testing::wait_for_item(keyring.home(), "复制授权码");
  ASSERT_TRUE(copy_code.has_value());
  ASSERT_TRUE(testing::wait_for_settled_window(x.display(), window, *copy_code));
  testing::screenshot(x.name(), "account_code.png");
  ASSERT_TRUE(testing::click_item(x.display(), window, keyring.home(), "复制授权码"));
  std::string copied;
  EXPECT_TRUE(testing::eventually([&] { return (copied = testing::read_clipboard(x.display(), 1'000)) == kCode; }))
      << copied;

  const size_t before_approval = gateway->line_count();
  ASSERT_TRUE(gateway->command("approve"));
  ASSERT_TRUE(gateway->wait_request(std::string("GET /account/devices bearer=") + kToken, before_approval));
  EXPECT_EQ(stored_token(gateway->origin()), std::optional<std::string>(kToken));
  EXPECT_EQ(read_text(data_dir() / "account-origin.txt"), gateway->origin());
  // The settings card now holds the name, "查看账号设备" and "退出登录".
  rest_pointer();
  ASSERT_TRUE(testing::wait_for_item(keyring.home(), "退出登录"));
  ASSERT_TRUE(testing::wait_for_settled_window(x.display(), window));
  testing::screenshot(x.name(), "account_settings_signed_in.png");

  // The account tab lists the devices: the first online (its label green), the second offline.
  ASSERT_TRUE(click_item_and_settle("查看账号设备"));
  testing::screenshot(x.name(), "account_devices.png");
  std::optional<testing::MappedItem> online;
  std::optional<testing::MappedItem> offline;
  ASSERT_TRUE(testing::eventually([&] { return (online = device_state(kOnlineDevice)) && (offline = device_state(kOfflineDevice)); }));
  EXPECT_EQ(online->name, "在线");
  EXPECT_EQ(offline->name, "离线");
  EXPECT_GT(green_pixels(pixels(online->visible)), 10);
  EXPECT_EQ(green_pixels(pixels(offline->visible)), 0);
  // Nothing of the cards (the tailnet section's separator included) reaches past their edge: the
  // page's margin right of them, from the first card's top to the second's bottom, shows only
  // the background.
  const std::optional<PixelRect> account_card = testing::wait_for_item(keyring.home(), kAccountCard);
  const std::optional<PixelRect> third_party_card = testing::wait_for_item(keyring.home(), kThirdPartyCard);
  ASSERT_TRUE(account_card && third_party_card);
  const int cards_right = static_cast<int>(std::max(account_card->right(), third_party_card->right()));
  const std::vector<uint32_t> margin =
      pixels(PixelRect{cards_right + 1, account_card->y, kRightOfCardsWidth,
                       static_cast<int>(third_party_card->bottom()) - account_card->y});
  ASSERT_FALSE(margin.empty());
  EXPECT_TRUE(std::all_of(margin.begin(), margin.end(), [&](uint32_t p) { return p == margin.front(); }));
  // An offline device's "连接" does nothing; the online one's asks for its password and
  // connects to that ID.
  ASSERT_TRUE(testing::click_item(x.display(), window, keyring.home(), std::string("连接 ") + kOfflineDevice));
  rest_pointer();
  ASSERT_TRUE(testing::wait_for_settled_window(x.display(), window));
  EXPECT_EQ(testing::read_item_map(keyring.home()).find("dlg-pwd-input"), nullptr) << "no dialog for an offline device";
  ASSERT_TRUE(testing::eventually([&] {
    const std::vector<std::string> ids = nodes->registrations(0);
    return std::any_of(ids.begin(), ids.end(), [&](const std::string& entry) { return entry.starts_with(own_id); });
  })) << testing::startup_log(keyring.home());
  ASSERT_TRUE(click_item_and_settle(std::string("连接 ") + kOnlineDevice));
  ASSERT_TRUE(testing::wait_for_item(keyring.home(), "dlg-pwd-input"));
  testing::screenshot(x.name(), "account_connect_dialog.png");
  ASSERT_TRUE(testing::focus_password_field(x.display(), window, keyring.home()));
  testing::type_text(x.display(), "pw123456");
  const size_t before_connect = nodes->event_count();
  ASSERT_TRUE(testing::confirm_password_dialog(x.display(), window, keyring.home()));
  EXPECT_TRUE(nodes->wait_event(
      [](std::string_view line) {
        return (line.starts_with("query ") || line.starts_with("connect ")) && line.find(" 123456789") != std::string_view::npos;
      },
      before_connect))
      << testing::startup_log(keyring.home());
  rest_pointer();
  testing::screenshot(x.name(), "account_connect_attempt.png");
  ASSERT_TRUE(click_item_and_settle("返回"));

  // The home page's account subtitle counts the devices.
  ASSERT_TRUE(click_item_and_settle("page:远程控制"));
  if (!testing::wait_for_item(keyring.home(), "3 台已授权设备")) {
    testing::screenshot(x.name(), "failed_account_home_signed_in.png");
    FAIL() << "no device count on the home page\n" << testing::startup_log(keyring.home());
  }
  testing::screenshot(x.name(), "account_home_signed_in.png");

  // A new bus and a new keyring daemon on the same home: the program is still signed in, with
  // one session check and no click.
  close_program();
  ASSERT_TRUE(keyring.restart());
  const size_t before_restart = gateway->line_count();
  start_program();
  ASSERT_TRUE(gateway->wait_request(std::string("GET /account/devices bearer=") + kToken, before_restart))
      << testing::startup_log(keyring.home());
  ASSERT_TRUE(testing::wait_for_settled_window(x.display(), window));
  EXPECT_EQ(gateway->requests("GET /account/devices").size(), 2u) << "one check at each start";
  EXPECT_EQ(gateway->requests("/account/device/start").size(), 1u) << "no new sign-in";

  // "退出登录" on the settings page revokes that token, removes it and brings the form back.
  ASSERT_TRUE(click_item_and_settle("page:设置"));
  testing::screenshot(x.name(), "account_settings_after_restart.png");
  const size_t before_sign_out = gateway->line_count();
  ASSERT_TRUE(testing::click_item(x.display(), window, keyring.home(), "退出登录"));
  ASSERT_TRUE(gateway->wait_request(std::string("POST /account/logout bearer=") + kToken, before_sign_out));
  rest_pointer();
  EXPECT_TRUE(testing::wait_for_item(keyring.home(), "登录澄岚账号")) << "the sign-in form is back";
  testing::screenshot(x.name(), "account_signed_out.png");
  EXPECT_TRUE(testing::eventually([&] { return !stored_token(gateway->origin()).has_value(); }));
  close_program();
  EXPECT_EQ(testing::files_holding(keyring.home(), kToken), std::vector<std::string>());
}

// nginx on port 443 passes everything to the gateway; the program trusts the test authority
// only because the system bundle it reads (bind-mounted in its own mount namespace) holds it.
// Typed as "https://localhost:443/" and stored as " https://localhost ", the origin names one
// keyring item.
TEST_F(AccountClicks, HttpsThroughNginxOnPort443WithTheAuthorityInTheSystemBundle) {
  auto started = testing::NginxServer::start({.port = 443, .proxy_port = gateway->port()});
  ASSERT_TRUE(started.ok()) << started.error().text;
  auto nginx = std::move(started).value();
  ASSERT_TRUE(gateway->command(
      R"(set start {"user_code":"WDJB-MJHT","device_code":"dev-code-1","verification_uri":"https://localhost/account/activate","interval":0,"expires_in":600})"));
  const std::filesystem::path bundle = keyring.home().parent_path() / "ca-certificates.crt";
  ASSERT_TRUE(write_file_atomic(bundle, read_text("/etc/ssl/certs/ca-certificates.crt") + read_text(nginx->ca_file())).ok());
  const std::vector<std::string> with_bundle = {
      "unshare", "--mount", "--", "sh", "-c", "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt && exec \"$@\"",
      bundle.string()};

  start_program(with_bundle);
  ASSERT_TRUE(sign_in_by_clicks("https://localhost:443/", "https://localhost/account/activate")) << read_text(opened_file);
  ASSERT_TRUE(gateway->wait_request("POST /account/device/token"));
  ASSERT_TRUE(gateway->command("approve"));
  ASSERT_TRUE(gateway->wait_request(std::string("GET /account/devices bearer=") + kToken))
      << testing::startup_log(keyring.home());
  EXPECT_EQ(stored_token("https://localhost"), std::optional<std::string>(kToken));
  EXPECT_EQ(read_text(data_dir() / "account-origin.txt"), "https://localhost:443/") << "kept as typed";
  rest_pointer();
  ASSERT_TRUE(testing::wait_for_item(keyring.home(), "退出登录"));
  ASSERT_TRUE(testing::wait_for_settled_window(x.display(), window));
  testing::screenshot(x.name(), "account_https_signed_in.png");
  close_program();

  ASSERT_TRUE(write_file_atomic(data_dir() / "account-origin.txt", " https://localhost ").ok());
  const size_t before_restart = gateway->line_count();
  start_program(with_bundle);
  EXPECT_TRUE(gateway->wait_request(std::string("GET /account/devices bearer=") + kToken, before_restart))
      << testing::startup_log(keyring.home());
  close_program();

  // Without the authority in the bundle the check fails in the TLS handshake: the settings'
  // account card shows the error and nothing reaches the gateway.
  start_program();
  ASSERT_TRUE(click_item_and_settle("page:设置"));
  // The card's top: from its heading, as wide and as high as the card's first rows.
  const std::optional<PixelRect> heading = testing::wait_for_item(keyring.home(), "澄岚账号");
  ASSERT_TRUE(heading.has_value());
  EXPECT_TRUE(testing::eventually([&] { return red_pixels(pixels(PixelRect{heading->x - 16, heading->y - 16, 722, 200})) > 20; }));
  testing::screenshot(x.name(), "account_https_untrusted.png");
  EXPECT_EQ(gateway->requests("GET /account/devices").size(), 2u);
  close_program();
  EXPECT_EQ(testing::files_holding(keyring.home(), kToken), std::vector<std::string>());
}

}  // namespace
}  // namespace jx::account_click_test
