/*
 * Checks how video settings are parsed from text, written back, changed by presets, shown as
 * labels and stored per peer. The parser turns a text into a whole record or nothing, and the
 * writer's output for default settings must match the balanced text that the parser accepts.
 * Stored settings are looked up in order: the peer's own file, the shared defaults file, then the
 * built-in balanced preset. An invalid file falls through to the next step just as a missing one
 * does. Tests that touch files first set up a scoped data folder.
 */
#include "session/video_settings.h"

#include <cmath>

#include <string>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace jx::video_settings_test {
namespace {

// The parser takes the keys in any order, but this text is also compared with the writer's output,
// so its key order and lack of spaces matter.
constexpr std::string_view kBalanced =
    R"({"mode":1,"quality":1,"max_edge":1920,"bitrate_kbps":4000,"custom_edge":false,"custom_rate":false,"fps":30})";

// A text must hold exactly one record, either an object or an array of seven items, with nothing
// but whitespace around it. Unknown keys are ignored even when repeated, while a repeated or
// absent known key refuses the whole text.
TEST(VideoSettings, FileTextsThatAreAcceptedOrRefused) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // The limits are inclusive: mode and quality 0 to 2, max_edge 640 to 7680, bitrate 500 to
  // 100000, fps 10 to 60. Range checks must come before narrowing: 286 is 256 + 30 and would
  // become a valid fps of 30 in a byte, and 67456 is 65536 + 1920 and would become 1920 in 16
  // bits.
  const Case cases[] = {
      {"compact", std::string(kBalanced), true},
      {"keys in another order with spaces",
       R"( { "fps" : 30, "custom_rate": false, "custom_edge": false, "bitrate_kbps": 4000,
           "max_edge": 1920, "quality": 1, "mode": 1 } )" "\n",
       true},
      {"unknown keys, also repeated", R"({"x":1,"x":[{}],"mode":1,"quality":1,"max_edge":1920,"bitrate_kbps":4000,"custom_edge":false,"custom_rate":false,"fps":30})", true},
      {"array form", "[1,1,1920,4000,false,false,30]", true},
      {"lowest values", R"({"mode":0,"quality":0,"max_edge":640,"bitrate_kbps":500,"custom_edge":true,"custom_rate":true,"fps":10})", true},
      {"highest values", R"({"mode":2,"quality":2,"max_edge":7680,"bitrate_kbps":100000,"custom_edge":false,"custom_rate":false,"fps":60})", true},
      {"fps 61", R"({"mode":1,"quality":1,"max_edge":1920,"bitrate_kbps":4000,"custom_edge":false,"custom_rate":false,"fps":61})", false},
      {"fps 9", R"({"mode":1,"quality":1,"max_edge":1920,"bitrate_kbps":4000,"custom_edge":false,"custom_rate":false,"fps":9})", false},
      {"max_edge 639", R"({"mode":1,"quality":1,"max_edge":639,"bitrate_kbps":4000,"custom_edge":false,"custom_rate":false,"fps":30})", false},
      {"max_edge 7681", R"({"mode":1,"quality":1,"max_edge":7681,"bitrate_kbps":4000,"custom_edge":false,"custom_rate":false,"fps":30})", false},
      {"bitrate 100001", R"({"mode":1,"quality":1,"max_edge":1920,"bitrate_kbps":100001,"custom_edge":false,"custom_rate":false,"fps":30})", false},
      {"bitrate 499", R"({"mode":1,"quality":1,"max_edge":1920,"bitrate_kbps":499,"custom_edge":false,"custom_rate":false,"fps":30})", false},
      {"mode 3", R"({"mode":3,"quality":1,"max_edge":1920,"bitrate_kbps":4000,"custom_edge":false,"custom_rate":false,"fps":30})", false},
      {"quality 3", R"({"mode":1,"quality":3,"max_edge":1920,"bitrate_kbps":4000,"custom_edge":false,"custom_rate":false,"fps":30})", false},
      {"without custom_rate", R"({"mode":1,"quality":1,"max_edge":1920,"bitrate_kbps":4000,"custom_edge":false,"fps":30})", false},
      {"repeated key", R"({"mode":1,"mode":1,"quality":1,"max_edge":1920,"bitrate_kbps":4000,"custom_edge":false,"custom_rate":false,"fps":30})", false},
      {"fps wider than a byte", R"({"mode":1,"quality":1,"max_edge":1920,"bitrate_kbps":4000,"custom_edge":false,"custom_rate":false,"fps":286})", false},
      {"max_edge wider than 16 bits", R"({"mode":1,"quality":1,"max_edge":67456,"bitrate_kbps":4000,"custom_edge":false,"custom_rate":false,"fps":30})", false},
      {"negative", R"({"mode":-1,"quality":1,"max_edge":1920,"bitrate_kbps":4000,"custom_edge":false,"custom_rate":false,"fps":30})", false},
      {"float", R"({"mode":1,"quality":1,"max_edge":1920.0,"bitrate_kbps":4000,"custom_edge":false,"custom_rate":false,"fps":30})", false},
      {"number as flag", R"({"mode":1,"quality":1,"max_edge":1920,"bitrate_kbps":4000,"custom_edge":0,"custom_rate":false,"fps":30})", false},
      {"text as number", R"({"mode":"1","quality":1,"max_edge":1920,"bitrate_kbps":4000,"custom_edge":false,"custom_rate":false,"fps":30})", false},
      {"trailing text", std::string(kBalanced) + " x", false},
      {"second value", std::string(kBalanced) + "{}", false},
      {"byte-order mark", "\xEF\xBB\xBF" + std::string(kBalanced), false},
      {"short array", "[1,1,1920,4000,false,false]", false},
      {"long array", "[1,1,1920,4000,false,false,30,0]", false},
      {"not a record", "30", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_video_settings(c.text).has_value(), c.valid) << c.name;
  }
  // The fields stand in the same order as the items of the array form.
  VideoSettings lowest{0, 0, 640, 500, true, true, 10};
  // Index 4 is the "lowest values" case; a case inserted before it would shift this.
  EXPECT_EQ(parse_video_settings(cases[4].text), lowest);
  EXPECT_EQ(parse_video_settings("[1,1,1920,4000,false,false,30]"), VideoSettings{});
}

