// The real provider window (GTK and WebKit) under a private Xvfb, inside the test process: its
// pages are driven by scripts evaluated in the web view. One X server and one GTK per process;
// every test gets a fresh profile folder.

#include "services/provider_window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sched.h>
#include <sys/mount.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "net/socket.h"
#include "provider_window_test_env.h"
#include "support/eventually.h"
#include "support/nginx.h"
#include "support/process_state.h"
#include "support/test_env.h"
#include "support/xvfb.h"

namespace jx::provider_window_test {
namespace {

using testing::kGenerousWaitMs;

// Pages, web processes and TLS start slowly on a loaded machine.
constexpr int kPageWaitMs = 60'000;

class ProviderWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::xvfb_installed()) return;
    private_x_sockets_ = testing::use_private_x_socket_folder();
    if (!private_x_sockets_) return;
    Result<std::unique_ptr<testing::Xvfb>> x = testing::Xvfb::start(1280, 900);
    if (!x.ok()) return;
    xvfb_ = x.value().release();  // lives as long as the suite: GTK keeps its display
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    gtk_ready_ = gtk_init_check(nullptr, nullptr);
  }

  // The server goes once the suite's last window is gone; nothing draws on the display after.
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override {
    if (!testing::xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
    if (!private_x_sockets_) GTEST_SKIP() << "cannot give the X server a socket folder of its own (needs root)";
    ASSERT_TRUE(gtk_ready_) << "no GTK display";
  }

  void TearDown() override {
    window_.reset();
    pump_for_a_moment();
    // WebKit's own processes end once the window's web context is gone, writing the pages'
    // stored data into the profile as they go; the profile's folder goes with the fixture next.
    const auto only_the_x_server = [] {
      const std::vector<pid_t> running = testing::running_children();
      return std::all_of(running.begin(), running.end(),
                         [](pid_t pid) { return xvfb_ != nullptr && pid == xvfb_->pid(); });
    };
    EXPECT_TRUE(pump_until(only_the_x_server)) << "WebKit's processes still run after the window closed";
  }

  void open(ProviderWindowId id) {
    closed_ = false;
    Result<std::unique_ptr<ProviderWindow>> window = ProviderWindow::create(id, [this] { closed_ = true; });
    ASSERT_TRUE(window.ok()) << window.error().text;
    window_ = std::move(window).value();
  }

  // Runs the main loop until `condition` holds or `timeout_ms` pass.
  template <typename F>
  bool pump_until(F&& condition, int timeout_ms = kPageWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  void pump_for_a_moment() {
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  }

  // The script's value as JSON, or "error: ..." when it threw.
  std::string eval(const std::string& script) {
    struct Call {
      bool done = false;
      std::string result;
    } call;
    webkit_web_view_evaluate_javascript(
        window_->web_view(), script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto* c = static_cast<Call*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (value == nullptr) {
            c->result = std::string("error: ") + (error ? error->message : "?");
            if (error) g_error_free(error);
          } else {
            char* json = jsc_value_to_json(value, 0);
            c->result = json ? json : "undefined";
            g_free(json);
            g_object_unref(value);
          }
          c->done = true;
        },
        &call);
    EXPECT_TRUE(pump_until([&] { return call.done; }));
    return call.result;
  }

  // Evaluates `script` until it gives `expected`; true when it did.
  bool eval_until(const std::string& script, const std::string& expected, int timeout_ms = kPageWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      last = eval(script);
      if (last == expected) return true;
      pump_for_a_moment();
    }
    ADD_FAILURE() << script << " gave " << last << ", not " << expected;
    return false;
  }

  std::string uri() const {
    const char* u = webkit_web_view_get_uri(window_->web_view());
    return u ? u : "";
  }

  // Waits for the nodes page to be built for `id`.
  void wait_for_nodes_page(std::string_view heading) {
    ASSERT_TRUE(eval_until("document.getElementById('heading') ? document.getElementById('heading').textContent : ''",
                           "\"" + std::string(heading) + "\""));
  }

  // Runs `script` (which reloads the page) and waits for the new page's nodes heading.
  void reload_and_wait(const std::string& script, std::string_view heading) {
    eval("window.__old_page = true; " + script + "; 1");
    ASSERT_TRUE(eval_until("window.__old_page === undefined && document.getElementById('heading') ? "
                           "document.getElementById('heading').textContent : ''",
                           "\"" + std::string(heading) + "\""));
  }

  // Adds `address` through the page's field and button; returns the status line.
  std::string add(const std::string& address) {
    return eval("(() => { const f = document.getElementById('address'); f.value = " + quote(address) +
                "; document.getElementById('add').click(); return document.getElementById('status').textContent; })()");
  }

  static std::string quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  std::string rows() {
    return eval("Array.from(document.querySelectorAll('#rows li')).map(li => (li.querySelector('input').checked ? '*' : '') + li.querySelector('label').textContent).join(' ')");
  }

  // A navigation that the policy refuses leaves the page where it was: after asking for
  // `target`, a marker navigation that is allowed must come through with the old page intact.
  void expect_refused(const std::string& target) {
    SCOPED_TRACE(target);
    const std::string before = uri();
    eval("window.__mark = 'still here'; window.location.assign(" + quote(target) + "); 1");
    // A refused navigation changes nothing; give a wrongly allowed one the time to show.
    pump_until([&] { return uri() != before; }, 1500);
    EXPECT_EQ(uri(), before);
    EXPECT_EQ(eval("window.__mark"), "\"still here\"");
    EXPECT_FALSE(closed_);
  }

  testing::ScopedLocalAppData data_;
  std::unique_ptr<ProviderWindow> window_;
  bool closed_ = false;
  static inline testing::Xvfb* xvfb_ = nullptr;
  static inline bool gtk_ready_ = false;
  static inline bool private_x_sockets_ = false;
};

