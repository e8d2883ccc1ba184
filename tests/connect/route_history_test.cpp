// The route history: records, anonymised IDs, the stored file and the failure snapshot.

#include "connect/route_history.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "support/test_env.h"

namespace jx::route_history_test {
namespace {

// Exercises the route history end to end: building one record, saving and reloading the list,
// looking a device up, and deriving the views taken from it. Most history tests start with
// `load_route_history` on a temporary folder, which supplies the salt and file path that
// `add_route_record` then uses to prepend a record and rewrite the file. Device IDs are hashed
// with that salt, so a lookup by plain ID works after a reload only if the salt was stored too.
// The last test covers parsing a resume token together with its password.
std::string hex_id(char digit, size_t length = 64) { return std::string(length, digit); }

using testing::write_text;

TEST(RouteRecord, LabelsAndAddressForms) {
  struct Case {
    std::string path, signal, relay;
    bool made;
    std::string stored_signal, stored_relay;
  };
  // The path label decides whether a record is made: an empty or unknown label gives none.
  // Addresses cannot reject it; they are trimmed and normalised, and an unusable one, such as a
  // missing port or port 0, is stored as an empty string.
  const Case cases[] = {
      {"局域网", "node-a:21116", "", true, "node-a:21116", ""},
      {"中继", " 10.0.0.1:21117 ", "[0:0:0:0:0:0:0:1]:21116", true, "10.0.0.1:21117", "[::1]:21116"},
      {"P2P", "node-a", "relay:0", true, "", ""},
      {"", "node-a:21116", "", false, "", ""},
      {"LAN", "node-a:21116", "", false, "", ""},
  };
  for (const Case& c : cases) {
    std::optional<RouteRecord> record = make_route_record(c.path, c.signal, c.relay);
    ASSERT_EQ(record.has_value(), c.made) << c.path;
    if (!record) continue;
    EXPECT_EQ(record->signal, c.stored_signal);
    EXPECT_EQ(record->relay, c.stored_relay);
    EXPECT_FALSE(record->device);
  }
}

TEST(RouteHistory, AnonymisedIdIsStablePerSaltAndIgnoresSurroundingSpace) {
  const std::string id = anonymized_device_id(42, "123456789");
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(anonymized_device_id(42, " 123456789\t"), id);
  EXPECT_NE(anonymized_device_id(43, "123456789"), id);
}

TEST(RouteHistory, FirstFramesKeepTheNewest16AndTheFileFollows) {
  testing::TempDir dir;
  RouteDiagnostics route = load_route_history(dir.path());
  // A rejected label must also leave the disk alone, so the file does not exist until the first
  // record is accepted.
  EXPECT_FALSE(add_route_record(route, "", "node-a:21116", "", "x"));
  EXPECT_FALSE(std::filesystem::exists(route.file_path));
  // Seventeen adds against a limit of 16: each new record goes to the front, so relay-0 is the one
  // pushed out.
  for (int i = 0; i < 17; ++i) {
    ASSERT_TRUE(add_route_record(route, "中继", "node-a:21116", "relay-" + std::to_string(i) + ":9000", "device"));
  }
  ASSERT_EQ(route.history.size(), 16u);
  EXPECT_EQ(route.history.front().relay, "relay-16:9000");
  EXPECT_EQ(route.history.back().relay, "relay-1:9000");

  const RouteDiagnostics loaded = load_route_history(dir.path());
  EXPECT_EQ(loaded.salt, route.salt);
  EXPECT_EQ(loaded.history, route.history);
  // All 16 records belong to this device, so the lookup has to pick the newest, relay-16.
  EXPECT_EQ(find_last_route_for_device(loaded, "device"),
            std::make_pair(std::string("node-a:21116"), std::string("relay-16:9000")));
  EXPECT_FALSE(find_last_route_for_device(loaded, "other"));
  // Keys in byte order, compact; private like every file of the data folder.
  const std::string text = read_file(route.file_path).value();
  EXPECT_EQ(text.rfind("{\"history\":[{\"device\":\"", 0), 0u) << text;
  EXPECT_EQ(std::filesystem::status(route.file_path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(RouteHistory, LoadingSkipsInvalidEntriesWithinTheFirst16) {
  testing::TempDir dir;
  std::string entries;
  // Only entries 0 to 15 are considered. Entries 0, 1 and 2 are dropped and not replaced by later
  // ones, which leaves 3 to 15, or 13 records.
  for (int i = 0; i < 20; ++i) {
    if (!entries.empty()) entries += ",";
    if (i == 0) {
      entries += "42";
    } else if (i == 1) {
      entries += R"({"path":"nowhere","signal":"","relay":""})";
    } else if (i == 2) {
      entries += R"({"path":"P2P","signal":1,"relay":""})";
    } else if (i == 3) {
      // A device hash of 63 digits is invalid, but it costs the record only its device; the route
      // itself is kept.
      entries += R"({"path":"P2P","signal":"s:1","relay":"","device":")" + hex_id('a', 63) + R"("})";
    } else {
      // Upper-case hex digits are accepted and kept as written, not lowered.
      entries += R"({"path":"P2P","signal":"s:1","relay":"r:2","device":")" + hex_id('B') + R"("})";
    }
  }
  write_text(dir.path() / "route-history.json", R"({"salt":7,"history":[)" + entries + "]}");
  RouteDiagnostics route = load_route_history(dir.path());
  EXPECT_EQ(route.salt, 7u);
  ASSERT_EQ(route.history.size(), 13u);
  EXPECT_FALSE(route.history.front().device);
  EXPECT_EQ(route.history.back().device, hex_id('B'));
}

TEST(RouteHistory, FileSizeLimitAndBareArray) {
  testing::TempDir dir;
  const std::string record = R"({"path":"P2P","signal":"s:1","relay":"","device":null})";
  // A bare array without the salt object is also accepted as a history document.
  std::string document = "[" + record + "]";
  write_text(dir.path() / "route-history.json", document);
  EXPECT_EQ(load_route_history(dir.path()).history.size(), 1u);

  // Pad with white space to exactly the limit, then one byte over.
  document.append(kMaxRouteHistoryBytes - document.size(), ' ');
  write_text(dir.path() / "route-history.json", document);
  EXPECT_EQ(load_route_history(dir.path()).history.size(), 1u);
  // The padding is legal JSON, so only the size check can empty this history; a file over the
  // limit is ignored whole, not cut.
  write_text(dir.path() / "route-history.json", document + " ");
  EXPECT_TRUE(load_route_history(dir.path()).history.empty());

  write_text(dir.path() / "route-history.json", "{not json");
  EXPECT_TRUE(load_route_history(dir.path()).history.empty());
}

TEST(RouteHistory, SnapshotAndPublicView) {
  RouteDiagnostics route;
  route.signal = "node-a:21116";
  // Has no port, so the snapshot below must hold an empty string in place of this text.
  route.relay = "bad relay";
  route.stage = "中继分配";
  snapshot_route_diagnostics(route);
  EXPECT_EQ(route.last_failure, (RouteFailure{"", "node-a:21116", "中继分配"}));

  route.history.push_back(RouteRecord{"中继", "s:1", "r:2", hex_id('c')});
  // The public view leaves out the device hash, even though the record has one.
  EXPECT_EQ(route_history_public_view(route).dump(), R"([{"path":"中继","relay":"r:2","signal":"s:1"}])");
}

TEST(RouteHistory, FailedSaveLeavesNoTemporaryFile) {
  testing::TempDir dir;
  RouteDiagnostics route = load_route_history(dir.path());
  // A non-empty folder in the file's place makes the final rename fail.
  std::filesystem::create_directories(route.file_path / "occupied");
  // Adding still reports success when the save fails: the result tells whether the record was
  // accepted, and it stays in memory.
  ASSERT_TRUE(add_route_record(route, "P2P", "s:1", "", "123456789"));
  EXPECT_EQ(route.history.size(), 1u);
  // The iterator does not descend into subfolders, so the blocking folder is the one entry
  // expected here.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path(), route.file_path) << "left behind";
  }
  EXPECT_TRUE(std::filesystem::is_directory(route.file_path));
}

TEST(ResumeToken, Cases) {
  // 16 digits for the pairing number plus 48 more make the 64 a token needs.
  const std::string digits = "0000000000000001" + std::string(48, 'A');
  const std::string token = "resume-v1:" + digits;
  struct Case {
    std::string name;
    std::string token;
    bool reads;
  } cases[] = {
      {"upper-case digits", token, true},
      {"lower-case digits", "resume-v1:" + std::string(64, 'f'), true},
      {"63 digits", "resume-v1:" + std::string(63, 'a'), false},
      {"65 digits", "resume-v1:" + std::string(65, 'a'), false},
      {"non-hex digit", "resume-v1:" + std::string(63, 'a') + "g", false},
      {"space inside", "resume-v1:" + std::string(31, 'a') + " " + std::string(32, 'a'), false},
      {"no prefix", std::string(74, 'a'), false},
      {"other version", "resume-v2:" + std::string(64, 'a'), false},
      {"prefix only", "resume-v1:", false},
      {"empty", "", false},
      {"refusal reason", "无可用中继", false},
  };
  // The row without a prefix is 74 characters long, the same as a valid token (10 + 64), so length
  // alone cannot pass for validity.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_resume_token("pw", c.token).has_value(), c.reads) << c.name;
  }

  const std::optional<ResumeCredentials> read = parse_resume_token("  pw \t", token);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->pairing_number, 1u);
  // The keyed text carries the digits in their original case and the password trimmed, so changing
  // either normalisation changes the key.
  EXPECT_EQ(read->keyed_text, "jx-resume-key" + digits + ":pw");
  EXPECT_EQ(parse_resume_token("pw", token), read);
  // Sixteen f digits fill all 64 bits, so the largest number must parse without overflow.
  EXPECT_EQ(parse_resume_token("pw", "resume-v1:" + std::string(64, 'f'))->pairing_number, UINT64_MAX);
  EXPECT_NE(parse_resume_token("pw2", token)->keyed_text, read->keyed_text);
}

}  // namespace
}  // namespace jx::route_history_test
