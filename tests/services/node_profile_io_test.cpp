/*
 * Checks that a node profile survives each way out and back in (JSON file, share link, QR code on
 * a screen, PNG picture) and that bad input gives a stated error. Profiles read back are compared
 * with the result of validate_node_profile(), not with the raw profile. Screens are drawn in
 * memory and served by small fixed clipboard and capturer classes, and a shell script plays the
 * save dialog, so no desktop is needed.
 */
#include "services/node_profile_io.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <png.h>

#include "base/files.h"
#include "session/file_transfer_picker.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace jx::node_profile_io_test {
namespace {

namespace fs = std::filesystem;

NodeProfile rich_profile() {
  NodeProfile p;
  p.name = "上海办公室";
  p.signals = {"sig-a.example:21116", "10.1.2.3:21116"};
  p.relays = {"relay.example:21117"};
  p.policy = {WirePolicyKind::kLockedSignal, "10.1.2.3:21116"};
  p.sunshine_hosts = {"10.1.2.9:47989", "[fd00::9]:47989"};
  return p;
}

// A white picture holding each QR picture side by side, 4 pixels a module.
GreyPicture screen_with(const std::vector<QrPicture>& codes, uint32_t width = 1280, uint32_t height = 800) {
  // The codes have to fit, as nothing is clipped: each needs 4 * side + 20 pixels of height, and
  // the widths add up with 20 pixels before each code. A side of 185 takes 760 of the 800 rows.
  CapturedFrame frame{std::vector<uint8_t>(size_t{width} * height * 4, 255), width, height};
  uint32_t x0 = 20;
  for (const QrPicture& qr : codes) {
    for (uint32_t y = 0; y < qr.side * 4; ++y) {
      for (uint32_t x = 0; x < qr.side * 4; ++x) {
        const uint8_t* src = &qr.rgba[((y / 4) * qr.side + x / 4) * 4];
        std::copy(src, src + 4, &frame.rgba[((20 + size_t{y}) * width + x0 + x) * 4]);
      }
    }
    x0 += qr.side * 4 + 20;
  }
  return grey_from_rgba(frame.rgba.data(), width, height);
}

class FixedClipboard final : public Clipboard {
 public:
  explicit FixedClipboard(std::string text) : text_(std::move(text)) {}
  std::string get_text() override { return text_; }
  void set_text(std::string_view text) override { text_ = text; }

 private:
  std::string text_;
};

// Every capture() returns the same stored result, so one class serves for a good frame, a
// malformed one and an error.
class FixedCapturer final : public ScreenCapturer {
 public:
  explicit FixedCapturer(Result<CapturedFrame> frame) : frame_(std::move(frame)) {}
  bool draws_cursor() const override { return false; }
  bool disable_cursor_drawing() override { return false; }
  Result<CapturedFrame> capture() override { return frame_; }
  ScreenSize screen_size() override { return {}; }
  std::string name() const override { return "fixed"; }