TEST_F(ProviderWindowTest, OsmiumWindowShowsItsTitleAndNodesPage) {
  open(ProviderWindowId::kOsmium);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window_->window())), "澄岚远程 · Osmium");
  wait_for_nodes_page("Osmium 服务部署");
  EXPECT_EQ(eval("document.title"), "\"第三方节点 · 澄岚\"");
  EXPECT_EQ(eval("document.documentElement.lang"), "\"zh-CN\"");
  EXPECT_EQ(eval("document.querySelector('summary').textContent"), "\"节点和连接顺序\"");
  EXPECT_EQ(eval("document.querySelector('label[for=address]').textContent"), "\"添加 HTTPS 服务站点\"");
  EXPECT_EQ(eval("document.getElementById('go').textContent"), "\"进入所选部署\"");
  EXPECT_EQ(eval("document.getElementById('parallel')"), "null");
  EXPECT_EQ(rows(), "\"*https://osmium.run/\"");
  // The strict policy of the node pages holds: an inline script does not run.
  EXPECT_EQ(eval("(() => { const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
                 " document.head.append(s); return typeof window.__inline; })()"),
            "\"undefined\"");
}

TEST_F(ProviderWindowTest, NodesPageAddsRefusesDuplicatesStopsAt32AndStores) {
  open(ProviderWindowId::kOsmium);
  wait_for_nodes_page("Osmium 服务部署");
  const std::string bad = "\"请输入 https:// 开头的地址，不要包含账号、密码、查询参数或片段。\"";
  for (const char* address : {"http://a.example/", "https://user@a.example/", "https://a.example/?q=1",
                              "https://a.example/#top", "https://a.example/?", "wss://a.example/", "not a url"}) {
    EXPECT_EQ(add(address), bad) << address;
  }
  EXPECT_EQ(add("  https://Deploy.Example:8443/app  "), "\"\"");
  EXPECT_EQ(eval("document.getElementById('address').value"), "\"\"");
  // The new row is the only selected one (radio buttons).
  EXPECT_EQ(rows(), "\"https://osmium.run/ *https://deploy.example:8443/app\"");
  EXPECT_EQ(add("https://deploy.example:8443/app"), "\"该节点已在列表中。\"");
  for (int i = 3; i <= 32; ++i) EXPECT_EQ(add("https://n" + std::to_string(i) + ".example/"), "\"\"");
  EXPECT_EQ(add("https://n33.example/"), "\"已达到 32 个节点上限。\"");
  EXPECT_EQ(eval("document.querySelectorAll('#rows li').length"), "32");
  EXPECT_EQ(eval("JSON.parse(localStorage.getItem('chenglan.provider-nodes.v1.osmium')).rows.length"), "32");
  EXPECT_EQ(eval("JSON.parse(localStorage.getItem('chenglan.provider-nodes.v1.osmium')).rows.filter(r => r.selected).map(r => r.url)"),
            "[\"https://n32.example/\"]");

  // Removing the selected row selects the first remaining one.
  eval("document.querySelectorAll('#rows li')[31].querySelector('.remove').click()");
  EXPECT_EQ(eval("document.querySelectorAll('#rows li input')[0].checked"), "true");
  // The arrow keys on a focused handle move its row by one place.
  eval("document.querySelectorAll('#rows .handle')[0].dispatchEvent(new KeyboardEvent('keydown', {key: 'ArrowDown', bubbles: true}))");
  EXPECT_EQ(eval("JSON.parse(localStorage.getItem('chenglan.provider-nodes.v1.osmium')).rows.slice(0, 2).map(r => r.url)"),
            "[\"https://deploy.example:8443/app\",\"https://osmium.run/\"]");
}

