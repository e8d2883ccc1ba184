// The relay usage query as the frame update runs it, against the test usage server
// (tools/test_usage_server) on 127.0.0.1:8080 and [::1]:8080: the report reaches the UI state,
// queries are spaced by 60 s and not made while the signal link is offline.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "app_frames.h"
#include "support/eventually.h"

extern char** environ;

namespace jx {
namespace {

// The usage server as a child process; counts the requests it reports.
class UsageServer {
 public:
  UsageServer() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in_, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in_[0], STDIN_FILENO);
    char* argv[] = {const_cast<char*>(JX_USAGE_SERVER_PATH), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in_[0]);
    reader_ = std::thread([this, fd = out[0]] {
      FILE* stream = ::fdopen(fd, "r");
      char line[512];
      while (stream != nullptr && std::fgets(line, sizeof line, stream) != nullptr) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
      }
      if (stream != nullptr) std::fclose(stream);
    });
  }
  ~UsageServer() {
    ::close(in_[1]);  // the server ends with its standard input
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    reader_.join();
  }
  bool ready() { return count("ready") == 1; }
  size_t requests() { return count("request GET /api/client/usage?id="); }

 private:
  size_t count(std::string_view prefix) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const std::string& line : lines_) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }

  pid_t pid_ = -1;
  int in_[2] = {-1, -1};
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class RelayUsageFrames : public testing::AppFrames {
 protected:
  // A frame with the signal link online at `address`, as the connection manager reports it.
  void online_frame(const std::string& address) {
    app->ui.signal_online = true;
    app->ui.signal_address = address;
    frame();
  }
};

TEST_F(RelayUsageFrames, ReportReachesTheUiStateAndQueriesAreSpacedAMinute) {
  UsageServer server;
  ASSERT_TRUE(testing::eventually([&] { return server.ready(); }));
  start();
  EXPECT_FALSE(app->ui.relay_usage.received);

  // Offline: no query.
  frame();
  EXPECT_FALSE(app->ui.relay_usage_queried_at_ms);

  online_frame("127.0.0.1:21116");
  ASSERT_TRUE(app->ui.relay_usage_queried_at_ms);
  ASSERT_TRUE(testing::eventually([&] {
    frame();
    return app->ui.relay_usage.received;
  }));
  EXPECT_EQ(app->ui.relay_usage.trial_used, 1234567890u);
  EXPECT_EQ(app->ui.relay_usage.trial_total, 5000000000u);
  EXPECT_FALSE(app->ui.relay_usage.over);
  char shown[64];
  std::snprintf(shown, sizeof shown, "已记录的中继流量：%.2f GB", app->ui.relay_usage.trial_used / 1e9);
  EXPECT_STREQ(shown, "已记录的中继流量：1.23 GB");
  EXPECT_EQ(server.requests(), 1u);

  // Within 60 s no second query; at 60 s the next one, here over IPv6.
  clock->advance_ms(59'999);
  online_frame("[::1]:21116");
  EXPECT_EQ(runtime.relay_usage.running(), 0u);
  EXPECT_EQ(server.requests(), 1u);
  clock->advance_ms(1);
  app->ui.relay_usage = RelayUsageReport{};
  online_frame("[::1]:21116");
  ASSERT_TRUE(testing::eventually([&] {
    frame();
    return app->ui.relay_usage.received;
  }));
  EXPECT_EQ(server.requests(), 2u);

  // Offline a minute later: still no query.
  clock->advance_ms(60'000);
  const int64_t last = *app->ui.relay_usage_queried_at_ms;
  app->ui.signal_online = false;
  frame();
  EXPECT_EQ(*app->ui.relay_usage_queried_at_ms, last);
}

}  // namespace
}  // namespace jx
