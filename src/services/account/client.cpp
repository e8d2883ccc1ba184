/*
 * Carries out one account request against the gateway: check the stored session, log in with a
 * device code, log out, or fetch the tailnet list. account_request_thread owns the inputs and
 * calls run_account_request, whose Worker first turns the typed text into the origin context that
 * the later steps read. Steps report results as events and hand back an optional error text, which
 * travels in the closing Finished event. The token is kept in the credential store between
 * requests, so a request that needs one reads it from there.
 */
#include "services/account/client.h"

#include <algorithm>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "net/http_client.h"
#include "proto/node_json.h"
#include "services/account/origin.h"

namespace jx {
namespace {

using Json = nlohmann::json;
using Outcome = std::optional<std::string>;  // none: success

// Longest single sleep, and so roughly the longest delay before a waiting login notices a cancel.
constexpr int64_t kSleepStepMs = 100;
constexpr int64_t kSlowDownMs = 5'000;

// Guards only against overflow upwards, which is enough for the clock times and non-negative
// intervals passed here. An interval already at the maximum stays there instead of wrapping to a
// negative time.
int64_t saturating_add(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}

// An HTTP answer (any status), or none when no answer arrived.
struct Answer {
  long status = 0;
  std::string body;
  // The two flags mark a body that must not be parsed; body_fault turns them into error texts.
  bool over_limit = false;
  bool incomplete = false;
};

// Serves one request. It keeps references to the environment and the sender, so both must outlive
// it, and run must set ctx_ before any step that calls the gateway or the store.
class Worker {
 public:
  Worker(const AccountWorkerEnv& env, Sender<AccountEvent>& events, const StopFlag& cancel)
      : env_(env), events_(events), cancel_(cancel), clock_(*env.clock) {}

  Outcome run(std::string_view origin_text, AccountRequest request) {
    Result<GatewayOrigin> origin = normalize_gateway_origin(origin_text);
    if (!origin.ok()) return origin.error().text;
    ctx_ = origin.value();
    switch (request) {
      // Refreshing the devices is the same work as checking the session, because the check ends by
      // fetching the device list.
      case AccountRequest::kCheckSession:
      case AccountRequest::kRefreshDevices: return check_session();
      case AccountRequest::kLogin: return login(trim_unicode(origin_text));
      case AccountRequest::kLogout: return logout();
      case AccountRequest::kLoadTailscaleDevices: return load_tailnet();
    }
    return std::nullopt;
  }

 private:
  void send(AccountEvent event) { send_account_event(env_, events_, std::move(event)); }

  bool stop_raised() const {
    return std::any_of(env_.stops.begin(), env_.stops.end(), [](const StopFlag& f) { return f && f->load(); });
  }
  // Covers both ways to end a request: the panel's cancel flag and the stop flags in the
  // environment. Null flags count as not raised.
  bool cancelled() const { return (cancel_ && cancel_->load()) || stop_raised(); }

  // One HTTP call to the gateway; none when no answer arrived.
  std::optional<Answer> call(const char* method, std::string_view path, std::string body,
                             const std::string* token) {
    HttpRequest request;
    request.url = ctx_.origin + std::string(path);
    request.scheme = ctx_.https ? HttpScheme::kHttps : HttpScheme::kHttp;
    request.method = method;
    if (std::string_view(method) == "POST") request.headers.push_back("Content-Type: application/json");
    // Only calls made for a session carry a token; the device start and poll calls pass null.
    if (token != nullptr) request.headers.push_back("Authorization: Bearer " + *token);
    request.body = std::move(body);
    request.body_limit = kGatewayBodyLimit;
    request.time_limit_ms = env_.time_limit_ms;
    request.ca_file = env_.ca_file;
    request.keep_status_on_failure = true;
    // Only the environment's stops reach the HTTP call. The panel's cancel flag is not among them,
    // so it takes effect at the next cancelled() check and does not abort a call under way.
    request.stops = env_.stops;
    Result<HttpResponse> response = http_request(request);
    // The cause is dropped here; callers with a result to report use the one "unreachable" text.
    if (!response.ok()) return std::nullopt;
    Answer out;
    out.status = response->status;
    out.body = std::move(response->body);
    out.over_limit = response->body_over_limit;
    out.incomplete = response->body_incomplete;
    return out;
  }

  static std::string status_text(long status) { return std::string(kGatewayStatusPrefix) + std::to_string(status); }