// A real drag with the X pointer: pressing a handle, moving below the next row's centre and
// releasing moves the row down by one and stores the new order.
TEST_F(ProviderWindowTest, DraggingAHandleReordersAndStores) {
  open(ProviderWindowId::kCrossDesk);
  wait_for_nodes_page("CrossDesk 信令节点");
  EXPECT_EQ(add("wss://127.0.0.1:9/"), "\"\"");
  EXPECT_EQ(add("wss://127.0.0.1:10/"), "\"\"");
  // Screen position of the first handle's centre and the rows' height.
  const std::string geometry = eval(
      "(() => { const r = document.querySelectorAll('#rows .handle')[0].getBoundingClientRect();"
      " const h = document.querySelectorAll('#rows li')[0].getBoundingClientRect().height;"
      " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2), Math.round(h)]; })()");
  int x = 0, y = 0, row_height = 0;
  ASSERT_EQ(std::sscanf(geometry.c_str(), "[%d,%d,%d]", &x, &y, &row_height), 3) << geometry;
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window_->web_view())), &origin_x, &origin_y);
  x += origin_x;
  y += origin_y;
  auto xdotool = [](const std::vector<std::string>& args) {
    std::string command = "xdotool";
    for (const std::string& a : args) command += " " + a;
    return std::system(command.c_str()) == 0;
  };
  if (!xdotool({"version", ">/dev/null", "2>&1"})) GTEST_SKIP() << "xdotool is not installed";
  const std::string to = std::to_string(y + row_height * 6 / 5);
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(x), std::to_string(y)}));
  pump_for_a_moment();
  ASSERT_TRUE(xdotool({"mousedown", "1"}));
  pump_for_a_moment();
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(x), std::to_string(y + row_height / 2)}));
  pump_for_a_moment();
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(x), to}));
  pump_for_a_moment();
  ASSERT_TRUE(xdotool({"mouseup", "1"}));
  EXPECT_TRUE(eval_until(
      "JSON.parse(localStorage.getItem('chenglan.provider-nodes.v1.crossdesk') || '{\"rows\":[]}').rows.map(r => r.url).join(' ')",
      "\"wss://127.0.0.1:9/ wss://api.crossdesk.cn:9099/ wss://127.0.0.1:10/\""));
  EXPECT_EQ(rows(), "\"*wss://127.0.0.1:9/ *wss://api.crossdesk.cn:9099/ *wss://127.0.0.1:10/\"");
}

TEST_F(ProviderWindowTest, NodesPageReadsStoredRecordsByTheRules) {
  open(ProviderWindowId::kOsmium);
  wait_for_nodes_page("Osmium 服务部署");
  std::string first_32 = "*https://n0.example/";
  for (int i = 1; i < 32; ++i) first_32 += " https://n" + std::to_string(i) + ".example/";
  const struct {
    const char* name;
    std::string stored;  // a script expression giving the stored text
    std::string rows;
  } cases[] = {
      {"33 rows: only the first 32 come back, none selected selects the first",
       "JSON.stringify({rows: Array.from({length: 33}, (_, i) => ({url: 'https://n' + i + '.example/'}))})", first_32},
      {"invalid and duplicate rows are dropped, selected only when exactly true",
       "JSON.stringify({rows: [{url: 'http://x/'}, {url: 'https://a.example/', selected: 'yes'}, {url: 'https://a.example'}, "
       "{url: 'https://b.example/', selected: true}, 7, {url: 'https://c.example/', selected: true}]})",
       "https://a.example/ *https://b.example/ https://c.example/"},
      {"a stored object replaces the default even when no row survives", "JSON.stringify({rows: [{url: 'ftp://x/'}]})", ""},
      {"unreadable storage gives the default", "'{not json'", "*https://osmium.run/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reload_and_wait("localStorage.setItem('chenglan.provider-nodes.v1.osmium', " + c.stored + "); location.reload()",
                    "Osmium 服务部署");
    EXPECT_EQ(rows(), quote(c.rows));
  }
  EXPECT_EQ(eval("document.querySelectorAll('#rows li').length"), "1");
  reload_and_wait("localStorage.setItem('chenglan.provider-nodes.v1.osmium', JSON.stringify({rows: Array.from({length: 33}, "
                  "(_, i) => ({url: 'https://n' + i + '.example/'}))})); location.reload()",
                  "Osmium 服务部署");
  EXPECT_EQ(eval("document.querySelectorAll('#rows li').length"), "32");
  EXPECT_EQ(eval("document.getElementById('nodes').open"), "true");
  EXPECT_EQ(eval("document.getElementById('go').disabled"), "false");

  // A storage that refuses writes: the choice lives on, with the notice.
  const std::string status = eval(
      "Storage.prototype.setItem = () => { throw new Error('quota'); };"
      "document.querySelectorAll('#rows li')[1].querySelector('input').click();"
      "document.getElementById('status').textContent");
  EXPECT_EQ(status, "\"当前环境无法保存节点，选择仅在本次打开期间有效。\"");
  EXPECT_EQ(eval("document.querySelectorAll('#rows li')[1].querySelector('input').checked"), "true");
}

