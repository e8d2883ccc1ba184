// jx_test_account_gateway: an account gateway for the tests, plain HTTP on 127.0.0.1 only
// (cpp-httplib). Exits at the end of standard input.
//
//   jx_test_account_gateway [--port P]      (0 or missing: a free port)
//
// Endpoints, unless a queued answer (below) comes first:
//   POST /account/device/start   200 and the start record ("set start").
//   POST /account/device/token   by the login's state: pending 400 authorization_pending;
//                                approved 200 and the grant ("set grant"), whose token becomes
//                                valid; denied 400 access_denied; expired 400 expired_token.
//   GET  /account/devices, GET /account/tailscale/devices
//                                200 and the list ("set devices" / "set tailnet") for a valid
//                                bearer token, else 401.
//   POST /account/logout         a valid bearer: 200 {"ok":true} and the token is void; else 401.
// In every record text "{origin}" stands for "http://127.0.0.1:PORT".
//
// Standard output, one line each:
//   ready PORT | ok | error TEXT
//   request METHOD PATH bearer=TOKEN|- body=BODY      (the only place a token is printed)
//
// Standard input, one command a line; each answers "ok":
//   approve | deny | expire | pending           how token polls are answered (initially pending)
//   set start|grant|devices|tailnet JSON        the record answered (the rest of the line)
//   valid TOKEN                                 a token the gateway accepts
//   sync                                        nothing (its "ok" follows the lines before it)
//   once PATH status CODE [BODY]                the next request to PATH gets this answer
//   once PATH redirect                          ... 302 to "/elsewhere"
//   once PATH big N                             ... 200, the devices record padded with spaces
//                                                   to exactly N bytes
//   once PATH cut                               ... 200 announcing 1000 bytes, sending 10, closing
//   once PATH drip                              ... 200, one byte every 100 ms (4000 bytes)
//   once PATH delay MS                          ... the usual answer, MS milliseconds late
//   once PATH duplicate                         ... 200 with a record holding one key twice

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace {

struct Once {
  std::string mode;
  int status = 200;
  std::string body;
  long number = 0;
};

std::mutex g_mutex;
std::map<std::string, std::deque<Once>> g_once;
std::set<std::string> g_valid;
std::string g_state = "pending";
std::string g_origin;
std::map<std::string, std::string> g_records = {
    {"start",
     R"({"user_code":"WDJB-MJHT","device_code":"dev-code-1","verification_uri":"{origin}/account/activate","interval":0,"expires_in":600})"},
    {"grant", R"({"access_token":"tok-A1b2","token_type":"bearer","scope":"devices:read"})"},
    {"devices",
     R"({"account":"张三","devices":[{"id":"123456789","name":"办公室电脑","platform":"Windows","online":true,"last_seen":1},{"id":"987654321","name":"家里","platform":"Linux","online":false,"last_seen":2}]})"},
    {"tailnet",
     R"({"configured":true,"devices":[{"id":"n1","name":"nas","addresses":["100.64.0.1","fd7a::1"],"os":"linux"}]})"},
};

void emit(const std::string& line) {
  std::lock_guard lock(g_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string printable(const std::string& text) {
  std::string out;
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  if (out.size() > 256) out.resize(256);
  return out;
}

std::string with_origin(std::string text) {
  const std::string key = "{origin}";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), g_origin);
    at += g_origin.size();
  }
  return text;
}

std::string bearer_of(const httplib::Request& req) {
  const std::string value = req.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  if (value.compare(0, prefix.size(), prefix) != 0) return std::string();
  return value.substr(prefix.size());
}

std::string record(const std::string& name) {
  std::lock_guard lock(g_mutex);
  return with_origin(g_records[name]);
}