  // The reading rules for an answer below status 400 (and a 400 poll answer): redirects, a cut
  // body, the size cap.
  static Outcome body_fault(const Answer& answer) {
    // A redirect is reported before the size and completeness faults, since its body is of no use
    // either way.
    if (answer.status >= 300 && answer.status <= 399) return std::string(kGatewayRedirect);
    if (answer.over_limit) return std::string(kGatewayTooLarge);
    if (answer.incomplete) return std::string(kGatewayUnreadable);
    return std::nullopt;
  }

  // `read_gateway_json`: a general JSON value under the reading rules.
  static Result<Json> read_gateway_json(const Answer& answer) {
    if (Outcome fault = body_fault(answer)) return Error(*fault);
    Result<Json> value = parse_json_strict(answer.body);
    if (!value.ok()) return Error(kGatewayDataInvalid);
    return value;
  }

  Result<std::optional<std::string>> read_token() {
    Result<std::optional<std::string>> stored = env_.store->read(ctx_.credential_target);
    if (!stored.ok()) return Error(std::string(kCredentialReadFailed) + stored.error().text);
    // An empty optional inside a successful result means no token is stored, which callers treat
    // differently from a failed read.
    if (!stored->has_value()) return std::optional<std::string>();
    const std::string& blob = **stored;
    // A stored blob is checked before use, because it goes straight into the Authorization header.
    if (blob.size() > kMaxTokenBytes || !is_valid_utf8(blob) || !is_acceptable_token(blob)) {
      return Error(kCredentialInvalid);
    }
    return stored;
  }

  Result<bool> has_token() {
    Result<std::optional<std::string>> token = read_token();
    if (!token.ok()) return std::move(token).error();
    return token->has_value();
  }

  Outcome store_token(const std::string& token) {
    Result<void> stored = env_.store->write(ctx_.credential_target, token);
    if (!stored.ok()) return std::string(kCredentialWriteFailed) + stored.error().text;
    return std::nullopt;
  }

  Outcome delete_token() {
    Result<void> removed = env_.store->remove(ctx_.credential_target);
    if (!removed.ok()) return std::string(kCredentialDeleteFailed) + removed.error().text;
    return std::nullopt;
  }

  // The closing report of a stored-session request: the presence now, then `earlier`.
  Outcome presence_report(Outcome earlier) {
    // The store is read again because the step before may have deleted the token, as after a 401.
    // If this read fails, its error replaces the earlier one and no LoggedIn event is sent.
    Result<bool> has = has_token();
    if (!has.ok()) return has.error().text;
    send(account_event::LoggedIn{has.value()});
    return earlier;
  }

  // GET of a device list with the token; sends its event on success.
  template <typename List>
  Outcome fetch_list(std::string_view path, const std::string& token, Result<List> (*reader)(std::string_view)) {
    std::optional<Answer> answer = call("GET", path, std::string(), &token);
    if (!answer) return std::string(kGatewayUnreachable);
    // The gateway no longer accepts this token, so it is deleted and the session counts as
    // expired. If the deletion fails, that error is reported instead.
    if (answer->status == 401) {
      if (Outcome failed = delete_token()) return failed;
      return std::string(kSessionExpired);
    }
    // Error statuses are handled before body_fault, whose rules are meant for answers below 400.
    if (answer->status >= 400) return status_text(answer->status);
    if (Outcome fault = body_fault(*answer)) return fault;
    Result<List> list = reader(answer->body);
    if (!list.ok()) return list.error().text;
    send(std::move(list).value());
    return std::nullopt;
  }

  Outcome check_session() {
    Result<bool> has = has_token();
    if (!has.ok()) return has.error().text;
    // Sent before the network call, so the panel learns of a stored token even while the gateway
    // is slow to answer.
    send(account_event::LoggedIn{has.value()});
    if (!has.value()) return std::nullopt;
    // has_token gave only a yes or no, so the token is read again, and it may have gone or become
    // unreadable in between.
    Result<std::optional<std::string>> token = read_token();
    if (!token.ok()) return presence_report(token.error().text);
    if (!token->has_value()) return presence_report(std::string(kNotLoggedIn));
    Outcome fetched = fetch_list<DeviceList>("/account/devices", **token, read_device_list);
    // On success the LoggedIn event above still holds; only a failure needs a fresh presence
    // report.
    if (!fetched) return std::nullopt;
    return presence_report(fetched);
  }

  Outcome load_tailnet() {
    Result<std::optional<std::string>> token = read_token();
    if (!token.ok()) return presence_report(token.error().text);
    if (!token->has_value()) return presence_report(std::string(kNotLoggedIn));
    Outcome fetched = fetch_list<TailscaleList>("/account/tailscale/devices", **token, read_tailscale_list);
    if (!fetched) return std::nullopt;
    return presence_report(fetched);
  }

