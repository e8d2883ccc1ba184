#pragma once
// The account gateway client: one request per worker thread ("jx-account"), reporting to the
// panel through an unbounded channel of `AccountEvent`s that always ends with one `Finished`.
// The access token lives only in the credential store and, during one request, in the
// worker's memory: it never reaches a log, an error text, a file or curl's verbose output.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/repaint.h"
#include "base/result.h"
#include "base/thread.h"
#include "services/account/credential_store.h"
#include "services/account/records.h"

namespace jx {

inline constexpr std::string_view kGatewayUnreachable = "无法连接账号网关，请检查地址和网络";
inline constexpr std::string_view kGatewayStatusPrefix = "账号网关返回 HTTP ";
inline constexpr std::string_view kGatewayRedirect = "账号网关不允许重定向";
inline constexpr std::string_view kGatewayUnreadable = "无法读取网关响应";
inline constexpr std::string_view kGatewayTooLarge = "网关响应过大";
inline constexpr std::string_view kSessionExpired = "授权已失效，请重新登录";
inline constexpr std::string_view kNotLoggedIn = "请先登录澄岚账号";
inline constexpr std::string_view kLogoutUnconfirmed = "网关未确认解绑";
inline constexpr std::string_view kBadVerificationUri = "无效的浏览器授权地址";
inline constexpr std::string_view kBadActivationPage = "网关返回了无效的授权页面";
inline constexpr std::string_view kInvalidPeriod = "授权期限无效";
inline constexpr std::string_view kBrowserFailed = "无法打开系统默认浏览器";
inline constexpr std::string_view kGatewayChanged = "账号网关已改变";
inline constexpr std::string_view kLoginCancelled = "已取消授权";
inline constexpr std::string_view kCodeExpired = "授权码已到期";
inline constexpr std::string_view kLoginDenied = "浏览器已拒绝授权";
inline constexpr std::string_view kCodeInvalid = "授权码已到期或失效";
inline constexpr std::string_view kLoginRefused = "网关未接受授权请求";
inline constexpr std::string_view kGrantInvalid = "网关授权响应无效";
inline constexpr std::string_view kCredentialWriteFailed = "写入 Windows 凭据失败：";
inline constexpr std::string_view kCredentialReadFailed = "读取 Windows 凭据失败：";
inline constexpr std::string_view kCredentialDeleteFailed = "删除 Windows 凭据失败：";
inline constexpr std::string_view kCredentialInvalid = "Windows 账号凭据内容无效";
inline constexpr std::string_view kOriginSaveFailed = "保存账号服务地址失败：";
inline constexpr std::string_view kAccountOriginFile = "account-origin.txt";

inline constexpr size_t kGatewayBodyLimit = 1'048'576;
inline constexpr int64_t kGatewayCallLimitMs = 12'000;

// Opens a URL in the default browser; the error text is the one to show. Blocking (it may wait a
// short while to see the browser start); any thread.
using UrlOpener = std::function<Result<void>(const std::string& url)>;

// How long the sign-in watches the browser's opener: one that fails within this time is
// kBrowserFailed; still running after it counts as opened.
inline constexpr int64_t kBrowserWatchMs = 2'000;

// What every request runs with. Copied into the worker.
struct AccountWorkerEnv {
  std::shared_ptr<CredentialStore> store;
  UrlOpener open_url;  // the program's link opener, watched kBrowserWatchMs; none: every open fails
  std::filesystem::path data_dir;       // where "account-origin.txt" is written
  std::filesystem::path ca_file;        // empty: the system's trusted authorities
  int64_t time_limit_ms = kGatewayCallLimitMs;  // per HTTP call
  Clock* clock = &machine_clock();              // the program sets the runtime's clock
  // Waits up to `ms` (at most 100 per call); null: the thread sleeps. Tests move a fake clock.
  std::function<void(int64_t ms)> sleep_ms;
  // Any of them raised (the program's at exit, the worker's own) aborts a transfer and ends a
  // waiting login like a cancel.
  std::vector<StopFlag> stops;
  std::shared_ptr<RepaintHandle> repaint;       // asked for a repaint after each event
};

// Runs the steps of `request` for the origin text, sending the intermediate events (never
// `Finished`); returns the request's error text, none on success. `cancel` ends a waiting login.
std::optional<std::string> run_account_request(const AccountWorkerEnv& env, std::string_view origin_text,
                                               AccountRequest request, Sender<AccountEvent>& events,
                                               const StopFlag& cancel);

// The worker's body: `run_account_request`, then `Finished` with its outcome, then the sender
// is dropped.
void account_request_thread(AccountWorkerEnv env, std::string origin_text, AccountRequest request,
                            Sender<AccountEvent> events, StopFlag cancel);

// Sends one event; a closed channel discards it silently. Then asks for a repaint.
void send_account_event(const AccountWorkerEnv& env, Sender<AccountEvent>& events, AccountEvent event);

}  // namespace jx
