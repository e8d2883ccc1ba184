#pragma once
// The viewer's JPEG decoder for the pictures and tiles the host's encoder writes: baseline and
// extended sequential Huffman frames with 8-bit samples, one or three components, sampling
// factors 1..4, with or without restart intervals. It parses bytes from the network: malformed
// input ends in an error text, never a crash. Pure and thread-safe.

#include <string_view>

#include "base/bytes.h"
#include "base/picture.h"
#include "base/result.h"

namespace jx {

// Error texts of decode_jpeg, shown to the user as the reason a frame was dropped.
inline constexpr std::string_view kJpegErrorNoSoi = "不是 JPEG（缺 SOI）";
inline constexpr std::string_view kJpegErrorNoImage = "没有找到图像数据";
inline constexpr std::string_view kJpegErrorSegmentLengthMissing = "段长度缺失";
inline constexpr std::string_view kJpegErrorSegmentOverrun = "段长度越界";
inline constexpr std::string_view kJpegErrorSofTooShort = "SOF 段太短";
inline constexpr std::string_view kJpegErrorTooLarge = "JPEG 尺寸超出视频上限";
inline constexpr std::string_view kJpegErrorComponents = "不支持的 JPEG 分量";
inline constexpr std::string_view kJpegErrorSofComponentOverrun = "SOF 分量越界";
inline constexpr std::string_view kJpegErrorSampling = "JPEG 采样系数越界";
inline constexpr std::string_view kJpegErrorHuffmanOverrun = "Huffman 表越界";
inline constexpr std::string_view kJpegErrorQuantisationId = "量化表编号越界";
inline constexpr std::string_view kJpegErrorSosBeforeSof = "SOS 出现在 SOF 之前";
inline constexpr std::string_view kJpegErrorEmptySos = "SOS 段为空";
inline constexpr std::string_view kJpegErrorSosComponentOverrun = "SOS 分量越界";
inline constexpr std::string_view kJpegErrorNoSos = "JPEG 数据不完整（找不到 SOS）";
inline constexpr std::string_view kJpegErrorZeroSize = "图像尺寸为 0";
inline constexpr std::string_view kJpegErrorMissingDcTable = "缺少 DC 表";
inline constexpr std::string_view kJpegErrorMissingAcTable = "缺少 AC 表";

// The largest picture a frame may carry: 7680 on the longer side and 33,177,600 pixels.
inline constexpr uint32_t kJpegMaxSide = 7680;
inline constexpr uint64_t kJpegMaxPixels = 33'177'600;

// Decodes one JPEG file into an RGBA picture (alpha 255). Truncated entropy data is no failure:
// missing bits read as zero, and so do the bits after a marker inside the data other than an
// expected restart marker. A progressive file decodes to a grey picture of its size.
Result<CapturedFrame> decode_jpeg(ByteView bytes);

// The error text for a scan header without payload.
std::string_view jpeg_error_empty_sos();

// Copies a decoded tile into `picture` with its top-left corner at (x, y), clipped to the
// picture's right and bottom edges. Rows whose source or destination would fall outside their
// byte buffers are skipped.
void blit_tile(CapturedFrame& picture, const CapturedFrame& tile, uint32_t x, uint32_t y);

}  // namespace jx
