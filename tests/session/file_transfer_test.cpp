#include "session/file_transfer.h"

#include <gtest/gtest.h>

#include <optional>

#include "crypto/sha256.h"
#include "support/file_transfer_support.h"
#include "net/send.h"
#include "session/file_transfer_session.h"
#include "support/eventually.h"
#include "support/fake_clock.h"
#include "support/test_env.h"
#include "viewer_test_support.h"

namespace jx::file_transfer_test {
namespace {

namespace fs = std::filesystem;
using testing::audit_entries;
using testing::FilePump;
using testing::pattern_bytes;
using testing::read_whole;
using testing::eventually;
using testing::write_whole;

// The sending side against a peer the test scripts by hand: the hub's link is `link.viewer`,
// the peer reads `link.host` and answers on it. Acknowledgement waits run on a fake clock.
class FileSendTest : public ::testing::Test {
 protected:
  FileSendTest() { hub.set_link(link.viewer.sender()); }

  fs::path make_file(const std::string& name, const Bytes& bytes) {
    fs::path path = files.path() / name;
    write_whole(path, bytes);
    return path;
  }
  std::optional<FileOffer> next_offer() {
    auto frame = testing::next_of_kind(link.host, MessageKind::kFileOffer);
    if (!frame) return std::nullopt;
    auto offer = parse_file_offer(frame->body);
    return offer.ok() ? std::optional<FileOffer>(*offer) : std::nullopt;
  }
  // Takes chunks from the link until `expected` more bytes came, each at the offset that
  // follows the last; returns the bytes taken.
  uint64_t take_chunks(uint64_t expected) {
    uint64_t bytes = 0;
    while (bytes < expected) {
      auto frame = testing::next_of_kind(link.host, MessageKind::kFileChunk, testing::scaled_wait_ms(testing::kGenerousWaitMs));
      if (!frame) break;
      auto chunk = parse_file_chunk(frame->body);
      EXPECT_TRUE(chunk.ok());
      if (chunk.ok()) {
        EXPECT_EQ(chunk->offset, chunk_bytes + bytes);
        bytes += chunk->data.size();
      }
    }
    chunk_bytes += bytes;
    return bytes;
  }
  void answer(FileAck ack) { ASSERT_TRUE(send_message(link.host.sender(), ack).ok()); }
  std::optional<TransferRecord> record(uint64_t id) { return hub.records().find(id, TransferDirection::kSend); }
  bool finished(uint64_t id) {
    return eventually([&] { return record(id) && record(id)->finished; });
  }
  // True once the sending thread of `id` sits in a wait for an acknowledgement that has not come:
  // it sent no chunk while it read the clock twice. A wait reads the clock as it starts and again
  // before each pass, and a sent chunk shows in the record before the wait that follows it, so
  // two readings with no chunk between them mean the wait has taken its start and blocks.
  bool waiting(uint64_t id) {
    std::optional<uint64_t> bytes;
    int64_t reads_from = 0;
    return eventually([&] {
      const std::optional<TransferRecord> before = record(id);
      const int64_t reads = clock.reads();
      const std::optional<TransferRecord> after = record(id);
      if (!before || before->finished || !after || after->bytes_done != before->bytes_done) return false;
      if (bytes != before->bytes_done) {
        bytes = before->bytes_done;
        reads_from = reads;
        return false;
      }
      return reads >= reads_from + 2;
    });
  }
  // Moves the fake clock on by `ms` once the sending thread of `id` waits, then lets that thread
  // read the moved clock: true when it went on waiting, false when it finished.
  bool advance_while_waiting(uint64_t id, int64_t ms) {
    if (!waiting(id)) return false;
    fake.advance_ms(ms);
    const int64_t reads_from = clock.reads();
    eventually([&] { return clock.reads() >= reads_from + 2 || record(id)->finished; });
    return !record(id)->finished;
  }

  testing::ScopedLocalAppData app_data;
  testing::TempDir files;
  FakeClock fake;
  testing::ReadCountingClock clock{fake};
  testing::LoopbackTransports link = testing::require(testing::sealed_loopback_transports(), "loopback transports");
  FileTransferHub hub{clock};
  SessionFileTransfer viewer_files{hub, files.path() / "downloads"};
  FilePump pump{link.viewer, viewer_files};
  uint64_t chunk_bytes = 0;
};

// The sender builds chunk bodies in one reused buffer; each must be the encoder's bytes, also
// when a shorter chunk follows a longer one.
TEST(FileChunkBodyTest, InPlaceBodiesMatchTheEncoder) {
  struct Case {
    uint64_t file_id;
    uint64_t offset;
    size_t length;
  };
  const Case cases[] = {{1, 0, 65536}, {0x0102030405060708, 0xF0E0D0C0B0A09080, 17}, {7, 65536, 0}, {9, 1, 65536}};
  Bytes body;
  uint8_t seed = 0;
  for (const Case& c : cases) {
    const Bytes data = pattern_bytes(c.length, ++seed);
    ByteView encoded = encode_file_chunk_in_place(body, c.file_id, c.offset, c.length);
    std::span<uint8_t> place = file_chunk_data(body, c.length);
    std::copy(data.begin(), data.end(), place.begin());
    EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), file_chunk_to_bytes(FileChunk{c.file_id, c.offset, data}));
  }
}