 private:
  Result<CapturedFrame> frame_;
};

std::string error_of(const Result<NodeProfile>& r) { return r.ok() ? "<ok>" : r.error().text; }

TEST(ProfileQr, SharedCodeReadsBackBesideAForeignCode) {
  const NodeProfile normal = validate_node_profile(rich_profile()).value();
  auto qr = profile_qr_picture(rich_profile());
  ASSERT_TRUE(qr.ok()) << qr.error().text;
  const QrPicture foreign = encode_qr_picture("https://example.com/not-a-profile").value();
  // Both orders are tried so that a readable code without a profile cannot end the search,
  // whichever is met first.
  EXPECT_EQ(decode_profile_qr_image(screen_with({foreign, *qr}), machine_clock()).value(), normal);
  EXPECT_EQ(decode_profile_qr_image(screen_with({*qr, foreign}), machine_clock()).value(), normal);
  EXPECT_EQ(error_of(decode_profile_qr_image(screen_with({foreign}), machine_clock())), kProfileQrNotFound);
  EXPECT_EQ(error_of(decode_profile_qr_image(screen_with({}), machine_clock())), kProfileQrNotFound);
}

TEST(ProfileQr, CapacityFollowsTheLinkLength) {
  // A link is 22 bytes of prefix and ceil(4 L / 3) characters for L bytes of JSON, so its length
  // is never 1 more than a multiple of 4 after the prefix: 2,330 is the longest link that fits
  // a code (2,331 cannot occur) and 2,332 the shortest that does not.
  NodeProfile p = rich_profile();
  // Twenty relays of 71 or 72 bytes each bring the JSON near the limit, so that the name, itself
  // capped, can make up the exact rest.
  for (int i = 0; i < 20; ++i) {
    p.relays.push_back("relay-" + std::to_string(i) + "-" + std::string(45, 'r') + ".example.net:21117");
  }
  p.name = "n";
  // Takes off the one-byte name; each n that fill_to() puts in adds exactly one byte to the JSON.
  const size_t json_without_name = node_profile_to_json(p).value().size() - 1;
  auto fill_to = [&](size_t json_size) {
    ASSERT_GT(json_size, json_without_name);
    ASSERT_LE(json_size - json_without_name, kMaxProfileNameBytes);
    p.name = std::string(json_size - json_without_name, 'n');
  };
  // 1,731 bytes give 4 * 1,731 / 3 = 2,308 characters, and the prefix of 22 makes 2,330.
  fill_to(1731);
  ASSERT_EQ(profile_share_link(p).value().size(), 2330u);
  auto largest = profile_qr_picture(p);
  ASSERT_TRUE(largest.ok()) << largest.error().text;
  // The extra 8 modules are the quiet zone, 4 on each side. The decode below then works at a
  // single pixel a module.
  EXPECT_EQ(largest->side, 177u + 8u);  // version 40
  EXPECT_EQ(decode_profile_qr_image(grey_from_rgba(largest->rgba.data(), largest->side, largest->side), machine_clock()).value(),
            validate_node_profile(p).value());
  // 4 * 1,732 / 3 is 2,309.33, rounded up to 2,310, and the prefix makes 2,332: one more byte of
  // JSON crosses the limit.
  fill_to(1732);
  ASSERT_EQ(profile_share_link(p).value().size(), 2332u);
  auto too_long = profile_qr_picture(p);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().text, kProfileQrTooLong);
  p.name = "";
  EXPECT_EQ(profile_qr_picture(p).error().text, kProfileNameInvalid);
}

