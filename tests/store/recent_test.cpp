/*
 * Checks how the recent-connection list is written to recent.txt, read back and kept short. The
 * StoreTest cases go through add_recent_connection and load_recent_connections and look at the raw
 * file in between, while the plain TEST cases drive the parser, formatter, clock text and key
 * functions without a file. A record is one line of fields split by 0x1F, newest first, with at
 * most 50 kept. The literals break after "\x1f" where a digit or a letter a to f follows, since
 * the hex escape would swallow it.
 */
#include "store/recent.h"

#include <gtest/gtest.h>

#include "base/peer_text.h"
#include "model/lan_requester.h"
#include "store_fixture.h"

namespace jx::recent_test {
namespace {

using testing::StoreTest;

// The modulo takes the instant back to midnight UTC, and 84,600 s (23 h 30 min) are added. At
// UTC+8 that is 07:30 on the next day, so a test using it also crosses midnight.
constexpr int64_t kAt2330Utc = 1'700'000'000'000'000'000 - 1'700'000'000'000'000'000 % 86'400'000'000'000 +
                               (23 * 3600 + 30 * 60) * 1'000'000'000LL;

TEST_F(StoreTest, AdditionWritesTheFileOrderOfFields) {
  clock_.set_wall_ns(kAt2330Utc);
  ASSERT_TRUE(add_recent_connection("123456789", "", "中继", clock_).ok());
  // The file order is ID, name, latency, time, flag, route, which differs from the member order of
  // RecentConnection used below. An empty name is replaced before it is stored, so the placeholder
  // is in the file itself.
  EXPECT_EQ(get("recent.txt"), "123456789\x1f未命名设备\x1f" "0\x1f" "07:30\x1f" "1\x1f中继\n");
  const auto list = load_recent_connections();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (RecentConnection{"123456789", "未命名设备", "07:30", "中继", 0, true}));
}

TEST(RecentTime, UsesUtcPlusEightAndEightOClockBefore1970) {
  EXPECT_EQ(recent_time_of_day(kAt2330Utc), "07:30");
  // Plain arithmetic on -1 ns would give 07:59; a time before 1970 is treated as 0 instead, which
  // reads 08:00 at UTC+8.
  EXPECT_EQ(recent_time_of_day(-1), "08:00");
  EXPECT_EQ(recent_time_of_day(0), "08:00");
}

TEST(RecentFormat, AwkwardFieldsSurviveWriteAndRead) {
  // These collide with the file's own escaping: the separator itself, a backslash right before a
  // separator or at the end of a field, and plain text that looks like an escape. The last must
  // come back as a backslash and letters, not as a line feed.
  const std::string names[] = {"back\\slash", "unit\x1fsep", "\\\x1f", "trailing\\", "u\\u000a"};
  std::vector<RecentConnection> entries;
  for (const auto& name : names) entries.push_back({"id-" + name, name, "12:00", "P2P", 7, true});
  EXPECT_EQ(parse_recent_connections(format_recent_connections(entries)), entries);
}

TEST_F(StoreTest, OutsideNamesAreStoredEscapedAndCapped) {
  struct Case {
    std::string name;
    std::string stored;
  };
  const Case cases[] = {
      {"line\nbreak", "line\\u000abreak"},
      {"carriage\rreturn\x1b[2J", "carriage\\u000dreturn\\u001b[2J"},
      {"right\xE2\x80\x8F" "mark", "right\\u200fmark"},
      {"back\\slash\x1f", "back\\slash\\u001f"},
      {std::string(4u << 20, 'N'), std::string(kPeerTextMaxChars - 1, 'N') + "…"},
  };
  // The ID takes the first 8 bytes of the name, which keeps the five IDs distinct. In "right" plus
  // the three-byte mark those 8 bytes end exactly on the character, so the ID stays valid UTF-8.
  for (const auto& c : cases) ASSERT_TRUE(add_recent_connection("id\n" + c.name.substr(0, 8), c.name, "P2P", clock_).ok());
  const auto list = load_recent_connections();
  ASSERT_EQ(list.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The newest entry comes first, so case 0 is at list[4] and case 4 at list[0].
    const auto& entry = list[std::size(cases) - 1 - i];
    EXPECT_EQ(entry.name, cases[i].stored);
    EXPECT_EQ(entry.device_id, escape_peer_text("id\n" + cases[i].name.substr(0, 8)));
  }
  // One short line per entry.
  const std::string text = get("recent.txt");
  EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), std::size(cases));
  EXPECT_LT(text.size(), 4096u);
  // The same device again replaces its entry.
  ASSERT_TRUE(add_recent_connection("id\nline\nbre", "again", "P2P", clock_).ok());
  // This is the raw ID of the first case. It matches only if the new ID is escaped before it is
  // compared with the stored ones; otherwise a sixth entry would appear.
  EXPECT_EQ(load_recent_connections().size(), std::size(cases));
}

