/*
 * Feeds H.264 access units to one OpenH264 decoder and turns what comes out into pictures.
 * Creation configures the library decoder and hands it over ready for use; each later call decodes
 * one unit, checks the reported size and layout, and yields either a view into the library's
 * planes or an RGBA copy. Library errors and pictures that fail the checks both come back as no
 * picture, so the caller cannot tell them from a picture that is not ready.
 */
#include "media/h264_decoder.h"

#include <wels/codec_api.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "media/colour.h"

namespace jx {

namespace {

// The option numbers this decoder is driven with.
static_assert(DECODER_OPTION_ERROR_CON_IDC == 8 && DECODER_OPTION_TRACE_LEVEL == 9 &&
              DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER == 18 && DECODER_OPTION_NUM_OF_THREADS == 19);

// Both limits must hold: 7680 x 4320 is exactly 33,177,600 pixels and passes, while 7680 x 7680
// passes the side limit but fails the pixel limit.
constexpr uint32_t kMaxSide = 7680;
constexpr uint64_t kMaxPixels = 33'177'600;

Error step_error(std::string_view step, long code) {
  return Error(std::string(step) + " 返回 " + std::to_string(code));
}

// The planes of a ready picture, or none when its size or layout is out of bounds.
std::optional<I420View> ready_planes(unsigned char* const planes[3], const SBufferInfo& info) {
  if (info.iBufferStatus != 1) return std::nullopt;
  const SSysMEMBuffer& buffer = info.UsrData.sSystemBuffer;
  if (buffer.iWidth <= 0 || buffer.iHeight <= 0) return std::nullopt;
  const auto width = static_cast<uint32_t>(buffer.iWidth);
  const auto height = static_cast<uint32_t>(buffer.iHeight);
  if (std::max(width, height) > kMaxSide || uint64_t{width} * height > kMaxPixels) return std::nullopt;
  // Chroma width rounds up for odd pictures: a width of 5 needs a chroma stride of at least 3. The
  // one chroma stride serves both the U and V planes.
  if (buffer.iStride[0] < buffer.iWidth || buffer.iStride[1] < (buffer.iWidth + 1) / 2) return std::nullopt;
  if (planes[0] == nullptr || planes[1] == nullptr || planes[2] == nullptr) return std::nullopt;
  I420View view;
  view.y = planes[0];
  view.u = planes[1];
  view.v = planes[2];
  view.y_stride = static_cast<uint32_t>(buffer.iStride[0]);
  view.uv_stride = static_cast<uint32_t>(buffer.iStride[1]);
  view.width = width;
  view.height = height;
  return view;
}

}  // namespace

void OpenH264DecoderDeleter::operator()(ISVCDecoder* decoder) const {
  if (decoder == nullptr) return;
  // The flag is set only after Initialize succeeds, so a decoder that failed there is destroyed
  // without being uninitialised.
  if (initialised) decoder->Uninitialize();
  WelsDestroyDecoder(decoder);
}

H264Decoder::H264Decoder(std::unique_ptr<ISVCDecoder, OpenH264DecoderDeleter> decoder)
    : decoder_(std::move(decoder)) {}

Result<std::unique_ptr<H264Decoder>> H264Decoder::create() {
  ISVCDecoder* raw = nullptr;
  const long created = WelsCreateDecoder(&raw);
  if (created != 0 || raw == nullptr) return step_error("WelsCreateDecoder", created);
  // Ownership is taken before any further step, so each early return below destroys the decoder.
  std::unique_ptr<ISVCDecoder, OpenH264DecoderDeleter> decoder(raw);

  SDecodingParam params;
  std::memset(&params, 0, sizeof(params));
  if (const long rc = decoder->Initialize(&params); rc != 0) return step_error("Initialize", rc);
  decoder.get_deleter().initialised = true;

  int quiet = WELS_LOG_QUIET;
  if (const long rc = decoder->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet); rc != 0) {
    return step_error("SetOption(DECODER_OPTION_TRACE_LEVEL)", rc);
  }
  int threads = 0;
  if (const long rc = decoder->SetOption(DECODER_OPTION_NUM_OF_THREADS, &threads); rc != 0) {
    return step_error("SetOption(DECODER_OPTION_NUM_OF_THREADS)", rc);
  }
  int concealment = ERROR_CON_DISABLE;
  if (const long rc = decoder->SetOption(DECODER_OPTION_ERROR_CON_IDC, &concealment); rc != 0) {
    return step_error("SetOption(DECODER_OPTION_ERROR_CON_IDC)", rc);
  }
  return std::unique_ptr<H264Decoder>(new H264Decoder(std::move(decoder)));
}

std::optional<CapturedFrame> H264Decoder::decode(ByteView access_unit, Bytes reuse) {
  std::optional<I420View> planes = decode_planes(access_unit);
  // The lent buffer was passed by value, so it is not handed back when there is no picture.
  if (!planes) return std::nullopt;
  CapturedFrame out;
  out.rgba = std::move(reuse);
  // The planes belong to the library and hold only until its next call, so they are converted here
  // at once.
  i420_to_rgba_into(*planes, out.rgba);
  out.width = planes->width;
  out.height = planes->height;
  return out;
}

std::optional<I420View> H264Decoder::decode_planes(ByteView access_unit) {
  // The library takes the length as an int; a larger size would not survive the cast below.
  if (access_unit.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info;
  std::memset(&info, 0, sizeof(info));
  const DECODING_STATE state = decoder_->DecodeFrameNoDelay(access_unit.data(), static_cast<int>(access_unit.size()),
                                                            planes, &info);
  if (state != dsErrorFree) return std::nullopt;
  if (info.iBufferStatus == 1) return ready_planes(planes, info);

  // The unit decoded without error but gave no picture; if the library reports one still buffered,
  // it is flushed out now rather than left for a later call.
  int remaining = 0;
  if (decoder_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining) != 0 || remaining <= 0) {
    return std::nullopt;
  }
  unsigned char* flushed[3] = {nullptr, nullptr, nullptr};
  SBufferInfo flushed_info;
  std::memset(&flushed_info, 0, sizeof(flushed_info));
  if (decoder_->FlushFrame(flushed, &flushed_info) != dsErrorFree) return std::nullopt;
  return ready_planes(flushed, flushed_info);
}

}  // namespace jx
