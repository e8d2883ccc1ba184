/*
 * Feeds file offers and chunks straight into the receiving side of a transfer and reads the
 * acknowledgements it sends back over a loopback link, with no session running. After each
 * exchange the tests compare three traces with those acknowledgements: the files in the downloads
 * folder, the transfer record and the last lines of the audit log. An offer has to come before its
 * chunks, and a file stays under a hidden part name until its bytes are complete. The first tests
 * cover only the naming rules that the transfers then rely on.
 */
#include "session/file_transfer_receive.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include "base/text.h"
#include "support/file_transfer_support.h"
#include "net/send.h"
#include "support/small_disk.h"
#include "support/test_env.h"
#include "viewer_test_support.h"

namespace jx::file_transfer_receive_test {
namespace {

namespace fs = std::filesystem;
using testing::audit_entries;
using testing::names_in;
using testing::pattern_bytes;
using testing::read_whole;

TEST(FileNameTest, OfferedNamesBecomePlainFileNames) {
  // Slash and backslash both separate folders, and the last real component is kept: "dir/." gives
  // "dir", but "dir/.." ends in a parent reference and falls back to "file". Forbidden and control
  // characters each become one underscore. The literal with \x01 is split because a hex escape
  // would otherwise take in the following "b" as another digit.
  const struct {
    std::string offered;
    std::string stored;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"..", "file"},
      {"   ", "file"},
      {"", "file"},
      {"why?.txt", "why_.txt"},
      {"docs\\notes.txt", "notes.txt"},
      {"../x", "x"},
      {"/etc/x", "x"},
      {"a\\b", "b"},
      {"C:\\Users\\me\\a.txt", "a.txt"},
      {"dir/", "dir"},
      {"dir/.", "dir"},
      {"dir/..", "file"},
      {" .hidden. ", "hidden"},
      {"a\x01"
       "b\tc",
       "a_b_c"},
      {"<>:\"|*", "______"},
      {"con", "con"},
      {"报告 2024.docx", "报告 2024.docx"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.offered), c.stored) << c.offered;
}

// Names that show another extension than the one stored: reordered by bidirectional controls,
// split by invisible characters, or pushed out of sight by padding.
TEST(FileNameTest, NamesLoseInvisibleCharactersAndPadding) {
  // Invisible characters vanish, while DEL, C1 controls and invalid bytes each become an
  // underscore. A run of spaces, wide ones included, shrinks to one plain space and disappears
  // before a dot: 60 spaces before ".exe" leave "report.pdf.exe", but before "exe" they leave
  // "report.pdf exe".
  const struct {
    std::string offered;
    std::string stored;
  } cases[] = {
      {"\u202E" "fdp.exe", "fdp.exe"},
      {"invoice\u2066.pdf\u2069.exe", "invoice.pdf.exe"},
      {"report.pdf" + std::string(60, ' ') + ".exe", "report.pdf.exe"},
      {"report.pdf" + std::string(60, ' ') + "exe", "report.pdf exe"},
      {"a\u200E\u200F\u202A\u202B\u202C\u202D\u2067\u2068\u061C" "b.txt", "ab.txt"},
      {"zero\u200B\u200C\u200D\u2060\uFEFF" "width.txt", "zerowidth.txt"},
      {"\uFEFF.hidden", "hidden"},
      {"report.pdf\u3000\u3000\u2003.exe", "report.pdf.exe"},
      {"a\u00A0\u00A0\u2002b.txt", "a b.txt"},
      {"a . . .txt", "a.txt"},
      {"photo.jpg\u200B", "photo.jpg"},
      {"\u202E", "file"},
      {"报告  2024\u3000版.docx", "报告 2024 版.docx"},
      {"bad\xff.txt", "bad_.txt"},
      {"a\x7f" "b\u009B" "31m.txt", "a_b_31m.txt"},
      // Stray bytes around a removed character never join into a new one (here U+202E).
      {"a\xE2\x80" "\u200B" "\xAE.txt", "a___.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.offered), c.stored) << c.offered;
}

TEST(FileNameTest, LongNamesAreBoundedKeepingShortExtensionsAndWholeCharacters) {
  // 1004 bytes go in and the cut falls in the stem, so the short extension survives behind the
  // last "a".
  const std::string ascii = sanitize_file_name(std::string(1000, 'a') + ".txt");
  EXPECT_EQ(ascii.size(), kMaxStoredNameBytes);
  EXPECT_TRUE(ascii.ends_with("a.txt"));

  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "文";  // three bytes each
  const std::string cut = sanitize_file_name(wide);
  EXPECT_LE(cut.size(), kMaxStoredNameBytes);
  // A cut between three-byte characters gives up at most two bytes of the limit; losing more would
  // mean that a whole character was dropped needlessly.
  EXPECT_GE(cut.size(), kMaxStoredNameBytes - 2);
  EXPECT_TRUE(is_valid_utf8(cut));

  // An extension of 400 bytes gets no protection: the name is cut at the limit like one without an
  // extension.
  const std::string long_extension = sanitize_file_name("x." + std::string(400, 'e'));
  EXPECT_EQ(long_extension.size(), kMaxStoredNameBytes);
}

TEST(FileNameTest, PartFileSitsBesideTheTarget) {
  EXPECT_EQ(part_file_path("/d/downloads/x.bin"), fs::path("/d/downloads/.x.bin.part"));
}

TEST(FileNameTest, TargetsSkipTakenNamesAndTheirPartFiles) {
  testing::TempDir dir;
  const fs::path& d = dir.path();
  // The last argument, 77, does not show in any result here; it serves as the number only when
  // every numbered name is taken.
  EXPECT_EQ(choose_target(d, "report.pdf", 77), d / "report.pdf");
  testing::write_whole(d / "report.pdf", {});
  EXPECT_EQ(choose_target(d, "report.pdf", 77), d / "report (1).pdf");
  // Only the part file of "report (1).pdf" exists, not the file itself, yet the name counts as
  // taken, because a running transfer will want it when it completes.
  testing::write_whole(d / ".report (1).pdf.part", {});
  EXPECT_EQ(choose_target(d, "report.pdf", 77), d / "report (2).pdf");

  // A check that follows links would report README as free, since the link's destination does not
  // exist.
  fs::create_symlink(d / "nowhere", d / "README");  // a dangling link is taken too
  EXPECT_EQ(choose_target(d, "README", 77), d / "README (1)");
}

TEST(FileNameTest, AllNumbersTakenFallsBackToTheProcessId) {
  testing::TempDir dir;
  testing::write_whole(dir.path() / "n", {});
  // Takes "n" and then each of "n (1)" up to the highest number tried, so that only the process ID
  // passed in is left to tell the names apart.
  for (int i = 1; i <= kMaxNumberedName; ++i) testing::write_whole(dir.path() / ("n (" + std::to_string(i) + ")"), {});
  EXPECT_EQ(choose_target(dir.path(), "n", 4242), dir.path() / "n (4242)");
}

// One receiving side driven message by message; the test plays the sender on the other end.
class IncomingFilesTest : public ::testing::Test {
 protected:
  // Offers and chunks are handled on the calling thread, and the replies leave through the host
  // end of the link, so they are read from the viewer end.
  void offer(uint64_t id, const std::string& name, uint64_t size) {
    incoming.on_file_offer(FileOffer{id, name, size}, link.host.sender());
  }
  void chunk(uint64_t id, uint64_t offset, Bytes data) {
    incoming.on_file_chunk(FileChunk{id, offset, std::move(data)}, link.host.sender());
  }
  // Returns nothing both when no acknowledgement comes in time and when one cannot be parsed.
  // Tests pass a short timeout to show that no acknowledgement was sent.
  std::optional<FileAck> next_ack(int timeout_ms = 2000) {
    auto frame = testing::next_of_kind(link.viewer, MessageKind::kFileAck, timeout_ms);
    if (!frame) return std::nullopt;
    auto ack = parse_file_ack(frame->body);
    return ack.ok() ? std::optional<FileAck>(*ack) : std::nullopt;
  }
  std::optional<TransferRecord> record(uint64_t id) { return records.find(id, TransferDirection::kReceive); }
  // Streams `bytes` as whole chunks of at most 64 KiB.
  void stream(uint64_t id, const Bytes& bytes, uint64_t from = 0) {
    // The last chunk is clamped to the end of the data and may be short; empty data sends no
    // chunk.
    for (uint64_t at = from; at < bytes.size(); at += kFileChunkBytes) {
      const uint64_t end = std::min<uint64_t>(bytes.size(), at + kFileChunkBytes);
      chunk(id, at, Bytes(bytes.begin() + static_cast<ptrdiff_t>(at), bytes.begin() + static_cast<ptrdiff_t>(end)));
    }
  }

  // Members are built in this order: the app data folder has to be redirected before
  // downloads_dir() is asked for below, and the records have to exist before, and outlive, the
  // receiver that updates them.
  testing::ScopedLocalAppData app_data;
  testing::LoopbackTransports link = testing::require(testing::sealed_loopback_transports(), "loopback transports");
  TransferRecords records;
  IncomingFiles incoming{records, downloads_dir()};
};

TEST_F(IncomingFilesTest, AcceptsStoresAndAcknowledgesEvery512KiB) {
  // The body is 1,573,864 bytes, or 24 chunks of 64 KiB and one of 1000 bytes. Acknowledgements
  // fall after chunks 8, 16 and 24, and the short last chunk brings a final one because the file
  // is complete.
  const Bytes body = pattern_bytes(3 * kReceiverAckIntervalBytes + 1000, 1);
  offer(5, "data.bin", body.size());
  EXPECT_EQ(next_ack(), (FileAck{5, 0, true}));
  stream(5, body);

  EXPECT_EQ(next_ack(), (FileAck{5, kReceiverAckIntervalBytes, true}));
  EXPECT_EQ(next_ack(), (FileAck{5, 2 * kReceiverAckIntervalBytes, true}));
  EXPECT_EQ(next_ack(), (FileAck{5, 3 * kReceiverAckIntervalBytes, true}));
  EXPECT_EQ(next_ack(), (FileAck{5, body.size(), true}));
  EXPECT_EQ(read_whole(incoming.folder() / "data.bin"), body);
  EXPECT_EQ(names_in(incoming.folder()), std::vector<std::string>{"data.bin"});
  EXPECT_EQ(record(5),
            (TransferRecord{"data.bin", 5, body.size(), body.size(), true, TransferDirection::kReceive, false}));
  EXPECT_EQ(incoming.unfinished(), 0u);
  const auto audit = audit_entries();
  // The line for the offer is searched for rather than expected last, since the completion line is
  // written after it.
  EXPECT_NE(std::find(audit.begin(), audit.end(), "接收文件  data.bin (" + std::to_string(body.size()) + ")"),
            audit.end());
  EXPECT_EQ(audit.back(), "文件接收完成  data.bin");
}

TEST_F(IncomingFilesTest, EmptyFileIsStoredWithOneAcknowledgement) {
  offer(1, "empty.txt", 0);
  // The acknowledgement of the offer is also the final one: with no bytes to wait for, the file is
  // stored during the offer itself and no chunk follows.
  EXPECT_EQ(next_ack(), (FileAck{1, 0, true}));
  EXPECT_FALSE(next_ack(200).has_value());
  EXPECT_TRUE(fs::is_regular_file(incoming.folder() / "empty.txt"));
  EXPECT_EQ(fs::file_size(incoming.folder() / "empty.txt"), 0u);
  EXPECT_TRUE(record(1)->finished);
  EXPECT_FALSE(record(1)->failed);
}

TEST_F(IncomingFilesTest, ExistingAndInProgressNamesAreNeverReplaced) {
  testing::write_whole(incoming.folder() / "report.pdf", as_bytes("older"));
  offer(1, "report.pdf", 3);
  // At this point "report (1).pdf" exists only as a part file, so the second offer has to see that
  // and move on to number 2.
  offer(2, "report.pdf", 4);  // while the first is still open
  ASSERT_EQ(next_ack(), (FileAck{1, 0, true}));
  ASSERT_EQ(next_ack(), (FileAck{2, 0, true}));
  // The chunks arrive in the opposite order to the offers, which shows that the ID and not the
  // order decides which file gets the bytes.
  chunk(2, 0, to_bytes("two!"));
  chunk(1, 0, to_bytes("one"));

  EXPECT_EQ(names_in(incoming.folder()), (std::vector<std::string>{"report (1).pdf", "report (2).pdf", "report.pdf"}));
  EXPECT_EQ(read_whole(incoming.folder() / "report.pdf"), to_bytes("older"));
  EXPECT_EQ(read_whole(incoming.folder() / "report (1).pdf"), to_bytes("one"));
  EXPECT_EQ(read_whole(incoming.folder() / "report (2).pdf"), to_bytes("two!"));
}

TEST_F(IncomingFilesTest, TargetCreatedDuringTheTransferIsKept) {
  offer(1, "late.txt", 4);
  ASSERT_EQ(next_ack(), (FileAck{1, 0, true}));
  // The name was free when the offer was accepted and is taken before the last chunk. The final
  // name therefore has to be checked again on completion, where "late.txt" gives way to "late
  // (1).txt".
  testing::write_whole(incoming.folder() / "late.txt", as_bytes("mine"));
  chunk(1, 0, to_bytes("peer"));
  EXPECT_EQ(next_ack(), (FileAck{1, 4, true}));
  EXPECT_EQ(read_whole(incoming.folder() / "late.txt"), to_bytes("mine"));
  EXPECT_EQ(read_whole(incoming.folder() / "late (1).txt"), to_bytes("peer"));
}

TEST_F(IncomingFilesTest, HostileNamesStayInsideTheDownloadsFolder) {
  const fs::path outside = incoming.folder().parent_path();
  uint64_t id = 1;
  for (const char* name : {"../x", "/etc/x", "a\\b", "..\\..\\y"}) {
    offer(id, name, 1);
    ASSERT_EQ(next_ack(), (FileAck{id, 0, true})) << name;
    chunk(id, 0, to_bytes("z"));
    ASSERT_EQ(next_ack(), (FileAck{id, 1, true})) << name;
    ++id;
  }
  // Both "../x" and "/etc/x" reduce to "x", so the second is stored as "x (1)". The two checks
  // below look one and two levels further up for anything written outside the folder.
  EXPECT_EQ(names_in(incoming.folder()), (std::vector<std::string>{"b", "x", "x (1)", "y"}));
  EXPECT_EQ(names_in(outside), (std::vector<std::string>{"audit.log", "downloads"}));
  EXPECT_EQ(names_in(app_data.root()), std::vector<std::string>{"chenglan-remote"});
}

// The name a viewer shows for a received file is the one stored: no override reorders it on
// the page, in the audit log or in a file manager.
TEST_F(IncomingFilesTest, NamesAreStoredShownAndAuditedWithoutInvisibleCharacters) {
  // The override disappears and the NEL, a control character, becomes the trailing underscore. The
  // literal is split after \xAE because the "f" that follows would be read as one more hex digit.
  const std::string name = "invoice\xE2\x80\xAE" "fdp.exe\xC2\x85";  // a right-to-left override and a NEL
  offer(3, name, 1);
  ASSERT_EQ(next_ack(), (FileAck{3, 0, true}));
  chunk(3, 0, to_bytes("z"));
  ASSERT_EQ(next_ack(), (FileAck{3, 1, true}));
  EXPECT_EQ(names_in(incoming.folder()), std::vector<std::string>{"invoicefdp.exe_"});
  EXPECT_EQ(record(3)->name, "invoicefdp.exe_");
  const auto audit = audit_entries();
  EXPECT_EQ(audit.back(), "文件接收完成  invoicefdp.exe_");
}

TEST_F(IncomingFilesTest, AtMostSixteenFilesAreReceivedAtOnce) {
  // Listing the folder opens a descriptor of its own, which is counted each time and so cancels
  // out when two counts are compared.
  auto open_descriptors = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  };
  const auto before = open_descriptors();
  for (uint64_t id = 1; id <= kMaxIncomingFiles; ++id) {
    offer(id, "part" + std::to_string(id) + ".bin", 10);
    ASSERT_EQ(next_ack(), (FileAck{id, 0, true}));
  }
  // All 100 offers above the limit still get an answer, so the sender is not left waiting for one.
  for (uint64_t id = 100; id < 200; ++id) {
    offer(id, "more.bin", 10);
    ASSERT_EQ(next_ack(), (FileAck{id, 0, false}));
  }
  EXPECT_EQ(incoming.unfinished(), kMaxIncomingFiles);
  // The refused offers must not leave a descriptor behind; only the accepted files may hold one
  // each.
  EXPECT_LE(open_descriptors(), before + static_cast<long>(kMaxIncomingFiles));
  // The first refusals are noted one by one, the rest counted.
  auto refusals = [] {
    const auto audit = audit_entries();
    return std::count(audit.begin(), audit.end(), "文件落盘失败  more.bin: " + std::string(kTooManyIncomingFiles));
  };
  EXPECT_EQ(refusals(), kAuditedOverLimitRefusals);
  // Records follow the same rule as the audit log: the first refusal has one, while the 51st, with
  // ID 150, leaves none, so a flood of offers cannot grow the list without bound.
  EXPECT_TRUE(record(100)->failed);
  EXPECT_FALSE(record(150).has_value());
  // A finished file makes room for the next offer.
  chunk(1, 0, Bytes(10, 1));
  ASSERT_EQ(next_ack(), (FileAck{1, 10, true}));
  offer(300, "later.bin", 10);
  EXPECT_EQ(next_ack(), (FileAck{300, 0, true}));
  incoming.drop_incoming_files();
  // The count is written when the receiver is dropped: 100 refusals less the 3 already noted one
  // by one make 97.
  EXPECT_EQ(audit_entries().back(), "文件落盘失败  另有 97 个文件因同时接收过多被拒绝");
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(IncomingFilesTest, SessionEndRemovesPartFilesAndFailsRecords) {
  const Bytes body = pattern_bytes(1 << 20, 2);
  offer(9, "big.iso", body.size());
  ASSERT_EQ(next_ack(), (FileAck{9, 0, true}));
  // 300,000 bytes stay below the 512 KiB interval, so no acknowledgement is due for them. The wait
  // further down can then show that dropping the files sends none either.
  chunk(9, 0, Bytes(body.begin(), body.begin() + 300'000));
  EXPECT_EQ(names_in(incoming.folder()), std::vector<std::string>{".big.iso.part"});

  incoming.drop_incoming_files();
  EXPECT_TRUE(names_in(incoming.folder()).empty());
  // A dropped file is marked finished and failed together, and keeps the count of bytes that had
  // arrived.
  EXPECT_EQ(record(9), (TransferRecord{"big.iso", 9, 300'000, body.size(), true, TransferDirection::kReceive, true}));
  EXPECT_FALSE(next_ack(200).has_value());
  chunk(9, 300'000, Bytes(10));  // after the end: unknown transfer
  EXPECT_TRUE(names_in(incoming.folder()).empty());
}

TEST_F(IncomingFilesTest, ChunksOutsideTheOfferAreIgnored) {
  offer(3, "small.bin", 10);
  ASSERT_EQ(next_ack(), (FileAck{3, 0, true}));
  chunk(3, 5, Bytes(6));               // ends at 11 > 10
  // The end wraps round to 5, which lies within the 10 offered bytes, so a check on the plain sum
  // would let this chunk through.
  chunk(3, UINT64_MAX - 2, Bytes(8));  // end overflows
  chunk(4, 0, Bytes(10));              // never offered
  EXPECT_EQ(record(3)->bytes_done, 0u);
  EXPECT_FALSE(record(3)->finished);
  EXPECT_FALSE(next_ack(200).has_value());
  EXPECT_EQ(names_in(incoming.folder()), std::vector<std::string>{".small.bin.part"});

  // A chunk beyond the contiguous end is written but never counts: only bytes that continue
  // the contiguous start do.
  chunk(3, 5, to_bytes("world"));
  EXPECT_EQ(record(3)->bytes_done, 0u);
  // The contiguous end moves to 5 and not to 10, although "world" is already in the part file; the
  // sender has to send those bytes again before the file completes.
  chunk(3, 0, to_bytes("hello"));
  EXPECT_EQ(record(3)->bytes_done, 5u);
  EXPECT_FALSE(next_ack(200).has_value());
  chunk(3, 5, to_bytes("world"));
  EXPECT_EQ(next_ack(), (FileAck{3, 10, true}));
  EXPECT_EQ(read_whole(incoming.folder() / "small.bin"), to_bytes("helloworld"));
}

TEST_F(IncomingFilesTest, OfferLargerThanTheFreeSpaceIsRefused) {
  // 2^62 bytes are 4 EiB. This receiver is given no free-space function, so the offer is measured
  // against the real disk.
  offer(7, "huge.img", uint64_t{1} << 62);
  EXPECT_EQ(next_ack(), (FileAck{7, 0, false}));
  EXPECT_TRUE(names_in(incoming.folder()).empty());
  EXPECT_TRUE(record(7)->failed);
  EXPECT_EQ(audit_entries().back(), "文件落盘失败  huge.img: " + std::string(kNotEnoughSpace));
}

// Offers measured against a disk of a given free space: each must fit beside what the files
// already being received may still write, and leave the reserve free.
TEST(IncomingFilesSpaceTest, OffersKeepTheReserveAndCountWhatRunningReceivesWereGiven) {
  constexpr uint64_t kMiB = 1024 * 1024;
  constexpr uint64_t kFree = 10'000 * kMiB;
  // In the row of halves, two files of 4,000 MiB leave 2,000 MiB less the reserve: the third is
  // refused, and because a refusal promises nothing, 1,000 MiB still fit afterwards. In the last
  // row, adding the reserve to UINT64_MAX would wrap to a small number that seems to fit.
  const struct {
    const char* what;
    std::vector<uint64_t> sizes;
    std::vector<bool> accepted;
  } cases[] = {
      {"16 offers of 90 % of the free space: only the first", std::vector<uint64_t>(16, kFree / 10 * 9),
       {true, false, false, false, false, false, false, false, false, false, false, false, false, false, false, false}},
      {"exactly up to the reserve", {kFree - kFreeSpaceReserveBytes}, {true}},
      {"one byte into the reserve", {kFree - kFreeSpaceReserveBytes + 1}, {false}},
      {"halves: the third does not fit", {4'000 * kMiB, 4'000 * kMiB, 4'000 * kMiB, 1'000 * kMiB},
       {true, true, false, true}},
      {"sizes beyond any disk", {UINT64_MAX, UINT64_MAX / 2 + 1, 1}, {false, false, true}},
  };
  for (const auto& c : cases) {
    testing::ScopedLocalAppData app_data;
    testing::LoopbackTransports link = testing::require(testing::sealed_loopback_transports(), "loopback transports");
    TransferRecords records;
    // The reported free space stays the same during a case, so a later offer can be refused only
    // because of what earlier ones were promised.
    IncomingFiles incoming(records, downloads_dir(), [&](const fs::path&) { return std::optional<uint64_t>(kFree); });
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      incoming.on_file_offer(FileOffer{i + 1, "f" + std::to_string(i) + ".bin", c.sizes[i]}, link.host.sender());
      auto frame = testing::next_of_kind(link.viewer, MessageKind::kFileAck, 2000);
      ASSERT_TRUE(frame.has_value()) << c.what << " #" << i;
      auto ack = parse_file_ack(frame->body);
      ASSERT_TRUE(ack.ok());
      EXPECT_EQ(ack->ok, c.accepted[i]) << c.what << " #" << i;
      if (!c.accepted[i]) {
        EXPECT_EQ(audit_entries().back(), "文件落盘失败  f" + std::to_string(i) + ".bin: " + std::string(kNotEnoughSpace))
            << c.what;
      }
    }
  }
}

// A received file gives its promise back when it ends, complete or not.
TEST_F(IncomingFilesTest, FinishedAndDroppedFilesFreeWhatTheyWerePromised) {
  TransferRecords own_records;
  // With 100 bytes above the reserve, the first 60 leave 40 and the second 60 are refused. Once
  // file 1 is complete its promise is gone and another 60 fit; after the drop the full 100 are
  // free again. The reported space is fixed, so bytes already stored are not subtracted.
  const uint64_t room = kFreeSpaceReserveBytes + 100;
  IncomingFiles small(own_records, downloads_dir(), [&](const fs::path&) { return std::optional<uint64_t>(room); });
  auto offer_small = [&](uint64_t id, uint64_t size) {
    small.on_file_offer(FileOffer{id, "s" + std::to_string(id), size}, link.host.sender());
    return next_ack();
  };
  EXPECT_EQ(offer_small(1, 60), (FileAck{1, 0, true}));
  EXPECT_EQ(offer_small(2, 60), (FileAck{2, 0, false}));
  small.on_file_chunk(FileChunk{1, 0, Bytes(60)}, link.host.sender());
  EXPECT_EQ(next_ack(), (FileAck{1, 60, true}));
  EXPECT_EQ(offer_small(3, 60), (FileAck{3, 0, true}));
  small.drop_incoming_files();
  EXPECT_EQ(offer_small(4, 100), (FileAck{4, 0, true}));
}

// The disk fills while a file comes in (another program wrote to it): the failure is said in
// the user's words, and the part file is gone.
TEST(IncomingFilesSpaceTest, AFullDiskFailsTheFileInChinese) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root";
  testing::ScopedLocalAppData app_data;
  testing::TempDir place;
  testing::SmallDisk disk(place.path(), 256 * 1024);
  ASSERT_TRUE(disk.ok()) << disk.error();
  testing::LoopbackTransports link = testing::require(testing::sealed_loopback_transports(), "loopback transports");
  TransferRecords records;
  const fs::path folder = place.path() / "downloads";
  // Claims 1 TiB free so that an offer of 1 MiB is accepted on a disk of 256 KiB. With the true
  // figure the offer itself would be refused and the write would not be reached.
  IncomingFiles incoming(records, folder, [](const fs::path&) { return std::optional<uint64_t>(uint64_t{1} << 40); });
  incoming.on_file_offer(FileOffer{1, "big.bin", 1 << 20}, link.host.sender());
  auto first = testing::next_of_kind(link.viewer, MessageKind::kFileAck, 2000);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(parse_file_ack(first->body)->ok);
  // The disk is filled only after the offer was accepted, when the part file already exists, so
  // the chunk's write is what fails.
  ASSERT_TRUE(disk.fill());
  incoming.on_file_chunk(FileChunk{1, 0, Bytes(kFileChunkBytes, 7)}, link.host.sender());

  auto last = testing::next_of_kind(link.viewer, MessageKind::kFileAck, 2000);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*parse_file_ack(last->body), (FileAck{1, 0, false}));
  EXPECT_EQ(audit_entries().back(), "文件落盘失败  big.bin: " + std::string(kNotEnoughSpace));
  EXPECT_TRUE(names_in(folder).empty());
  disk.free_space();
}

TEST_F(IncomingFilesTest, WriteFailureDeletesThePartFileAndRefuses) {
  offer(2, "deep.bin", 4 << 20);
  ASSERT_EQ(next_ack(), (FileAck{2, 0, true}));
  // A file-size limit below the chunk's offset makes the write fail as a full device would.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit limit = old_limit;
  // Only the soft limit is lowered, since a process without privileges could not raise a lowered
  // hard limit again.
  limit.rlim_cur = 1 << 20;
  // By default SIGXFSZ ends the process; when it is ignored, the write returns an error instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  // The chunk starts at 2 MiB, above the limit of 1 MiB. It reaches the disk even though nothing
  // before it has arrived, because chunks are written at their own offset.
  chunk(2, 2 << 20, Bytes(16));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(next_ack(), (FileAck{2, 0, false}));
  EXPECT_TRUE(names_in(incoming.folder()).empty());
  EXPECT_TRUE(record(2)->failed);
  EXPECT_EQ(incoming.unfinished(), 0u);
  // Only the start is compared, as the rest of the line carries the reason for the failed write.
  EXPECT_TRUE(audit_entries().back().starts_with("文件落盘失败  deep.bin: ")) << audit_entries().back();
}

TEST_F(IncomingFilesTest, ReusedIdReplacesTheEarlierUnfinishedFile) {
  offer(1, "a.txt", 10);
  ASSERT_EQ(next_ack(), (FileAck{1, 0, true}));
  chunk(1, 0, to_bytes("12345"));
  offer(1, "b.txt", 2);
  ASSERT_EQ(next_ack(), (FileAck{1, 0, true}));
  // These two bytes go to "b.txt", which now owns the ID; the half-received "a.txt" leaves neither
  // a part file nor a record of its own.
  chunk(1, 0, to_bytes("ok"));
  EXPECT_EQ(next_ack(), (FileAck{1, 2, true}));
  EXPECT_EQ(names_in(incoming.folder()), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(records.snapshot().size(), 1u);
}

// An offer reusing the ID of a file still coming in ends that file even when the new offer is
// refused: the earlier file's chunks no longer complete it under a record that names another.
TEST_F(IncomingFilesTest, RefusedOfferWithAReusedIdEndsTheEarlierFile) {
  offer(1, "a.txt", 10);
  ASSERT_EQ(next_ack(), (FileAck{1, 0, true}));
  chunk(1, 0, to_bytes("12345"));
  offer(1, "huge.img", uint64_t{1} << 62);
  ASSERT_EQ(next_ack(), (FileAck{1, 0, false}));
  EXPECT_EQ(incoming.unfinished(), 0u);
  // These bytes would be the missing half of "a.txt" and would complete it if it were still open
  // under this ID.
  chunk(1, 5, to_bytes("67890"));
  EXPECT_FALSE(next_ack(200).has_value());
  EXPECT_TRUE(names_in(incoming.folder()).empty());
  EXPECT_EQ(record(1), (TransferRecord{"huge.img", 1, 0, uint64_t{1} << 62, true, TransferDirection::kReceive, true}));
}

}  // namespace
}  // namespace jx::file_transfer_receive_test
