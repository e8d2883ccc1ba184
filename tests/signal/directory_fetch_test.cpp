// The directory state's fetches from a private nginx: acceptance and the sequence rule, the
// cache file, failures, the schedule on the fake clock, one fetch at a time, stopping, and the
// work done outside the manifest lock.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "base/files.h"
#include "signal/directory.h"
#include "signal/directory_test_util.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/nginx.h"
#include "support/require.h"
#include "support/test_env.h"

namespace jx::directory_fetch_test {
namespace {

using testing::ManifestSpec;
using testing::NginxServer;
using testing::SigningKey;

constexpr uint64_t kNow = testing::kFakeClockStartWallNs / 1'000'000'000;
constexpr uint64_t kHour = 3'600;

const SigningKey& signer() {
  static const SigningKey key(11);
  return key;
}

ManifestSpec spec_with(uint64_t sequence, uint64_t issued_at = kNow - 60, uint64_t expires_at = kNow + 10 * kHour) {
  ManifestSpec spec;
  spec.sequence = sequence;
  spec.issued_at = issued_at;
  spec.expires_at = expires_at;
  spec.signals = {"sig1.example:21116", "sig2.example:21116"};
  return spec;
}

using testing::read_text;

std::vector<std::filesystem::path> temp_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (is_temp_file_name(entry.path().filename().string())) out.push_back(entry.path());
  }
  return out;
}

class DirectoryFetchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = testing::require(NginxServer::start(), "nginx").release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // A state whose source names `path` on the server (or `url` when given).
  std::shared_ptr<NodeDirectoryState> open_state(std::string_view path, NodeDirectoryOptions options = {},
                                                 bool trust_test_authority = true, std::string url = {}) {
    if (url.empty()) url = server_->url(path);
    std::ofstream(data_.path() / std::string(kDirectorySourceFileName), std::ios::trunc)
        << testing::source_text(url, signer().public_hex());
    if (trust_test_authority && options.https.ca_file.empty()) options.https.ca_file = server_->ca_file();
    options.clock = &clock_.clock();
    options.fetches = fetches_;
    Result<std::shared_ptr<NodeDirectoryState>> state = open_node_directory(data_.path(), std::move(options));
    EXPECT_TRUE(state.ok()) << state.error().text;
    return state.ok() ? *state : nullptr;
  }

  // Moves the monotonic clock to the next fetch time, starts the fetch and waits for its outcome.
  Status fetch(NodeDirectoryState& state) {
    clock_->set_monotonic_ms(std::max(clock_->monotonic_ms(), state.schedule().next_fetch_ms));
    state.refresh_if_due();
    EXPECT_TRUE(testing::eventually([&] { return state.last_fetch_status().has_value(); }));
    std::optional<Status> status = state.last_fetch_status();
    return status ? *status : Status(Error("no outcome"));
  }

  int64_t delay_ms(const NodeDirectoryState& state) { return state.schedule().next_fetch_ms - clock_->monotonic_ms(); }

  std::filesystem::path cache() const { return data_.path() / kDirectoryCacheFileName; }

  static NginxServer* server_;
  testing::LastingFakeClock clock_;
  std::shared_ptr<DirectoryFetchCount> fetches_ = std::make_shared<DirectoryFetchCount>();
  testing::TempDir data_;
};

NginxServer* DirectoryFetchTest::server_ = nullptr;

