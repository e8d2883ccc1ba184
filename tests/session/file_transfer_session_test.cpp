// File transfer through a running session: the host's threads deliver the viewer's file
// messages to the file tools, refuse offers without the `files` right, and end the tools with
// the session; the viewer's receive thread stores the host's files in its downloads folder and
// drops its partial files when the session ends.

#include "session/file_transfer_session.h"

#include <gtest/gtest.h>

#include "support/file_transfer_support.h"
#include "host_test_support.h"
#include "net/send.h"
#include "platform/clipboard.h"
#include "session/host_session.h"
#include "support/loopback_session.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace jx::file_transfer_session_test {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::pattern_bytes;
using testing::read_whole;

// Runs only the host side as a real session and keeps the viewer's end of the link in the test's
// hands, so that a test can either attach a hub to it or write single messages. Each side has its
// own hub and downloads folder, which lets a test tell which end stored or recorded a file.
class FileTransferHostSessionTest : public ::testing::Test {
 protected:
  // To be called once per test, because the host's end of the link is moved into the session. The
  // null injector, null cursor source and in-memory clipboard keep the session away from a real
  // desktop.
  void start(const HostPermissions& rights) {
    HostEnvironment env;
    env.make_capturer = [] {
      return host_testing::probed_pattern_capturer(64, 48, std::make_shared<host_testing::CaptureProbe>());
    };
    env.make_injector = [] { return std::make_unique<NullInjector>(); };
    env.make_cursor_source = [] { return std::make_unique<NullCursorSource>(); };
    env.clipboard = std::make_shared<MemoryClipboard>();
    env.tools = host_tools;
    session = spawn_host_session_threads(std::move(link.host), kCodecJpegTiles, stop, rights, env);
    // The hub can be linked only now: link.host has been moved from, and the session hands back
    // the transport to send through.
    host_hub.set_link(session.transport);
  }
  // A failed transfer counts as ended too, so callers have to check the record's failed flag
  // separately.
  bool ended(FileTransferHub& hub, uint64_t id, TransferDirection direction) {
    return testing::eventually(
        [&] {
          auto r = hub.records().find(id, direction);
          return r && r->finished;
        },
        10000);
  }
  fs::path make_file(const std::string& name, const Bytes& bytes) {
    testing::write_whole(sources.path() / name, bytes);
    return sources.path() / name;
  }
  // The host's threads use the hub and tools owned by this fixture, so they have to be gone before
  // the members are destroyed. The thread counter is null when a test did not get as far as
  // start().
  void TearDown() override {
    stop->store(true);
    link.viewer.close();
    if (session.running_threads) {
      EXPECT_TRUE(testing::eventually([&] { return session.running_threads->load() == 0; }));
    }
  }

  testing::ScopedLocalAppData app_data;
  testing::TempDir sources;
  testing::TempDir host_downloads;
  testing::TempDir viewer_downloads;
  testing::LoopbackTransports link = testing::require(testing::sealed_loopback_transports(), "loopback transports");
  StopFlag stop = make_stop_flag();
  // The order matters from here on: the hubs are built on the clock and the tools on the hubs, and
  // destruction runs the other way round.
  FakeClock clock;
  FileTransferHub viewer_hub{clock};
  FileTransferHub host_hub{clock};
  std::shared_ptr<FileTransferHostTools> host_tools =
      std::make_shared<FileTransferHostTools>(host_hub, host_downloads.path());
  FileTransferViewerTools viewer_tools{viewer_hub, viewer_downloads.path()};
  HostSession session;
};