TEST_F(ProviderWindowTest, PagesOpenNoWindowsAndLaunchNothing) {
  open(ProviderWindowId::kOsmium);
  wait_for_nodes_page("Osmium 服务部署");
  EXPECT_EQ(eval("window.open('chenglan://assets/providers/nodes/index.html#osmium') === null"), "true");
  expect_refused("mailto:someone@example.org");
  // A link with a new-window target opens nothing either.
  const std::string before = uri();
  eval("(() => { const a = document.createElement('a'); a.href = 'https://127.0.0.1:1/'; a.target = '_blank';"
       " document.body.append(a); a.click(); return 1; })()");
  pump_until([&] { return uri() != before; }, 1500);
  EXPECT_EQ(uri(), before);
  expect_refused("chenglan://assets/providers/crossdesk/index.html");
  expect_refused("chenglan://assets/providers/nodes/nodes.css");
  expect_refused("http://127.0.0.1:1/");
}

TEST_F(ProviderWindowTest, UnknownFragmentAsksToChooseAProvider) {
  open(ProviderWindowId::kOsmium);
  wait_for_nodes_page("Osmium 服务部署");
  eval("window.__old_page = true; location.hash = 'nobody'; location.reload(); 1");
  ASSERT_TRUE(eval_until("window.__old_page === undefined ? document.body.textContent.trim() : ''",
                         "\"请从连接设置中选择 Osmium 或 CrossDesk。\""));
}

TEST_F(ProviderWindowTest, WindowCloseFromThePageClosesTheWindow) {
  open(ProviderWindowId::kOsmium);
  wait_for_nodes_page("Osmium 服务部署");
  eval("window.close(); 1");
  EXPECT_TRUE(pump_until([&] { return closed_; }));
}

TEST_F(ProviderWindowTest, CrossDeskGetsItsServersThenForgetsTheFragmentAndViewerCloses) {
  open(ProviderWindowId::kCrossDesk);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(window_->window())), "澄岚远程 · CrossDesk");
  wait_for_nodes_page("CrossDesk 信令节点");
  EXPECT_EQ(eval("document.getElementById('go').textContent"), "\"使用所选信令节点\"");
  EXPECT_EQ(eval("document.querySelector('label[for=address]').textContent"), "\"添加 WSS 信令地址\"");
  EXPECT_EQ(add("https://a.example/"), "\"请输入 wss:// 开头的地址，不要包含账号、密码、查询参数或片段。\"");
  EXPECT_EQ(add("wss://127.0.0.1:9/"), "\"\"");
  EXPECT_EQ(add("wss://[::1]:9/"), "\"\"");
  // Several rows stay selected (check boxes); the parallel choice goes with them.
  eval("document.getElementById('parallel').click(); 1");
  EXPECT_EQ(rows(), "\"*wss://api.crossdesk.cn:9099/ *wss://127.0.0.1:9/ *wss://[::1]:9/\"");
  eval("document.querySelectorAll('#rows li')[0].querySelector('input').click(); document.getElementById('go').click(); 1");
  ASSERT_TRUE(pump_until([&] { return uri().starts_with("chenglan://assets/providers/crossdesk/index.html"); }));
  ASSERT_TRUE(eval_until("typeof window.CrossDeskProvider", "\"object\""));  // its scripts have run
  EXPECT_EQ(eval("document.title"), "\"澄岚远程 · CrossDesk\"");
  EXPECT_EQ(eval("document.getElementById('server').value"), "\"wss://127.0.0.1:9/\\nwss://[::1]:9/\"");
  EXPECT_EQ(eval("document.getElementById('parallel').checked"), "true");
  EXPECT_EQ(eval("location.hash + '|' + location.href"), "\"|chenglan://assets/providers/crossdesk/index.html\"");
  // Neither server listens: the probe ends without a choice.
  EXPECT_TRUE(eval_until("window.CrossDeskClient.chosen", "\"\""));

  expect_refused("chenglan://assets/viewer?x");
  expect_refused("https://127.0.0.1:1/");
  eval("document.getElementById('back').click(); 1");
  EXPECT_TRUE(pump_until([&] { return closed_; }));
}