TEST_F(FileSendTest, StartFailuresBecomeToasts) {
  make_file("plain.txt", to_bytes("x"));
  fs::create_directory(files.path() / "folder");
  EXPECT_EQ(hub.send_file(files.path() / "folder").toast, "发送失败：只能发送单个文件");
  EXPECT_EQ(hub.send_file(files.path() / "missing.txt").toast, "发送失败：No such file or directory");
  hub.clear_link();
  const SendFileOutcome no_session = hub.send_file(files.path() / "plain.txt");
  EXPECT_FALSE(no_session.started);
  EXPECT_EQ(no_session.toast, "发送失败：没有连接中的会话");
  EXPECT_TRUE(hub.records().snapshot().empty());
}

TEST_F(FileSendTest, OfferThenRefusalFailsAtOnce) {
  const SendFileOutcome outcome = hub.send_file(make_file("r.bin", Bytes(1000, 7)));
  ASSERT_TRUE(outcome.started);
  EXPECT_EQ(outcome.toast, "开始发送 r.bin");
  EXPECT_EQ(outcome.file_id, 1u);
  EXPECT_EQ(next_offer(), (FileOffer{1, "r.bin", 1000}));
  answer(FileAck{1, 0, false});
  ASSERT_TRUE(finished(1));  // no clock movement needed
  EXPECT_EQ(record(1), (TransferRecord{"r.bin", 1, 0, 1000, true, TransferDirection::kSend, true}));
  const auto audit = audit_entries();
  ASSERT_GE(audit.size(), 2u);
  EXPECT_EQ(audit[audit.size() - 2], "发送文件  r.bin (1000 字节)");
  EXPECT_EQ(audit.back(), "文件发送失败  r.bin (0/1000 字节)");
  // The next send takes the next ID; a name that is not UTF-8 is offered with replacements.
  EXPECT_EQ(hub.send_file(make_file("bad\xff.txt", {})).file_id, 2u);
  EXPECT_EQ(next_offer(), (FileOffer{2, "bad\xEF\xBF\xBD.txt", 0}));
}

TEST_F(FileSendTest, SilentPeerFailsAfterFifteenSeconds) {
  ASSERT_TRUE(hub.send_file(make_file("s.bin", Bytes(10))).started);
  ASSERT_TRUE(next_offer().has_value());
  EXPECT_TRUE(advance_while_waiting(1, kFirstAckWaitMs - 1000));
  fake.advance_ms(1000);
  ASSERT_TRUE(finished(1));
  EXPECT_TRUE(record(1)->failed);
}

TEST_F(FileSendTest, KeepsAtMostTwoMebibytesBeyondTheLastAcknowledgement) {
  const Bytes body = pattern_bytes(8 << 20, 3);
  ASSERT_TRUE(hub.send_file(make_file("w.bin", body)).started);
  ASSERT_TRUE(next_offer().has_value());
  answer(FileAck{1, 0, true});
  EXPECT_EQ(take_chunks(kFileAckWindowBytes + kFileChunkBytes), kFileAckWindowBytes + kFileChunkBytes);
  // The sender then waits, and has sent nothing beyond what the peer took.
  ASSERT_TRUE(waiting(1));
  EXPECT_EQ(record(1)->bytes_done, kFileAckWindowBytes + kFileChunkBytes);

  answer(FileAck{1, 1 << 20, true});
  EXPECT_EQ(take_chunks(uint64_t{1} << 20), uint64_t{1} << 20);
  ASSERT_TRUE(waiting(1));
  EXPECT_EQ(record(1)->bytes_done, chunk_bytes);
  // An older offset never moves the window back. Handed to the hub directly so that it is
  // surely taken before the check.
  hub.on_file_ack(FileAck{1, 1 << 19, true});
  ASSERT_TRUE(waiting(1));
  EXPECT_EQ(record(1)->bytes_done, chunk_bytes);

  fake.advance_ms(kWindowAckWaitMs);
  ASSERT_TRUE(finished(1));
  EXPECT_TRUE(record(1)->failed);
  EXPECT_EQ(audit_entries().back(), "文件发送失败  w.bin (3211264/8388608 字节)");
}

TEST_F(FileSendTest, FinalAcknowledgementIsAwaitedThirtySeconds) {
  ASSERT_TRUE(hub.send_file(make_file("f.txt", to_bytes("hello"))).started);
  ASSERT_TRUE(next_offer().has_value());
  answer(FileAck{1, 0, true});
  EXPECT_EQ(take_chunks(5), 5u);
  EXPECT_TRUE(advance_while_waiting(1, kFinalAckWaitMs - 1000));
  answer(FileAck{1, 5, true});
  ASSERT_TRUE(finished(1));
  EXPECT_EQ(record(1), (TransferRecord{"f.txt", 1, 5, 5, true, TransferDirection::kSend, false}));
  EXPECT_EQ(audit_entries().back(), "文件发送完成  f.txt (5/5 字节)");
}