TEST(VideoSettings, PresetsWriteTheirCompactRecord) {
  VideoSettings settings;
  // Both flags and the quality start out different from what the preset sets, so the expected text
  // shows that it overwrites them.
  settings.custom_edge = true;
  settings.custom_rate = true;
  settings.quality = 0;
  apply_video_preset(settings, 2);
  EXPECT_EQ(video_settings_to_json(settings),
            R"({"mode":2,"quality":2,"max_edge":2560,"bitrate_kbps":12000,"custom_edge":false,"custom_rate":false,"fps":60})");
  apply_video_preset(settings, 0);
  EXPECT_EQ(settings, (VideoSettings{0, 0, 1280, 2000, false, false, 60}));
  apply_video_preset(settings, 1);
  EXPECT_EQ(settings, VideoSettings{});
  // 3 lies past the last preset, and the settings come out as the balanced ones they already were.
  apply_video_preset(settings, 3);
  EXPECT_EQ(settings, VideoSettings{});
  EXPECT_EQ(video_settings_to_json(VideoSettings{}), kBalanced);
}

TEST(VideoSettings, LabelsAndTypedBitrates) {
  auto edge = [](uint16_t value, bool custom) {
    VideoSettings s;
    s.max_edge = value;
    s.custom_edge = custom;
    return max_edge_label(s);
  };
  // A size gets its short name only when it is not marked custom, so 1920 reads "1080p" or "1920
  // px" depending on the flag. 1600 has no short name and is shown in pixels either way.
  EXPECT_EQ(edge(1920, false), "1080p");
  EXPECT_EQ(edge(7680, false), "8K");
  EXPECT_EQ(edge(1920, true), "1920 px");
  EXPECT_EQ(edge(1600, false), "1600 px");

  // The value is divided by 1000 and trailing zeros are dropped: 2500 gives 2.5, while 1234 keeps
  // all three decimals. The largest 32-bit value must come out in full, without rounding or an
  // exponent.
  EXPECT_EQ(bitrate_label(4000), "4 Mbps");
  EXPECT_EQ(bitrate_label(2500), "2.5 Mbps");
  EXPECT_EQ(bitrate_label(500), "0.5 Mbps");
  EXPECT_EQ(bitrate_label(1234), "1.234 Mbps");
  EXPECT_EQ(bitrate_label(100000), "100 Mbps");
  EXPECT_EQ(bitrate_label(4294967295u), "4294967.295 Mbps");

  // Megabits are multiplied by 1000, rounded and held within 32 bits: 0.0015 becomes 1.5 and then
  // 2, and 1e12 stops at 4294967295. Limits and NaN must be dealt with before the conversion, as
  // casting an out-of-range double to an integer is undefined. Results such as 0 and 2 are below
  // the 500 the parser accepts, so a caller still has to check the range.
  EXPECT_EQ(bitrate_kbps_from_mbps(2.5), 2500u);
  EXPECT_EQ(bitrate_kbps_from_mbps(0.5), 500u);
  EXPECT_EQ(bitrate_kbps_from_mbps(0.0015), 2u);  // halves round away from zero
  EXPECT_EQ(bitrate_kbps_from_mbps(-1.0), 0u);
  EXPECT_EQ(bitrate_kbps_from_mbps(1e12), 4294967295u);
  EXPECT_EQ(bitrate_kbps_from_mbps(std::nan("")), 0u);
}