void json(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

// The endpoint's own answer.
void usual(const httplib::Request& req, httplib::Response& res) {
  const std::string token = bearer_of(req);
  bool valid = false;
  std::string state;
  {
    std::lock_guard lock(g_mutex);
    valid = !token.empty() && g_valid.count(token) > 0;
    state = g_state;
  }
  if (req.path == "/account/device/start") {
    json(res, 200, record("start"));
  } else if (req.path == "/account/device/token") {
    if (state == "approved") {
      const std::string grant = record("grant");
      const size_t key = grant.find("\"access_token\":\"");
      if (key != std::string::npos) {
        const size_t from = key + 16;
        std::lock_guard lock(g_mutex);
        g_valid.insert(grant.substr(from, grant.find('"', from) - from));
      }
      json(res, 200, grant);
    } else if (state == "denied") {
      json(res, 400, R"({"error":"access_denied"})");
    } else if (state == "expired") {
      json(res, 400, R"({"error":"expired_token"})");
    } else {
      json(res, 400, R"({"error":"authorization_pending"})");
    }
  } else if (req.path == "/account/devices" || req.path == "/account/tailscale/devices") {
    if (!valid) {
      json(res, 401, R"({"error":"unauthorized"})");
      return;
    }
    json(res, 200, record(req.path == "/account/devices" ? "devices" : "tailnet"));
  } else if (req.path == "/account/logout") {
    if (!valid) {
      json(res, 401, R"({"error":"unauthorized"})");
      return;
    }
    {
      std::lock_guard lock(g_mutex);
      g_valid.erase(token);
    }
    json(res, 200, R"({"ok":true})");
  } else {
    json(res, 404, R"({"error":"not_found"})");
  }
}

void handle(const httplib::Request& req, httplib::Response& res) {
  const std::string token = bearer_of(req);
  emit("request " + req.method + " " + req.path + " bearer=" + (token.empty() ? "-" : printable(token)) +
       " body=" + printable(req.body));
  std::optional<Once> once;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_once.find(req.path);
    if (it != g_once.end() && !it->second.empty()) {
      once = it->second.front();
      it->second.pop_front();
    }
  }
  if (!once) return usual(req, res);
  if (once->mode == "status") {
    res.status = once->status;
    if (!once->body.empty()) res.set_content(with_origin(once->body), "application/json");
  } else if (once->mode == "redirect") {
    res.set_redirect("/elsewhere", 302);
  } else if (once->mode == "big") {
    std::string body = record("devices");
    if (static_cast<long>(body.size()) < once->number) body.append(static_cast<size_t>(once->number) - body.size(), ' ');
    json(res, 200, body);
  } else if (once->mode == "cut") {
    res.status = 200;
    res.set_content_provider(1000, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;
      sink.write("{\"account\"", 10);
      return true;
    });
  } else if (once->mode == "drip") {
    res.status = 200;
    res.set_content_provider(4000, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      sink.write(" ", 1);
      return true;
    });
  } else if (once->mode == "delay") {
    std::this_thread::sleep_for(std::chrono::milliseconds(once->number));
    usual(req, res);
  } else if (once->mode == "duplicate") {
    json(res, 200, R"({"account":"a","account":"b","devices":[]})");
  }
}

void command(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  auto rest = [&in] {
    std::string text;
    std::getline(in, text);
    if (!text.empty() && text.front() == ' ') text.erase(0, 1);
    return text;
  };
  std::lock_guard lock(g_mutex);
  if (verb == "approve") {
    g_state = "approved";
  } else if (verb == "deny") {
    g_state = "denied";
  } else if (verb == "expire") {
    g_state = "expired";
  } else if (verb == "pending") {
    g_state = "pending";
  } else if (verb == "set") {
    std::string name;
    in >> name;
    g_records[name] = rest();
  } else if (verb == "sync") {
    // Nothing: the answer follows every request line printed before it.
  } else if (verb == "valid") {
    std::string token;
    in >> token;
    g_valid.insert(token);
  } else if (verb == "once") {
    std::string path;
    Once once;
    in >> path >> once.mode;
    if (once.mode == "status") {
      in >> once.status;
      once.body = rest();
    } else if (once.mode == "big" || once.mode == "delay") {
      in >> once.number;
    }
    g_once[path].push_back(once);
  } else {
    std::printf("error unknown command\n");
    std::fflush(stdout);
    return;
  }
  std::printf("ok\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--port") port = std::atoi(argv[i + 1]);
  }
  httplib::Server server;
  server.set_keep_alive_max_count(1);
  server.Get(".*", handle);
  server.Post(".*", handle);
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    emit("error cannot listen");
    return 2;
  }
  g_origin = "http://127.0.0.1:" + std::to_string(port);
  std::thread serving([&server] { server.listen_after_bind(); });
  emit("ready " + std::to_string(port));
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty()) command(line);
  }
  server.stop();
  serving.join();
  return 0;
}
