/*
 * Brings node profiles in from pictures, the screen, JSON files and the clipboard, and sends them
 * out as QR pictures or files. Pictures and screen captures are reduced to grey and share one QR
 * decoder; every import ends in parse_profile_text, which decides whether the text is a profile.
 */
#include "services/node_profile_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/files.h"
#include "base/text.h"

namespace jx {

Result<NodeProfile> decode_profile_qr_image(const GreyPicture& picture, Clock& clock) {
  for (const std::string& payload : read_qr_codes(picture, clock).payloads) {
    // A code that is not text or not a profile is passed over, so an unrelated code in the same
    // picture does not hide the profile. Its own error is dropped.
    if (!is_valid_utf8(payload)) continue;
    Result<NodeProfile> profile = parse_profile_text(payload);
    if (profile.ok()) return profile;
  }
  return Error(kProfileQrNotFound);
}

Result<NodeProfile> import_profile_picture(const std::filesystem::path& path, Clock& clock) {
  JX_ASSIGN_OR_RETURN(GreyPicture picture, read_picture_file(path));
  return decode_profile_qr_image(picture, clock);
}

Result<NodeProfile> import_profile_json_file(const std::filesystem::path& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!file) return Error(std::string(std::strerror(errno)));
  std::string text(kProfileFileReadBytes, '\0');
  const size_t got = std::fread(text.data(), 1, text.size(), file.get());
  // A short read is normal at the end of the file; only the stream's error flag makes it a
  // failure.
  if (got < text.size() && std::ferror(file.get())) return Error(std::string(std::strerror(errno)));
  text.resize(got);
  // A cut at the 65,536-byte mark may split the last character; such a file is over the
  // profile size limit anyway, so the cut character counts as valid.
  std::string_view checked = text;
  // Looks back at most three bytes for the lead byte of the last character. With E4 BD at the end,
  // the second step finds E4, which needs 3 bytes but has 2, so 65,534 bytes are checked. A
  // complete character leaves the length alone.
  if (got == kProfileFileReadBytes) {
    size_t keep = checked.size();
    for (size_t back = 1; back <= 3 && back <= checked.size(); ++back) {
      const auto byte = static_cast<unsigned char>(checked[checked.size() - back]);
      if ((byte & 0xc0) == 0xc0) {
        const size_t need = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : 2;
        if (need > back) keep = checked.size() - back;
        break;
      }
      if ((byte & 0x80) == 0) break;
    }
    checked = checked.substr(0, keep);
  }
  if (!is_valid_utf8(checked)) return Error(kProfileFileNotUtf8);
  return parse_profile_text(text);
}

Result<NodeProfile> import_profile_clipboard(Clipboard& clipboard) { return parse_profile_text(clipboard.get_text()); }

Result<NodeProfile> scan_screen_for_profile(ScreenCapturer& capturer, Clock& clock) {
  JX_ASSIGN_OR_RETURN(CapturedFrame frame, capturer.capture());
  const uint64_t pixels = uint64_t{frame.width} * frame.height;
  // The product is formed in 64 bits, and the division test comes first so that pixels * 4 cannot
  // overflow.
  if (pixels > SIZE_MAX / 4 || frame.rgba.size() < pixels * 4) return Error(kScreenUnreadable);
  return decode_profile_qr_image(grey_from_rgba(frame.rgba.data(), frame.width, frame.height), clock);
}

Result<QrPicture> profile_qr_picture(const NodeProfile& profile) {
  JX_ASSIGN_OR_RETURN(std::string link, profile_share_link(profile));
  if (link.size() > kQrMaxBytes) return Error(kProfileQrTooLong);
  return encode_qr_picture(link);
}

Status export_profile_file(const NodeProfile& profile, const std::filesystem::path& path) {
  JX_ASSIGN_OR_RETURN(std::string json, node_profile_to_json(profile));
  return write_file_atomic(path, json);
}

}  // namespace jx