// The test authority joins the system's trusted certificates for this process and its children
// (the web view's helper processes): a private mount namespace with a bundle bound over the
// system one. Needs root; otherwise the test is skipped.
bool trust_test_authority(const std::filesystem::path& ca_file, const std::filesystem::path& folder) {
  const std::filesystem::path system_bundle = "/etc/ssl/certs/ca-certificates.crt";
  const std::filesystem::path bundle = folder / "bundle.crt";
  {
    std::ifstream system(system_bundle, std::ios::binary);
    std::ifstream ca(ca_file, std::ios::binary);
    std::ofstream out(bundle, std::ios::binary);
    out << system.rdbuf() << "\n" << ca.rdbuf();
  }
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return mount(bundle.c_str(), system_bundle.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

TEST_F(ProviderWindowTest, OsmiumEntersOneDeploymentAndKeepsToItsOrigin) {
  Result<std::unique_ptr<testing::NginxServer>> nginx = testing::NginxServer::start();
  ASSERT_TRUE(nginx.ok()) << nginx.error().text;
  testing::NginxServer& server = *nginx.value();
  server.put("index.html", "<!doctype html><title>Osmium deployment</title><p id=ok>deployment</p>");
  testing::TempDir bundle_dir;
  if (!trust_test_authority(server.ca_file(), bundle_dir.path())) GTEST_SKIP() << "cannot mount a test trust store";

  open(ProviderWindowId::kOsmium);
  wait_for_nodes_page("Osmium 服务部署");
  const std::string deployment = "https://localhost:" + std::to_string(server.port()) + "/";
  EXPECT_EQ(add(deployment), "\"\"");
  eval("document.getElementById('go').click(); 1");
  ASSERT_TRUE(pump_until([&] { return uri() == deployment + "index.html" || uri() == deployment; })) << uri();
  ASSERT_TRUE(eval_until("document.title", "\"Osmium deployment\""));
  ASSERT_TRUE(window_->navigation().recorded_origin.has_value());
  EXPECT_EQ(*window_->navigation().recorded_origin, "https://localhost:" + std::to_string(server.port()));

  // Its own origin stays open; other origins and the nodes page are refused.
  server.put("second.html", "<!doctype html><title>second page</title>");
  eval("location.assign('/second.html'); 1");
  ASSERT_TRUE(eval_until("document.title", "\"second page\""));
  expect_refused("https://127.0.0.1:" + std::to_string(server.port()) + "/");
  expect_refused("chenglan://assets/providers/nodes/index.html#osmium");
  expect_refused("mailto:someone@example.org");
}

// A deployment that cannot be reached shows the program's page, not the web view's bare one,
// and its way back leads to the nodes page, from which the window can go elsewhere.
TEST_F(ProviderWindowTest, OsmiumSiteThatCannotBeReachedShowsAPageWithAWayBack) {
  // A port on which nothing listens any more: the connection is refused at once.
  uint16_t port = 0;
  {
    Result<TcpListener> listener = TcpListener::bind(*SocketAddress::from_ip("127.0.0.1", 0));
    ASSERT_TRUE(listener.ok()) << listener.error().text;
    port = listener->local_address().port();
  }

  open(ProviderWindowId::kOsmium);
  wait_for_nodes_page("Osmium 服务部署");
  const std::string deployment = "https://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_EQ(add(deployment), "\"\"");
  eval("document.getElementById('go').click(); 1");
  ASSERT_TRUE(eval_until("document.getElementById('heading') ? document.getElementById('heading').textContent : ''",
                         "\"无法连接到 127.0.0.1:" + std::to_string(port) + "\""));
  EXPECT_EQ(eval("document.title"), "\"无法打开此服务\"");
  EXPECT_EQ(eval("document.getElementById('back').textContent"), "\"返回节点列表\"");
  EXPECT_EQ(eval("document.getElementById('retry').getAttribute('href')"), "\"" + deployment + "\"");

  eval("document.getElementById('back').click(); 1");
  wait_for_nodes_page("Osmium 服务部署");
  EXPECT_FALSE(window_->navigation().recorded_origin.has_value());
  EXPECT_FALSE(closed_);
}

}  // namespace
}  // namespace jx::provider_window_test