TEST_F(DirectoryFetchTest, AcceptsOnlyForwardAndWritesTheCacheOnlyWhenNew) {
  const std::string first = testing::signed_document(signer(), spec_with(5));
  server_->put("seq.json", first);
  auto state = open_state("seq.json");
  ASSERT_NE(state, nullptr);

  Status got = fetch(*state);
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(read_text(cache()), first);
  ASSERT_TRUE(state->accepted_manifest().has_value());
  EXPECT_EQ(state->accepted_manifest()->sequence, 5u);
  ASSERT_TRUE(state->cached_manifest().has_value());
  EXPECT_EQ(state->cached_manifest()->signal_nodes, spec_with(5).signals);
  EXPECT_EQ(delay_ms(*state), 3'600'000);
  EXPECT_TRUE(temp_files(data_.path()).empty());

  struct stat before {};
  ASSERT_EQ(::stat(cache().c_str(), &before), 0);
  got = fetch(*state);
  ASSERT_TRUE(got.ok()) << got.error().text;
  struct stat after {};
  ASSERT_EQ(::stat(cache().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  ManifestSpec changed = spec_with(5);
  changed.relays = {"relay9.example:21117"};
  ManifestSpec tomorrow = spec_with(7, kNow + 24 * kHour, kNow + 48 * kHour);
  struct Refusal {
    const char* name;
    std::string document;
    std::string_view text;
  };
  const Refusal refusals[] = {
      {"same sequence, one relay changed", testing::signed_document(signer(), changed), kDirectoryRollback},
      {"lower sequence", testing::signed_document(signer(), spec_with(4)), kDirectoryRollback},
      {"valid from tomorrow", testing::signed_document(signer(), tomorrow), kDirectoryNotValidNow},
      {"expired a second ago", testing::signed_document(signer(), spec_with(8, kNow - kHour, kNow)),
       kDirectoryNotValidNow},
  };
  for (const Refusal& r : refusals) {
    server_->put("seq.json", r.document);
    got = fetch(*state);
    ASSERT_FALSE(got.ok()) << r.name;
    EXPECT_EQ(got.error().text, r.text) << r.name;
    EXPECT_EQ(read_text(cache()), first) << r.name;
    EXPECT_EQ(state->accepted_manifest()->sequence, 5u) << r.name;
    EXPECT_EQ(state->accepted_manifest()->relays, spec_with(5).relays) << r.name;
    EXPECT_EQ(delay_ms(*state), 60'000) << r.name;
    EXPECT_TRUE(temp_files(data_.path()).empty()) << r.name;
  }

  const std::string next = testing::signed_document(signer(), spec_with(6));
  server_->put("seq.json", next);
  got = fetch(*state);
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(read_text(cache()), next);
  EXPECT_EQ(state->accepted_manifest()->sequence, 6u);

  // A new registration starts from the cache the last one left.
  auto reopened = open_state("seq.json");
  ASSERT_NE(reopened, nullptr);
  ASSERT_TRUE(reopened->accepted_manifest().has_value());
  EXPECT_EQ(reopened->accepted_manifest()->sequence, 6u);
}

TEST_F(DirectoryFetchTest, FailuresKeepTheCacheAndRetryAfterAMinute) {
  const std::string cached = testing::signed_document(signer(), spec_with(5));
  std::ofstream(cache(), std::ios::binary) << cached;
  server_->put("big.json", std::string(65'537, ' '));
  server_->put("junk.json", "not a document");
  server_->put("good.json", testing::signed_document(signer(), spec_with(9)));

  struct Case {
    const char* name;
    std::string path;
    std::string url;  // empty: the path on 127.0.0.1
    std::filesystem::path ca_file;
    bool trust_test_authority = true;
    int64_t time_limit_ms = 15'000;
    std::string text;  // exact, or a part of libcurl's text after '~'
  };
  const Case cases[] = {
      {"404", "missing", "", {}, true, 15'000, std::string(kDirectoryHttpStatus)},
      {"301 not followed", "moved", "", {}, true, 15'000, std::string(kDirectoryHttpStatus)},
      {"65,537 bytes", "big.json", "", {}, true, 15'000, std::string(kDirectoryTooLarge)},
      {"not a document", "junk.json", "", {}, true, 15'000, "~parse error"},
      {"too slow", "slow", "", {}, true, 2'000, "~Operation timed out"},
      {"system store only", "good.json", "", {}, false, 15'000, "~unable to get local issuer certificate"},
      {"server certificate as trust", "good.json", "", server_->leaf_file(), true, 15'000,
       "~unable to get local issuer certificate"},
      {"name not in the certificate", "good.json", server_->url("good.json", "127.0.0.2"), {}, true, 15'000,
       "~no alternative certificate subject name matches"},
  };
  for (const Case& c : cases) {
    NodeDirectoryOptions options;
    options.https.ca_file = c.ca_file;
    options.https.time_limit_ms = c.time_limit_ms;
    auto state = open_state(c.path, options, c.trust_test_authority, c.url);
    ASSERT_NE(state, nullptr) << c.name;
    Status got = fetch(*state);
    ASSERT_FALSE(got.ok()) << c.name;
    if (c.text.starts_with("~")) {
      EXPECT_NE(got.error().text.find(c.text.substr(1)), std::string::npos) << c.name << ": " << got.error().text;
    } else {
      EXPECT_EQ(got.error().text, c.text) << c.name;
    }
    EXPECT_EQ(read_text(cache()), cached) << c.name;
    EXPECT_EQ(state->accepted_manifest()->sequence, 5u) << c.name;
    EXPECT_EQ(delay_ms(*state), 60'000) << c.name;
  }
}

TEST_F(DirectoryFetchTest, TheNextFetchFollowsHalfTheRemainingValidity) {
  struct Case {
    uint64_t remaining_secs;
    int64_t delay_ms;
  };
  const Case cases[] = {{10 * kHour, 3'600'000}, {7'201, 3'600'000}, {7'199, 3'599'000}, {90, 45'000}, {3, 1'000},
                        {1, 1'000}};
  uint64_t sequence = 1;
  auto state = open_state("schedule.json");
  ASSERT_NE(state, nullptr);
  for (const Case& c : cases) {
    server_->put("schedule.json", testing::signed_document(signer(), spec_with(sequence++, kNow - 10, kNow + c.remaining_secs)));
    Status got = fetch(*state);
    ASSERT_TRUE(got.ok()) << c.remaining_secs << ": " << got.error().text;
    EXPECT_EQ(delay_ms(*state), c.delay_ms) << c.remaining_secs;
  }
}

TEST_F(DirectoryFetchTest, ACacheThatCannotBeReplacedLeavesNoTemporaryFile) {
  server_->put("blocked.json", testing::signed_document(signer(), spec_with(4)));
  auto state = open_state("blocked.json");
  ASSERT_NE(state, nullptr);
  std::filesystem::create_directories(cache() / "occupied");
  Status got = fetch(*state);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, ErrorKind::kIo) << got.error().text;
  EXPECT_TRUE(temp_files(data_.path()).empty());
  EXPECT_FALSE(state->accepted_manifest().has_value());
  EXPECT_FALSE(state->cached_manifest().has_value());
  EXPECT_EQ(delay_ms(*state), 60'000);
}

// Starts threads through spawn_thread and counts them; marks when a body returned.
struct CountingStarter {
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> ended = std::make_shared<std::atomic<int>>(0);
  bool fail = false;

  NodeDirectoryOptions options() const {
    NodeDirectoryOptions o;
    o.start_thread = [started = started, ended = ended, fail = fail](std::string name,
                                                                     std::function<void()> body) -> Result<JoinHandle> {
      ++*started;
      if (fail) return Error("Resource temporarily unavailable");
      return spawn_thread(std::move(name), [ended, body = std::move(body)] {
        body();
        ++*ended;
      });
    };
    return o;
  }
};

TEST_F(DirectoryFetchTest, OneFetchAtATime) {
  CountingStarter starter;
  NodeDirectoryOptions options = starter.options();
  options.https.time_limit_ms = 600'000;
  options.program_stop = make_stop_flag();
  const StopFlag program_stop = options.program_stop;
  auto state = open_state("slow", options);
  ASSERT_NE(state, nullptr);
  state->refresh_if_due();
  EXPECT_EQ(starter.started->load(), 1);
  EXPECT_TRUE(state->schedule().fetch_running);
  for (int i = 0; i < 5; ++i) {
    clock_->advance_ms(3'600'000);
    state->refresh_if_due();
  }
  EXPECT_EQ(starter.started->load(), 1);
  EXPECT_EQ(starter.ended->load(), 0);
  program_stop->store(true);
  EXPECT_TRUE(testing::eventually([&] { return starter.ended->load() == 1; }));
}

TEST_F(DirectoryFetchTest, AStateDroppedDuringItsFetchStillGetsTheCacheWritten) {
  const std::string document = testing::signed_document(signer(), spec_with(6));
  server_->put("dropped.json", document);
  auto state = open_state("dropped.json");
  ASSERT_NE(state, nullptr);
  std::unique_lock<std::mutex> held = state->hold_manifest_lock();
  state->refresh_if_due();
  ASSERT_TRUE(testing::eventually([&] { return temp_files(data_.path()).size() == 1; }));
  state.reset();  // the registration that made it failed; the fetch holds it on
  held.unlock();
  EXPECT_TRUE(fetches_->wait_idle(testing::kGenerousWaitMs));
  EXPECT_EQ(read_text(cache()), document);
  EXPECT_TRUE(temp_files(data_.path()).empty());
}

TEST_F(DirectoryFetchTest, TheProgramStopAbortsAFetch) {
  NodeDirectoryOptions options;
  options.https.time_limit_ms = 600'000;
  options.program_stop = make_stop_flag();
  StopFlag program_stop = options.program_stop;
  auto state = open_state("slow", options);
  ASSERT_NE(state, nullptr);
  state->refresh_if_due();
  program_stop->store(true);
  ASSERT_TRUE(fetches_->wait_idle(testing::kGenerousWaitMs));
  ASSERT_TRUE(state->last_fetch_status().has_value());
  EXPECT_EQ(state->last_fetch_status()->error().kind, ErrorKind::kClosed);
  EXPECT_EQ(delay_ms(*state), 60'000);
}

TEST_F(DirectoryFetchTest, AThreadThatCannotStartIsRetriedAfterAMinute) {
  CountingStarter starter;
  starter.fail = true;
  auto state = open_state("never.json", starter.options());
  ASSERT_NE(state, nullptr);
  state->refresh_if_due();
  EXPECT_EQ(starter.started->load(), 1);
  EXPECT_FALSE(state->schedule().fetch_running);
  ASSERT_TRUE(state->last_fetch_status().has_value());
  EXPECT_FALSE(state->last_fetch_status()->ok());
  EXPECT_EQ(delay_ms(*state), 60'000);
  clock_->advance_ms(59'999);
  state->refresh_if_due();
  EXPECT_EQ(starter.started->load(), 1);
  clock_->advance_ms(1);
  state->refresh_if_due();
  EXPECT_EQ(starter.started->load(), 2);
}

TEST_F(DirectoryFetchTest, DownloadVerifyAndFlushHappenOutsideTheManifestLock) {
  const std::string document = testing::signed_document(signer(), spec_with(3));
  server_->put("locked.json", document);
  auto state = open_state("locked.json");
  ASSERT_NE(state, nullptr);
  {
    std::unique_lock<std::mutex> held = state->hold_manifest_lock();
    state->refresh_if_due();
    std::vector<std::filesystem::path> temps;
    ASSERT_TRUE(testing::eventually([&] {
      temps = temp_files(data_.path());
      return temps.size() == 1 && read_text(temps.front()) == document;
    }));
    EXPECT_FALSE(std::filesystem::exists(cache()));
    EXPECT_TRUE(state->schedule().fetch_running);
  }
  ASSERT_TRUE(testing::eventually([&] { return state->last_fetch_status().has_value(); }));
  EXPECT_TRUE(state->last_fetch_status()->ok());
  EXPECT_EQ(read_text(cache()), document);
  EXPECT_TRUE(temp_files(data_.path()).empty());
  EXPECT_EQ(state->accepted_manifest()->sequence, 3u);
}

TEST_F(DirectoryFetchTest, TheSetUpStartsTheFirstFetch) {
  const std::string document = testing::signed_document(signer(), spec_with(2));
  server_->put("first.json", document);
  std::ofstream(data_.path() / std::string(kDirectorySourceFileName))
      << testing::source_text(server_->url("first.json"), signer().public_hex());
  NodeDirectoryOptions options;
  options.https.ca_file = server_->ca_file();
  options.clock = &clock_.clock();
  std::shared_ptr<NodeDirectory> directory = set_up_node_directory(data_.path(), options);
  ASSERT_NE(directory, nullptr);
  EXPECT_TRUE(testing::eventually([&] { return directory->cached_manifest().has_value(); }));
  EXPECT_EQ(read_text(cache()), document);
}

}  // namespace
}  // namespace jx::directory_fetch_test