TEST_F(FileTransferHostSessionTest, FilesCrossAHostSessionBothWays) {
  // The third flag is the right to transfer files, here the only one granted; the refusal test
  // below grants all the others instead.
  start(HostPermissions{false, false, true, false, false, false});
  viewer_hub.set_link(link.viewer.sender());
  // No viewer session runs in this fixture, so the pump has to take the host's messages off the
  // link and pass them to the viewer's files.
  testing::FilePump viewer_pump{link.viewer, viewer_tools.files()};

  const Bytes up = pattern_bytes(5 << 20, 21);
  const Bytes down = pattern_bytes(700'000, 22);
  const SendFileOutcome sent_up = viewer_hub.send_file(make_file("up.bin", up));
  const SendFileOutcome sent_down = host_hub.send_file(make_file("down.bin", down));
  ASSERT_TRUE(sent_up.started && sent_down.started);
  // Both transfers run at the same time over one link. The files are compared only after both
  // senders' records have ended.
  ASSERT_TRUE(ended(viewer_hub, sent_up.file_id, TransferDirection::kSend));
  ASSERT_TRUE(ended(host_hub, sent_down.file_id, TransferDirection::kSend));
  EXPECT_FALSE(viewer_hub.records().find(sent_up.file_id, TransferDirection::kSend)->failed);
  EXPECT_FALSE(host_hub.records().find(sent_down.file_id, TransferDirection::kSend)->failed);
  EXPECT_EQ(read_whole(host_downloads.path() / "up.bin"), up);
  EXPECT_EQ(read_whole(viewer_downloads.path() / "down.bin"), down);
}

TEST_F(FileTransferHostSessionTest, OfferWithoutTheFilesRightIsRefusedAtOnce) {
  start(HostPermissions{true, true, false, true, true, true});
  viewer_hub.set_link(link.viewer.sender());
  testing::FilePump viewer_pump{link.viewer, viewer_tools.files()};
  const SendFileOutcome sent = viewer_hub.send_file(make_file("no.bin", Bytes(100, 1)));
  ASSERT_TRUE(sent.started);
  ASSERT_TRUE(ended(viewer_hub, sent.file_id, TransferDirection::kSend));  // the fake clock never moved
  EXPECT_TRUE(viewer_hub.records().find(sent.file_id, TransferDirection::kSend)->failed);
  // The host's hub has no record at all, so the offer was turned down before it reached the file
  // tools.
  EXPECT_TRUE(host_hub.records().snapshot().empty());
  EXPECT_TRUE(names_in(host_downloads.path()).empty());
}

TEST_F(FileTransferHostSessionTest, SessionEndDropsTheHostsPartFiles) {
  start(HostPermissions{false, false, true, false, false, false});
  // The viewer offers and sends part of a file by hand, then the session stops.
  ASSERT_TRUE(send_message(link.viewer.sender(), FileOffer{3, "half.bin", 1000}).ok());
  ASSERT_TRUE(send_message(link.viewer.sender(), FileChunk{3, 0, Bytes(400, 9)}).ok());
  // Waits until the host has taken in the 400 bytes; stopping earlier could end the session before
  // there is a part file to remove.
  ASSERT_TRUE(testing::eventually([&] {
    auto r = host_hub.records().find(3, TransferDirection::kReceive);
    return r && r->bytes_done == 400;
  }));
  EXPECT_EQ(names_in(host_downloads.path()), std::vector<std::string>{".half.bin.part"});
  stop->store(true);
  // The folder is looked at only after the last host thread has ended, as the removal is part of
  // the session's end and runs on those threads.
  ASSERT_TRUE(testing::eventually([&] { return session.running_threads->load() == 0; }));
  EXPECT_TRUE(names_in(host_downloads.path()).empty());
  EXPECT_TRUE(host_hub.records().find(3, TransferDirection::kReceive)->failed);
}

// A whole session over 127.0.0.1 (handshake, host threads, viewer threads) with the file tools
// on both ends, the host sending to the viewer.
class FileTransferViewerSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LoopbackOptions options;
    options.force_jpeg = true;
    options.permissions.files = true;
    options.host_environment.make_capturer = [] {
      return host_testing::probed_pattern_capturer(64, 48, std::make_shared<host_testing::CaptureProbe>());
    };
    options.host_environment.make_injector = [] { return std::make_unique<NullInjector>(); };
    options.host_environment.make_cursor_source = [] { return std::make_unique<NullCursorSource>(); };
    options.host_environment.clipboard = std::make_shared<MemoryClipboard>();
    options.host_environment.tools = std::make_shared<FileTransferHostTools>(host_hub, host_downloads.path());
    options.viewer_tools = std::make_shared<FileTransferViewerTools>(viewer_hub, viewer_downloads.path());
    auto started = start_loopback_session(std::move(options));
    ASSERT_TRUE(started.ok()) << started.error().text;
    session = std::move(started).value();
    // The transport exists only once the session has started, so the host's hub cannot send before
    // this call.
    host_hub.set_link(session->host.transport);
  }
  void TearDown() override {
    // A failed assertion in SetUp leaves no session, and there is then nothing to end.
    if (!session) return;
    // The session is ended first, then the viewer's threads are joined and the host's waited for,
    // because both sides use hubs that belong to this fixture.
    session->end();
    session->viewer->join();
    EXPECT_TRUE(testing::eventually([&] { return session->host.running_threads->load() == 0; }));
  }
  std::optional<TransferRecord> viewer_record(uint64_t id) {
    return viewer_hub.records().find(id, TransferDirection::kReceive);
  }

  testing::ScopedLocalAppData app_data;
  testing::TempDir sources;
  testing::TempDir host_downloads;
  testing::TempDir viewer_downloads;
  FakeClock clock;
  FileTransferHub viewer_hub{clock};
  FileTransferHub host_hub{clock};
  std::unique_ptr<LoopbackSession> session;
};

