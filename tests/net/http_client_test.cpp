// The HTTP client against a private nginx with a test certificate authority.

#include "net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/eventually.h"
#include "support/nginx.h"
#include "support/require.h"

namespace jx::http_client_test {
namespace {

using testing::NginxServer;

// One nginx serves the whole suite, so every test here talks to the same server. A test that
// checks a body puts that body itself first and does not rely on the order of the tests.
class HttpClientTest : public ::testing::Test {
 protected:
  // release() hands the server to the raw static pointer, which owns it until TearDownTestSuite
  // deletes it.
  static void SetUpTestSuite() { server_ = testing::require(NginxServer::start(), "nginx").release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // The request trusts the test authority, so a test that wants a refusal changes just one thing
  // in it. `host` goes into the URL only; the server stays the same.
  HttpRequest request(std::string_view path, std::string_view host = "127.0.0.1") const {
    HttpRequest r;
    r.url = server_->url(path, host);
    r.ca_file = server_->ca_file();
    r.headers = {"Accept: application/json"};
    return r;
  }

  static NginxServer* server_;
};

NginxServer* HttpClientTest::server_ = nullptr;

TEST_F(HttpClientTest, FetchesWithTheTestAuthorityAndReportsStatusesWithoutFollowing) {
  server_->put("directory.json", "{\"hello\":1}");
  Result<HttpResponse> ok = http_request(request("directory.json"));
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "{\"hello\":1}");
  EXPECT_FALSE(ok->body_over_limit);

  Result<HttpResponse> missing = http_request(request("missing"));
  ASSERT_TRUE(missing.ok()) << missing.error().text;
  EXPECT_EQ(missing->status, 404);

  // The 301 itself must come back. The body check makes sure that the text put in directory.json
  // above did not arrive by way of the redirect.
  Result<HttpResponse> moved = http_request(request("moved"));
  ASSERT_TRUE(moved.ok()) << moved.error().text;
  EXPECT_EQ(moved->status, 301);
  EXPECT_EQ(moved->body.find("hello"), std::string::npos);
}

TEST_F(HttpClientTest, RefusesServersItCannotVerify) {
  struct Case {
    const char* name;
    HttpRequest request;
    const char* text;
  };
  HttpRequest system_store = request("directory.json");
  system_store.ca_file.clear();
  // Trusting the server's own certificate is not enough: the chain still lacks its issuer, so the
  // error matches that of the system store.
  HttpRequest leaf_only = request("directory.json");
  leaf_only.ca_file = server_->leaf_file();
  HttpRequest other_name = request("directory.json", "127.0.0.2");
  // `scheme` keeps its default here, and plain HTTP is refused. The stop flag test below sets
  // kHttp to get past this.
  HttpRequest plain_http = request("directory.json");
  plain_http.url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/directory.json";
  const Case cases[] = {
      {"system store", system_store, "unable to get local issuer certificate"},
      {"leaf as trust", leaf_only, "unable to get local issuer certificate"},
      {"name not in certificate", other_name, "no alternative certificate subject name matches"},
      {"scheme not allowed", plain_http, "Protocol \"http\" not supported"},
  };
  server_->put("directory.json", "{}");
  for (const Case& c : cases) {
    Result<HttpResponse> got = http_request(c.request);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_NE(got.error().text.find(c.text), std::string::npos) << c.name << ": " << got.error().text;
  }
}

TEST_F(HttpClientTest, StopsTheBodyAtTheLimit) {
  // The limit is 65,536 bytes. A body of exactly that size arrives whole with the flag clear; at
  // 65,537 the flag is set and the last byte is dropped. Going over the limit is not an error: the
  // result stays ok with status 200.
  for (size_t size : {size_t{65'536}, size_t{65'537}, size_t{300'000}}) {
    server_->put("sized.json", std::string(size, 'x'));
    Result<HttpResponse> got = http_request(request("sized.json"));
    ASSERT_TRUE(got.ok()) << size << ": " << got.error().text;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body_over_limit, size > 65'536) << size;
    EXPECT_EQ(got->body.size(), std::min<size_t>(size, 65'536)) << size;
  }
}

TEST_F(HttpClientTest, GivesUpAtTheTimeLimit) {
  HttpRequest slow = request("slow");
  slow.time_limit_ms = 2'000;
  Result<HttpResponse> got = http_request(slow);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, ErrorKind::kTimedOut);
  EXPECT_NE(got.error().text.find("Operation timed out"), std::string::npos) << got.error().text;
}

TEST(HttpClientStopTest, AStopFlagAbortsARunningTransfer) {
  // A server that accepts and never answers: only the stop flag can end the request.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The zeroed port lets the kernel pick a free one, which getsockname reads back below for the
  // URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);

  HttpRequest silent;
  silent.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/usage";
  silent.scheme = HttpScheme::kHttp;
  // Ten minutes, so that the time limit cannot be what ends the request.
  silent.time_limit_ms = 600'000;
  StopFlag stop = make_stop_flag();
  // The null entry comes first: it must neither stop the transfer nor hide the real flag behind
  // it.
  silent.stops = {nullptr, stop};
  // A placeholder that the worker overwrites. It is read only after the join, so it needs no lock.
  Result<HttpResponse> got = Error("not run");
  std::thread worker([&] { got = http_request(silent); });
  pollfd ready{listener, POLLIN, 0};
  // Waiting for the connection before raising the flag makes sure that a transfer already under
  // way is aborted, not one yet to start.
  const bool connected = ::poll(&ready, 1, testing::kGenerousWaitMs) == 1;
  const int connection = connected ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  // Raised even when no connection came, as the join would otherwise wait out the time limit. The
  // assertions follow the join because returning early with a joinable std::thread terminates the
  // program.
  stop->store(true);
  worker.join();
  if (connection >= 0) ::close(connection);
  ::close(listener);
  ASSERT_TRUE(connected);
  ASSERT_FALSE(got.ok());
  // kClosed tells a stop from a time-out, which gives kTimedOut.
  EXPECT_EQ(got.error().kind, ErrorKind::kClosed);
}

TEST(UrlParseTest, ReadsTheParts) {
  // The scheme comes back in lower case, while the host keeps its capitals.
  Result<UrlParts> full = parse_url("HTTPS://user:pw@Example.com:8443/d.json?x=1#frag");
  ASSERT_TRUE(full.ok()) << full.error().text;
  EXPECT_EQ(full->scheme, "https");
  EXPECT_EQ(full->host, "Example.com");
  EXPECT_TRUE(full->has_user);
  EXPECT_TRUE(full->has_password);
  EXPECT_TRUE(full->has_fragment);

  Result<UrlParts> plain = parse_url("https://nodes.example/list.json");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->has_user || plain->has_password || plain->has_fragment);

  // Parsing does not limit the scheme; a caller that accepts only some schemes has to compare it.
  Result<UrlParts> other = parse_url("ftp://nodes.example/list.json");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->scheme, "ftp");

  // In turn: empty, no scheme, a space in the host, and an IPv6 bracket that is never closed.
  for (const char* bad : {"", "nodes.example/list.json", "https://exa mple/", "https://[::1/"}) {
    EXPECT_FALSE(parse_url(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace jx::http_client_test