// Fills the list to its limit of 50, then tells two cases apart: a known ID moves to the top and
// nothing is lost, while an unknown ID pushes out the last entry.
TEST_F(StoreTest, ReconnectMovesToTopAndTheListIsCapped) {
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(add_recent_connection("dev" + std::to_string(i), "n", "P2P", clock_).ok());
    clock_.advance_ms(60'000);
  }
  ASSERT_TRUE(add_recent_connection("dev10", "again", "局域网", clock_).ok());
  auto list = load_recent_connections();
  ASSERT_EQ(list.size(), 50u);
  // dev10 left its old place, so the order is now dev10, dev49, dev48 and so on down to dev0,
  // still 50 entries.
  EXPECT_EQ(list[0].device_id, "dev10");
  EXPECT_EQ(list[0].name, "again");
  EXPECT_EQ(list[0].route_label, "局域网");
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](auto& e) { return e.device_id == "dev10"; }), 1);
  EXPECT_EQ(list[1].device_id, "dev49");
  EXPECT_EQ(list.back().device_id, "dev0");

  ASSERT_TRUE(add_recent_connection("new", "n", "P2P", clock_).ok());
  list = load_recent_connections();
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list[0].device_id, "new");
  EXPECT_EQ(list.back().device_id, "dev1");  // dev0, the oldest, dropped
}

// A line with fewer than six fields or with invalid UTF-8 is dropped whole. A bad latency only
// becomes 0: 4294967295 still fits 32 bits, 4294967296 does not. Fields after the sixth are
// ignored, and the flag is true just for "1", so "true" reads as false. The last line counts even
// without a line feed.
TEST(RecentParse, MalformedLinesAndFields) {
  struct Case {
    const char* label;
    std::string text;
    std::vector<RecentConnection> want;
  } cases[] = {
      {"tabs instead of 0x1F", "a\tb\t0\t10:00\t1\tP2P\n", {}},
      {"five fields", "a\x1f" "b\x1f" "0\x1f" "10:00\x1f" "1\n", {}},
      {"non-numeric latency", "a\x1f" "b\x1f" "x9\x1f" "10:00\x1f" "1\x1f" "P2P\n",
       {{"a", "b", "10:00", "P2P", 0, true}}},
      {"plus sign, extra fields, crlf", "a\x1f" "b\x1f" "+42\x1f" "10:00\x1f" "0\x1f" "P2P\x1f" "more\r\n",
       {{"a", "b", "10:00", "P2P", 42, false}}},
      {"latency out of range", "a\x1f" "b\x1f" "4294967296\x1f" "t\x1f" "1\x1f" "r",
       {{"a", "b", "t", "r", 0, true}}},
      {"latency at the limit", "a\x1f" "b\x1f" "4294967295\x1f" "t\x1f" "true\x1f" "r",
       {{"a", "b", "t", "r", 4294967295u, false}}},
      {"not utf-8", "a\x1f" "\xff\x1f" "0\x1f" "t\x1f" "1\x1f" "r\n", {}},
      {"a cut character costs its own line only",
       "a\x1f" "甲\x1f" "0\x1f" "t\x1f" "1\x1f" "r\n"
       "b\x1f" "\xe4\xb9\x1f" "0\x1f" "t\x1f" "1\x1f" "r\n"
       "c\x1f" "丙\x1f" "0\x1f" "t\x1f" "1\x1f" "r\n",
       {{"a", "甲", "t", "r", 0, true}, {"c", "丙", "t", "r", 0, true}}},
      {"a bad last line without its line feed", "a\x1f" "n\x1f" "0\x1f" "t\x1f" "1\x1f" "r\n" "\xc3",
       {{"a", "n", "t", "r", 0, true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_recent_connections(c.text), c.want) << c.label;

  std::string many;
  for (int i = 0; i < 60; ++i) many += std::to_string(i) + "\x1fn\x1f" "0\x1ft\x1f" "1\x1fr\n";
  const auto capped = parse_recent_connections(many);
  ASSERT_EQ(capped.size(), 50u);
  EXPECT_EQ(capped.back().device_id, "49");
}

TEST_F(StoreTest, OneDamagedLineIsDroppedAndTheRestSurviveTheNextSave) {
  std::string text;
  for (int i = 0; i < 20; ++i) {
    // Entry 7's name ends inside a three-byte character.
    const std::string name = i == 7 ? std::string("笔记本\xe7\xac") : "设备" + std::to_string(i);
    text += "dev" + std::to_string(i) + "\x1f" + name + "\x1f" "0\x1f" "10:00\x1f" "1\x1f" "P2P\n";
  }
  put("recent.txt", text);
  // Adding reads the file, puts the new entry in front and writes the list back. One bad line must
  // not make the read fail as a whole, or this save would wipe out the other 19 records.
  ASSERT_TRUE(add_recent_connection("new", "新设备", "局域网", clock_).ok());
  const auto list = load_recent_connections();
  // 20 lines less the damaged one, plus the new entry, is 20 again.
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list[0].device_id, "new");
  for (const auto& entry : list) EXPECT_NE(entry.device_id, "dev7");
  EXPECT_EQ(list[1].device_id, "dev0");
  EXPECT_EQ(list[1].name, "设备0");
  EXPECT_EQ(list.back().device_id, "dev19");
}

// A viewer's source port differs from one connection to the next, so recent_key replaces it with
// 21118 and ports 54026 and 40898 give the same key. IPv6 keeps its brackets in the key but loses
// them in the shown address. A host name, a missing port or port 0 is no LAN address: the key
// stays, escaped where needed, and no address is shown.
TEST(RecentKey, LanViewersAreStoredAsTheAddressToDialBack) {
  struct Case {
    const char* key;
    const char* stored;                 // recent_key
    std::optional<std::string> shown;  // lan_requester_address
  } cases[] = {
      {"lan:192.168.77.20:54026", "192.168.77.20:21118", "192.168.77.20"},
      {"lan:192.168.77.20:40898", "192.168.77.20:21118", "192.168.77.20"},
      {"lan:[fd00::20]:33742", "[fd00::20]:21118", "fd00::20"},
      {"lan:[::ffff:10.0.0.5]:1234", "[::ffff:10.0.0.5]:21118", "::ffff:10.0.0.5"},
      {"123456789", "123456789", std::nullopt},
      {"192.168.1.5:21118", "192.168.1.5:21118", std::nullopt},
      // Not an address and port after the prefix: kept as any other outside ID.
      {"lan:", "lan:", std::nullopt},
      {"lan:192.168.77.20", "lan:192.168.77.20", std::nullopt},
      {"lan:desktop:5000", "lan:desktop:5000", std::nullopt},
      {"lan:1.2.3.4:0", "lan:1.2.3.4:0", std::nullopt},
      {"lan:\x1b[2J:5", "lan:\\u001b[2J:5", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recent_key(c.key), c.stored) << c.key;
    EXPECT_EQ(lan_requester_address(c.key), c.shown) << c.key;
  }
}

TEST_F(StoreTest, OneRecordPerLanViewerAddressThatAClickCanDial) {
  ASSERT_TRUE(add_recent_connection("lan:192.168.77.20:54026", "laptop", "局域网", clock_).ok());
  ASSERT_TRUE(add_recent_connection("123456789", "office", "P2P", clock_).ok());
  // The same address on another port: the first record is replaced and moves above "123456789".
  ASSERT_TRUE(add_recent_connection("lan:192.168.77.20:40898", "laptop", "局域网", clock_).ok());
  const auto list = load_recent_connections();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].device_id, "192.168.77.20:21118");
  EXPECT_EQ(list[0].name, "laptop");
  EXPECT_EQ(list[1].device_id, "123456789");
  EXPECT_EQ(get("recent.txt").find("lan:"), std::string::npos);
}

