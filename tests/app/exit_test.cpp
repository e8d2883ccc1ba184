// The exit's stop: the program's stop flag is raised and a running directory fetch is waited for.

#include <gtest/gtest.h>

#include <fstream>

#include "app/exit.h"
#include "signal/directory.h"
#include "signal/directory_test_util.h"
#include "support/eventually.h"
#include "support/nginx.h"
#include "support/require.h"
#include "support/test_env.h"

namespace jx {
namespace {

TEST(ProgramExit, StoppingForExitEndsARunningDirectoryFetch) {
  auto server = testing::require(testing::NginxServer::start(), "nginx");
  testing::TempDir data;
  const testing::SigningKey signer(3);
  // "/slow" sends one byte a second: the fetch is still running when the exit comes.
  std::ofstream(data.path() / std::string(kDirectorySourceFileName))
      << testing::source_text(server->url("slow"), signer.public_hex());
  const StopFlag program_stop = make_stop_flag();
  stop_on_exit(program_stop);
  NodeDirectoryOptions options;
  options.https.ca_file = server->ca_file();
  options.https.time_limit_ms = 600'000;
  options.program_stop = program_stop;
  std::shared_ptr<NodeDirectoryState> state = testing::require(open_node_directory(data.path(), options), "directory");
  ASSERT_NE(state, nullptr);
  refresh_node_directory_if_due(*state);
  ASSERT_TRUE(state->schedule().fetch_running);

  EXPECT_TRUE(stop_threads_for_exit(testing::kGenerousWaitMs));
  EXPECT_TRUE(program_stop->load());
  EXPECT_FALSE(state->schedule().fetch_running);
  ASSERT_TRUE(state->last_fetch_status().has_value());
  EXPECT_EQ(state->last_fetch_status()->error().kind, ErrorKind::kClosed);
  EXPECT_TRUE(wait_directory_fetches(0));
}

}  // namespace
}  // namespace jx