TEST(VideoSettings, FilesPerPeerWithNewDeviceDefaults) {
  testing::ScopedLocalAppData app_data;
  // No files at all: the built-in balanced preset.
  EXPECT_EQ(load_video_settings("123456789"), VideoSettings{});

  EXPECT_EQ(video_settings_path(""),
            data_dir() / "video" / "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.json");
  EXPECT_EQ(video_settings_path("abc"),
            data_dir() / "video" / "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.json");

  VideoSettings defaults;
  apply_video_preset(defaults, 0);
  // The defaults file gets preset 0 and the peer's own file a custom edge of 1600. Both differ
  // from the built-in balanced preset, so each load below shows which source it came from.
  ASSERT_TRUE(save_video_settings("", defaults).ok());
  VideoSettings own;
  own.max_edge = 1600;
  own.custom_edge = true;
  ASSERT_TRUE(save_video_settings("123456789", own).ok());

  EXPECT_EQ(read_file(video_settings_path("123456789")).value(), video_settings_to_json(own));
  EXPECT_EQ(load_video_settings("123456789"), own);
  EXPECT_EQ(load_video_settings("192.168.1.5:21118"), defaults) << "a peer without a file gets the defaults file";
  // Reading a peer's file looks at that file alone; only load_video_settings falls back to the
  // defaults.
  EXPECT_FALSE(read_video_settings_file("192.168.1.5:21118").has_value());

  // An invalid own file counts as absent.
  ASSERT_TRUE(write_file_atomic(video_settings_path("123456789"), std::string_view("{\"mode\":1}")).ok());
  // The text just written is well-formed but lacks six of the seven keys. It is refused as a whole
  // and not filled up from the defaults.
  EXPECT_FALSE(read_video_settings_file("123456789").has_value());
  EXPECT_EQ(load_video_settings("123456789"), defaults);
  // So does an invalid defaults file.
  ASSERT_TRUE(write_file_atomic(video_settings_path(""), std::string_view("[")).ok());
  EXPECT_EQ(load_video_settings("123456789"), VideoSettings{});
}

TEST(VideoSettings, FailedSaveReportsItsText) {
  testing::ScopedLocalAppData app_data;
  // A plain file where the "video" folder belongs.
  ASSERT_TRUE(create_private_dirs(data_dir()).ok());
  // The data folder has to exist before this write. The file then blocks the creation of a folder
  // with the same name, which makes the save fail without relying on permissions.
  ASSERT_TRUE(write_file_plain(data_dir() / "video", std::string_view("x")).ok());
  Status saved = save_video_settings("peer", VideoSettings{});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().text.rfind("保存画质失败：", 0), 0u) << saved.error().text;
  // Being longer than the prefix shows that a cause follows it, whatever its wording.
  EXPECT_GT(saved.error().text.size(), std::string_view("保存画质失败：").size());
}

}  // namespace
}  // namespace jx::video_settings_test