// Keys with the "lan:" prefix are converted while reading, and lines that then share a key fold
// into the first, which is the newest. So 10:02 survives and 10:00 goes, leaving three of four
// lines.
TEST_F(StoreTest, LanRecordsOfAnOlderFileReadAsOnePerAddress) {
  put("recent.txt",
      "lan:192.168.77.20:54026\x1flaptop\x1f" "0\x1f" "10:02\x1f" "1\x1f局域网\n"
      "987654321\x1foffice\x1f" "0\x1f" "10:01\x1f" "1\x1fP2P\n"
      "lan:192.168.77.20:40898\x1flaptop\x1f" "0\x1f" "10:00\x1f" "1\x1f局域网\n"
      "lan:[fd00::7]:50000\x1f" "desk\x1f" "0\x1f" "09:00\x1f" "1\x1f局域网\n");
  const auto list = load_recent_connections();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (RecentConnection{"192.168.77.20:21118", "laptop", "10:02", "局域网", 0, true}));
  EXPECT_EQ(list[1].device_id, "987654321");
  EXPECT_EQ(list[2].device_id, "[fd00::7]:21118");
  // The next session from that address replaces the record rather than adding one.
  ASSERT_TRUE(add_recent_connection("lan:192.168.77.20:33000", "laptop", "局域网", clock_).ok());
  EXPECT_EQ(load_recent_connections().size(), 3u);
}

TEST_F(StoreTest, MissingRecentFileIsEmpty) { EXPECT_TRUE(load_recent_connections().empty()); }

}  // namespace
}  // namespace jx::recent_test