  Outcome logout() {
    Result<std::optional<std::string>> token = read_token();
    if (!token.ok()) return presence_report(token.error().text);
    // With no token there is nothing to revoke, so this is a success that reports LoggedIn false.
    if (!token->has_value()) return presence_report(std::nullopt);
    std::optional<Answer> answer = call("POST", "/account/logout", "{}", &**token);
    if (!answer) return presence_report(std::string(kGatewayUnreachable));
    // A 401 means the gateway already rejects the token, so the code goes straight on to delete
    // the local copy. Any other answer must confirm the logout first, or the token is kept.
    if (answer->status != 401) {
      if (answer->status >= 400) return presence_report(status_text(answer->status));
      if (answer->status != 200) return presence_report(std::string(kLogoutUnconfirmed));
      Result<Json> value = read_gateway_json(*answer);
      if (!value.ok()) return presence_report(value.error().text);
      const Json& v = value.value();
      // The order matters: on a const JSON object, reading a missing key with [] is undefined, and
      // get<bool> throws for a value that is not a boolean.
      const bool confirmed = v.is_object() && v.contains("ok") && v["ok"].is_boolean() && v["ok"].get<bool>();
      if (!confirmed) return presence_report(std::string(kLogoutUnconfirmed));
    }
    // The argument is evaluated first, so the presence report already sees the store without the
    // token.
    return presence_report(delete_token());
  }

  void sleep_until(int64_t until_ms) {
    for (int64_t now = clock_.monotonic_ms(); now < until_ms && !cancelled(); now = clock_.monotonic_ms()) {
      // The last step is shortened to end on time: a wait of 250 ms sleeps 100, 100 and 50.
      const int64_t step = std::min(kSleepStepMs, until_ms - now);
      if (env_.sleep_ms) {
        env_.sleep_ms(step);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(step));
      }
    }
  }