// Two complete ends over one loopback connection: each side has its own hub, its own downloads
// folder and a pump standing in for its session's receiving thread. Waits run on a fake clock.
class FileTransferLoopbackTest : public ::testing::Test {
 protected:
  FileTransferLoopbackTest() {
    viewer_hub.set_link(link.viewer.sender());
    host_hub.set_link(link.host.sender());
  }
  fs::path make_file(const std::string& name, const Bytes& bytes) {
    fs::path path = sources.path() / name;
    write_whole(path, bytes);
    return path;
  }
  static bool ended(FileTransferHub& hub, uint64_t id, TransferDirection direction, int timeout_ms = 20000) {
    return eventually(
        [&] {
          auto r = hub.records().find(id, direction);
          return r && r->finished;
        },
        timeout_ms);
  }

  testing::ScopedLocalAppData app_data;
  testing::TempDir sources;
  testing::TempDir viewer_downloads;
  testing::TempDir host_downloads;
  testing::LoopbackTransports link = testing::require(testing::sealed_loopback_transports(), "loopback transports");
  FakeClock clock;
  FileTransferHub viewer_hub{clock};
  FileTransferHub host_hub{clock};
  SessionFileTransfer viewer_files{viewer_hub, viewer_downloads.path()};
  SessionFileTransfer host_files{host_hub, host_downloads.path()};
  std::optional<FilePump> viewer_pump{std::in_place, link.viewer, viewer_files};
  std::optional<FilePump> host_pump{std::in_place, link.host, host_files};
};

TEST_F(FileTransferLoopbackTest, FilesCrossBothWaysByteIdentical) {
  const Bytes big = pattern_bytes(9 << 20 | 12345, 4);
  const Bytes other = pattern_bytes(3 << 20, 5);
  const SendFileOutcome up = viewer_hub.send_file(make_file("big.bin", big));
  const SendFileOutcome up_empty = viewer_hub.send_file(make_file("empty", {}));
  const SendFileOutcome down = host_hub.send_file(make_file("other.dat", other));
  ASSERT_TRUE(up.started && up_empty.started && down.started);

  ASSERT_TRUE(ended(viewer_hub, up.file_id, TransferDirection::kSend));
  ASSERT_TRUE(ended(viewer_hub, up_empty.file_id, TransferDirection::kSend));
  ASSERT_TRUE(ended(host_hub, down.file_id, TransferDirection::kSend));
  EXPECT_EQ(sha256(read_whole(host_downloads.path() / "big.bin")), sha256(big));
  EXPECT_EQ(sha256(read_whole(viewer_downloads.path() / "other.dat")), sha256(other));
  EXPECT_TRUE(fs::exists(host_downloads.path() / "empty"));
  EXPECT_EQ(testing::names_in(host_downloads.path()), (std::vector<std::string>{"big.bin", "empty"}));

  for (const auto& [hub, id, size] :
       {std::tuple{&viewer_hub, up.file_id, big.size()}, std::tuple{&viewer_hub, up_empty.file_id, size_t{0}},
        std::tuple{&host_hub, down.file_id, other.size()}}) {
    auto sent = hub->records().find(id, TransferDirection::kSend);
    EXPECT_FALSE(sent->failed);
    EXPECT_EQ(sent->bytes_done, size);
  }
  auto received = host_hub.records().find(up.file_id, TransferDirection::kReceive);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(*received,
            (TransferRecord{"big.bin", up.file_id, big.size(), big.size(), true, TransferDirection::kReceive, false}));
  EXPECT_TRUE(eventually([&] { return viewer_hub.sends_in_progress() == 0 && host_hub.sends_in_progress() == 0; }));
}

TEST_F(FileTransferLoopbackTest, SessionEndingMidTransferRemovesThePartAndFailsBothRecords) {
  const Bytes big = pattern_bytes(128 << 20, 6);
  const SendFileOutcome up = viewer_hub.send_file(make_file("huge.bin", big));
  ASSERT_TRUE(up.started);
  ASSERT_TRUE(eventually([&] {
    auto r = host_hub.records().find(up.file_id, TransferDirection::kReceive);
    return r && r->bytes_done > 0;
  }));
  // The host's session ends: its receiving thread stops, then the tools hear of it.
  link.host.close();
  host_pump.reset();
  host_files.on_session_end();

  EXPECT_TRUE(testing::names_in(host_downloads.path()).empty());
  auto received = host_hub.records().find(up.file_id, TransferDirection::kReceive);
  EXPECT_TRUE(received->finished && received->failed);
  // The sender learns of it from a failed send or, waiting for the window, from the time-out:
  // the fake clock moves on by a whole window wait at each look, whenever that wait began.
  ASSERT_TRUE(eventually([&] {
    clock.advance_ms(kWindowAckWaitMs);
    auto r = viewer_hub.records().find(up.file_id, TransferDirection::kSend);
    return r && r->finished;
  }));
  auto sent = viewer_hub.records().find(up.file_id, TransferDirection::kSend);
  EXPECT_TRUE(sent->failed);
  EXPECT_LT(sent->bytes_done, big.size());
}

}  // namespace
}  // namespace jx::file_transfer_test