TEST(ProfileImport, FilesClipboardAndScreen) {
  testing::TempDir dir;
  const NodeProfile normal = validate_node_profile(rich_profile()).value();
  const std::string json = node_profile_to_json(rich_profile()).value();
  const std::string link = profile_share_link(rich_profile()).value();

  // Export writes exactly the compact JSON, and import reads it back.
  ASSERT_TRUE(export_profile_file(rich_profile(), dir.path() / "out.json").ok());
  EXPECT_EQ(read_file(dir.path() / "out.json").value(), json);
  EXPECT_EQ(import_profile_json_file(dir.path() / "out.json").value(), normal);

  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return dir.path() / name;
  };
  std::string padded = json;
  // The spaces go in before the closing brace, so the text stays valid JSON, one byte over the
  // limit, and only its size can be the reason for the refusal.
  padded.insert(padded.size() - 1, std::string(kMaxProfileJsonBytes + 1 - json.size(), ' '));
  struct Case {
    const char* what;
    Result<NodeProfile> got;
    std::string error;
  };
  // The imports run while this table is built; the loop after it only compares texts.
  const Case cases[] = {
      {"json of 32,769 bytes", import_profile_json_file(write("big.json", padded)), std::string(kProfileTooLarge)},
      {"50,000 bytes", import_profile_json_file(write("50k.json", std::string(50000, ' '))),
       std::string(kProfileTooLarge)},
      {"100,000 Chinese bytes cut inside a character",
       import_profile_json_file(write("cn.json", [] {
         // Each character takes 3 bytes, so the loop ends at 100,002. The size error is expected
         // here, not the one for broken UTF-8.
         std::string s;
         while (s.size() < 100000) s += "中";
         return s;
       }())),
       std::string(kProfileTooLarge)},
      {"not UTF-8", import_profile_json_file(write("bad.json", "{\"name\":\"\xff\"}")), std::string(kProfileFileNotUtf8)},
      {"missing file", import_profile_json_file(dir.path() / "missing.json"), "No such file or directory"},
      {"empty clipboard", [] {
         FixedClipboard empty("");
         return import_profile_clipboard(empty);
       }(),
       std::string(kProfileJsonInvalid)},
      {"failing capturer", [] {
         FixedCapturer failing{Error("采集失败")};
         return scan_screen_for_profile(failing, machine_clock());
       }(),
       "采集失败"},
      {"short capture", [] {
         // A 100 by 100 frame needs 40,000 bytes and gets 100.
         FixedCapturer short_frame{CapturedFrame{std::vector<uint8_t>(100), 100, 100}};
         return scan_screen_for_profile(short_frame, machine_clock());
       }(),
       std::string(kScreenUnreadable)},
      {"overflowing capture", [] {
         // In 32 bits width * height * 4 would wrap to 4, and the 16 bytes would look sufficient;
         // the true size does not fit in 64 bits either.
         FixedCapturer huge{CapturedFrame{std::vector<uint8_t>(16), 0xffffffffu, 0xffffffffu}};
         return scan_screen_for_profile(huge, machine_clock());
       }(),
       std::string(kScreenUnreadable)},
      {"picture without code", import_profile_picture(write("blank.bmp", "BM"), machine_clock()), std::string(kPictureUndecodable)},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.got), c.error) << c.what;

  FixedClipboard clipboard(" " + link + "\n");
  EXPECT_EQ(import_profile_clipboard(clipboard).value(), normal);

  const GreyPicture grey = screen_with({profile_qr_picture(rich_profile()).value()});
  CapturedFrame screen{std::vector<uint8_t>(grey.pixels.size() * 4, 255), grey.width, grey.height};
  // Copies the grey level into red, green and blue; alpha keeps the 255 from the fill above.
  for (size_t i = 0; i < grey.pixels.size(); ++i) std::fill_n(&screen.rgba[i * 4], 3, grey.pixels[i]);
  FixedCapturer capturer{screen};
  EXPECT_EQ(scan_screen_for_profile(capturer, machine_clock()).value(), normal);

  // libpng's simplified API wants the structure zeroed and its version set before the write. In
  // the call, a row stride of 0 means rows packed without gaps, and a nonzero return means
  // success.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = screen.width;
  image.height = screen.height;
  image.format = PNG_FORMAT_RGBA;
  ASSERT_TRUE(png_image_write_to_file(&image, (dir.path() / "shot.png").c_str(), 0, screen.rgba.data(), 0, nullptr));
  EXPECT_EQ(import_profile_picture(dir.path() / "shot.png", machine_clock()).value(), normal);
}

TEST(ProfileExport, SaveDialogOutcomes) {
  testing::TempDir dir;
  const fs::path script = dir.path() / "dialog.sh";
  // Writes a script to run as the dialog program. Given other arguments than these it exits with
  // 9, which no case expects, so a wrong command line fails the test.
  auto dialog = [&](const std::string& body) {
    std::ofstream(script) << "#!/bin/sh\n"
                             "[ \"$1 $2 $3 $4\" = \"--file-selection --save --confirm-overwrite "
                             "--filename=chenglan-profile.json\" ] || exit 9\n"
                          << body << "\n";
    ::chmod(script.c_str(), 0700);
    return script.string();
  };
  // A name without an extension gets .json, while .txt is kept. Exit 1 means the user cancelled,
  // which is success without a path; exit 3 is an error, shown in hex.
  const struct {
    std::string body;
    std::optional<std::string> path;
    std::string error;
  } cases[] = {
      {"echo /tmp/a/profile", "/tmp/a/profile.json", ""},
      {"echo /tmp/a/profile.txt", "/tmp/a/profile.txt", ""},
      {"exit 1", std::nullopt, ""},
      {"exit 3", std::nullopt, "文件选择器错误 0x3"},
  };
  for (const auto& c : cases) {
    PickedFile picked = pick_save_file(kProfileExportName, "json", dialog(c.body));
    if (!c.error.empty()) {
      ASSERT_FALSE(picked.ok());
      EXPECT_EQ(picked.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(picked.ok()) << c.body << ": " << picked.error().text;
    EXPECT_EQ(picked->has_value(), c.path.has_value());
    if (c.path) {
      EXPECT_EQ(picked->value(), fs::path(*c.path));
    }
  }
  // A folder already stands at the target path, so no file can be written there.
  fs::create_directories(dir.path() / "taken");
  Status unwritable = export_profile_file(rich_profile(), dir.path() / "taken");
  EXPECT_FALSE(unwritable.ok());
}

}  // namespace
}  // namespace jx::node_profile_io_test
