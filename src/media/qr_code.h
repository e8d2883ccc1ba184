#pragma once
// QR codes: writing a text as a QR picture and finding every QR code in a grey picture. The
// only place that includes the QR library. Any thread.
//
// Pictures come from outside (a file the user picked, the screen), and the reader's time grows
// steeply with some crafted pictures (many finder-like squares: minutes of CPU for a picture of
// a few kilobytes). Reading is therefore bounded: pictures larger than 2,048 pixels a side are
// scaled down first, and the reader runs in a forked copy of the process that is killed when it
// has used its processor time limit or the reading is cancelled.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/thread.h"
#include "media/picture_file.h"

namespace jx {

// The largest byte payload of a QR code at error-correction level M (version 40).
inline constexpr size_t kQrMaxBytes = 2331;
// The largest payload any QR code can carry (version 40 at level L, byte mode).
inline constexpr size_t kQrMaxPayloadBytes = 2953;
inline constexpr uint32_t kQrQuietModules = 4;

inline constexpr std::string_view kQrDataTooLong = "data too long";

// A square RGBA picture (alpha 255) of a code of n × n modules: (n + 8) pixels a side, one
// pixel per module, a white border of 4 modules, dark modules black.
struct QrPicture {
  std::vector<uint8_t> rgba;
  uint32_t side = 0;
};

// Encodes `text`'s bytes in byte mode at level M in the smallest version that holds them,
// the mask chosen by the standard penalty rule. Fails with the encoder's text, "data too long"
// beyond 2,331 bytes.
Result<QrPicture> encode_qr_picture(std::string_view text);

// Pictures with a side above this are scaled down (by a whole factor, box average) before reading.
inline constexpr uint32_t kQrReadMaxSide = 2048;
// The processor time one reading may take.
inline constexpr int64_t kQrReadTimeLimitMs = 4000;
// Codes kept from one picture, and the bytes the reader may hand back.
inline constexpr size_t kQrReadMaxCodes = 16;
inline constexpr std::string_view kQrReadGaveUpLog = "二维码识别未完成（{}），已放弃这张图片";
inline constexpr std::string_view kQrReadTimedOut = "超过 4 秒";
inline constexpr std::string_view kQrReadCancelled = "已取消";
inline constexpr std::string_view kQrReadFailed = "识别进程异常结束";

enum class QrReadEnd : uint8_t { kRead, kTimedOut, kCancelled, kFailed };

struct QrReadResult {
  std::vector<std::string> payloads;  // at most kQrReadMaxCodes, in the reader's order
  QrReadEnd end = QrReadEnd::kRead;
};

// `picture` scaled down by the smallest whole factor that brings both sides to `max_side` or
// less (each output pixel the rounded mean of its block; a partial block at the right or bottom
// edge averages what it covers); unchanged when it fits already.
GreyPicture shrink_to_fit(const GreyPicture& picture, uint32_t max_side);

// The payload bytes of every QR code found and decoded in `picture`, read in a copy of the
// process within `time_limit_ms` of processor time (see `call_in_child`, which also bounds the
// time waited on `clock`) unless `cancel` is raised first. A reading that does not finish ends
// with no payloads, its end says why, and one log line names it. Blocks the calling thread for
// at most kChildCallWallFactor times the limit (plus the time to end the copy).
QrReadResult read_qr_codes(const GreyPicture& picture, Clock& clock, int64_t time_limit_ms = kQrReadTimeLimitMs,
                           const StopFlag& cancel = {});

// The reader itself, in this process and without a time limit (the copy runs this on the
// scaled picture). Only for the reading above and for measurements.
std::vector<std::string> read_qr_codes_unbounded(const GreyPicture& picture);

}  // namespace jx
