#pragma once
// The outside reads and writes of node-profile import and sharing: QR codes in pictures and on
// the screen, the clipboard, JSON files and the QR picture of the invitation link. Each call
// blocks (files, a dialog, a screen capture or a clipboard owner): run it as a job, never
// inside a frame. Any thread.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "media/picture_file.h"
#include "media/qr_code.h"
#include "platform/clipboard.h"
#include "platform/screen_capturer.h"
#include "proto/node_profile.h"

namespace jx {

inline constexpr std::string_view kProfileQrNotFound = "未识别到澄岚节点配置二维码";
inline constexpr std::string_view kScreenUnreadable = "无法读取屏幕画面";
inline constexpr std::string_view kProfileQrTooLong = "节点较多，超过二维码容量，请分享链接或 JSON 配置";
inline constexpr std::string_view kProfileFileNotUtf8 = "文件内容不是有效的 UTF-8 文本";
inline constexpr std::string_view kProfileExportName = "chenglan-profile.json";
// The part of a JSON file that is read; longer files fail on the profile size limit.
inline constexpr size_t kProfileFileReadBytes = 65536;

// The first QR code in `picture` whose payload is UTF-8 and reads as a profile, in the reader's
// order; "未识别到澄岚节点配置二维码" when none does. The reading's time limit runs on `clock`.
Result<NodeProfile> decode_profile_qr_image(const GreyPicture& picture, Clock& clock);

// A picture file (PNG, JPEG or BMP within the picture limits) through `decode_profile_qr_image`.
Result<NodeProfile> import_profile_picture(const std::filesystem::path& path, Clock& clock);

// The first 65,536 bytes of a file as UTF-8 text through `parse_profile_text`.
Result<NodeProfile> import_profile_json_file(const std::filesystem::path& path);

// The clipboard's text through `parse_profile_text` (an empty clipboard fails as JSON).
Result<NodeProfile> import_profile_clipboard(Clipboard& clipboard);

// One capture of the whole screen through `decode_profile_qr_image`; a capture failure gives
// its own text, a pixel buffer too short for its size "无法读取屏幕画面".
Result<NodeProfile> scan_screen_for_profile(ScreenCapturer& capturer, Clock& clock);

// The QR picture of the profile's invitation link; the validation text, the capacity text for
// links of 2,332 bytes or more, or the encoder's text.
Result<QrPicture> profile_qr_picture(const NodeProfile& profile);

// Writes the compact JSON of the normalised profile to `path` (atomically); the validation
// text or the system's text on failure.
Status export_profile_file(const NodeProfile& profile, const std::filesystem::path& path);

}  // namespace jx