  // Runs the whole device login: remember the origin, obtain a code, open the browser, poll for
  // the grant, store the token. Each step returns at its first failure, and nothing is stored
  // before the grant has passed its checks.
  Outcome login(std::string_view typed_origin) {
    // 1. The origin as typed (trimmed) is kept for the next start.
    const std::filesystem::path dir = env_.data_dir.empty() ? data_dir() : env_.data_dir;
    Status saved = create_private_dirs(dir);
    if (saved.ok()) saved = write_file_atomic(dir / kAccountOriginFile, typed_origin);
    if (!saved.ok()) return std::string(kOriginSaveFailed) + saved.error().text;

    // 2. Start.
    std::optional<Answer> answer = call("POST", "/account/device/start", "{}", nullptr);
    if (!answer) return std::string(kGatewayUnreachable);
    if (answer->status >= 400) return status_text(answer->status);
    if (Outcome fault = body_fault(*answer)) return fault;
    Result<LoginStart> start = read_login_start(answer->body);
    if (!start.ok()) return start.error().text;

    // 3. The activation page must be the gateway's own.
    Result<UrlOrigin> page = url_origin(start->verification_uri);
    if (!page.ok()) return std::string(kBadVerificationUri);
    // The page must match in origin and exact path, so an answer naming another host or page never
    // reaches the browser.
    if (!page->clean || page->origin != ctx_.origin || page->path != "/account/activate") {
      return std::string(kBadActivationPage);
    }

    // 4. Deadline and interval.
    const int64_t now = clock_.monotonic_ms();
    constexpr uint64_t kMaxSeconds = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1000;
    // Both tests come before the multiplication: the first keeps seconds times 1000 within int64,
    // the second keeps the sum with the current time within it. The second relies on the first
    // through short-circuiting.
    if (start->expires_in > kMaxSeconds ||
        static_cast<int64_t>(start->expires_in) * 1000 > std::numeric_limits<int64_t>::max() - now) {
      return std::string(kInvalidPeriod);
    }
    const int64_t deadline = now + static_cast<int64_t>(start->expires_in) * 1000;
    // Zero becomes one second, so polling cannot spin; a value too large for milliseconds becomes
    // the maximum, and the deadline then limits the wait.
    int64_t interval_ms = start->interval == 0 ? 1000
                          : start->interval > kMaxSeconds ? std::numeric_limits<int64_t>::max()
                                                          : static_cast<int64_t>(start->interval) * 1000;

    // 5-7. Browser, prompt.
    if (!env_.open_url || !env_.open_url(start->verification_uri).ok()) return std::string(kBrowserFailed);
    send(LoginPrompt{start->user_code, start->verification_uri});
    const std::string pending_origin = ctx_.origin;
    if (pending_origin != ctx_.origin) return std::string(kGatewayChanged);

    // 8. Poll until a grant, a refusal, the deadline or a cancel.
    std::string poll_body = "{\"device_code\":";
    // The code comes from the gateway, so it is escaped as a JSON string and not pasted in raw.
    append_json_string(poll_body, start->device_code);
    poll_body += "}";
    std::optional<Answer> granted;
    while (!granted) {
      // The wait never runs past the deadline. With an interval of 5000 ms and 3000 ms left, it
      // wakes after 3000 and reports the code as expired without another poll.
      const int64_t next = std::min(saturating_add(clock_.monotonic_ms(), interval_ms), deadline);
      sleep_until(next);
      if (cancelled()) return std::string(kLoginCancelled);
      if (clock_.monotonic_ms() >= deadline) return std::string(kCodeExpired);
      std::optional<Answer> poll = call("POST", "/account/device/token", poll_body, nullptr);
      // A stop that aborted this poll ends the login like a cancel, whatever was read.
      if (stop_raised()) return std::string(kLoginCancelled);
      if (!poll) return std::string(kGatewayUnreachable);
      // Any status below 400 ends the polling, redirects included; body_fault rejects those after
      // the loop.
      if (poll->status < 400) {
        granted = std::move(poll);
        break;
      }
      if (poll->status != 400) return status_text(poll->status);
      Result<Json> value = read_gateway_json(*poll);
      if (!value.ok()) return value.error().text;
      const Json& v = value.value();
      // A body without a text "error" member leaves the code empty, which falls through to the
      // general refusal below.
      const Json* error = v.is_object() && v.contains("error") && v["error"].is_string() ? &v["error"] : nullptr;
      const std::string code = error != nullptr ? error->get<std::string>() : std::string();
      if (code == "authorization_pending") continue;
      if (code == "slow_down") {
        // The increase is kept for the rest of the login: an interval of 5000 ms becomes 10000,
        // then 15000 on a second slow_down.
        interval_ms = saturating_add(interval_ms, kSlowDownMs);
        continue;
      }
      if (code == "access_denied") return std::string(kLoginDenied);
      if (code == "invalid_grant" || code == "expired_token") return std::string(kCodeInvalid);
      return std::string(kLoginRefused);
    }

    // 9. The grant.
    if (Outcome fault = body_fault(*granted)) return fault;
    Result<LoginGrant> grant = read_login_grant(granted->body);
    if (!grant.ok()) return grant.error().text;
    // The token type may differ in ASCII case, but the scope must match exactly: a wider or
    // additional scope is refused.
    if (!equals_ignore_ascii_case(grant->token_type, "bearer") || grant->scope != "devices:read" ||
        !is_acceptable_token(grant->access_token)) {
      return std::string(kGrantInvalid);
    }

    // 10-11. Keep it, or revoke it at once.
    Outcome kept;
    // A cancel or the deadline may have arrived during the last poll, so both are checked again
    // before the token is stored.
    if (cancelled()) {
      kept = std::string(kLoginCancelled);
    } else if (clock_.monotonic_ms() >= deadline) {
      kept = std::string(kCodeExpired);
    } else {
      kept = store_token(grant->access_token);
    }
    // The gateway has already issued this token, so one that was not kept is logged out there too.
    // That call's result is ignored, and the caller gets the reason the token was not kept.
    if (kept) {
      (void)call("POST", "/account/logout", "{}", &grant->access_token);
      return kept;
    }
    // 12.
    return check_session();
  }

  const AccountWorkerEnv& env_;
  Sender<AccountEvent>& events_;
  StopFlag cancel_;
  Clock& clock_;
  GatewayOrigin ctx_;
};

}  // namespace

void send_account_event(const AccountWorkerEnv& env, Sender<AccountEvent>& events, AccountEvent event) {
  (void)events.try_send(std::move(event));
  // A repaint is requested after each event so that the GUI draws a frame and can pick it up
  // without waiting for user input.
  if (env.repaint) env.repaint->request_repaint_after(0);
}

std::optional<std::string> run_account_request(const AccountWorkerEnv& env, std::string_view origin_text,
                                               AccountRequest request, Sender<AccountEvent>& events,
                                               const StopFlag& cancel) {
  Worker worker(env, events, cancel);
  return worker.run(origin_text, request);
}

void account_request_thread(AccountWorkerEnv env, std::string origin_text, AccountRequest request,
                            Sender<AccountEvent> events, StopFlag cancel) {
  // The environment and sender are this function's own parameters, so they outlive the Worker that
  // refers to them. Finished is sent after run returns, which makes it the last event of the
  // request.
  std::optional<std::string> outcome = run_account_request(env, origin_text, request, events, cancel);
  send_account_event(env, events, account_event::Finished{std::move(outcome)});
}

}  // namespace jx