TEST_F(FileTransferViewerSessionTest, HostFileArrivesWholeInTheViewersDownloads) {
  // Several acknowledgement intervals and more than one unacknowledged window, ending mid-chunk.
  const Bytes content = pattern_bytes((5 << 20) + 12'345, 31);
  testing::write_whole(sources.path() / "季度报告.bin", content);
  const SendFileOutcome sent = host_hub.send_file(sources.path() / "季度报告.bin");
  ASSERT_TRUE(sent.started);
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto r = host_hub.records().find(sent.file_id, TransferDirection::kSend);
        return r && r->finished;
      },
      20000));
  EXPECT_FALSE(host_hub.records().find(sent.file_id, TransferDirection::kSend)->failed);
  // The viewer files its record under the ID that the sending hub gave the transfer, so the same
  // number finds it on both ends.
  const auto received = viewer_record(sent.file_id);
  ASSERT_TRUE(received);
  EXPECT_TRUE(received->finished);
  EXPECT_FALSE(received->failed);
  EXPECT_EQ(received->bytes_done, content.size());
  EXPECT_EQ(names_in(viewer_downloads.path()), std::vector<std::string>{"季度报告.bin"});
  EXPECT_EQ(read_whole(viewer_downloads.path() / "季度报告.bin"), content);
}

TEST_F(FileTransferViewerSessionTest, SessionEndDropsTheViewersPartFiles) {
  // The host offers a file and sends part of it by hand, then the session ends.
  ASSERT_TRUE(send_message(session->host.transport, FileOffer{3, "half.bin", 1000}).ok());
  ASSERT_TRUE(send_message(session->host.transport, FileChunk{3, 0, Bytes(400, 9)}).ok());
  // The 400 bytes must have been counted before the session ends, or there might be no part file
  // yet to drop.
  ASSERT_TRUE(testing::eventually([&] {
    auto r = viewer_record(3);
    return r && r->bytes_done == 400;
  }));
  EXPECT_EQ(names_in(viewer_downloads.path()), std::vector<std::string>{".half.bin.part"});
  session->end();
  // After the join the viewer's receive thread can no longer touch the folder, so the listing
  // below is final. TearDown calls end() and join() again, so both have to accept a second call.
  session->viewer->join();
  EXPECT_TRUE(names_in(viewer_downloads.path()).empty());
  const auto dropped = viewer_record(3);
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->finished);
  EXPECT_TRUE(dropped->failed);
  EXPECT_EQ(dropped->bytes_done, 400u);
}

}  // namespace
}  // namespace jx::file_transfer_session_test
