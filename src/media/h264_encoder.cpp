#include "media/h264_encoder.h"

#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "media/colour.h"

namespace jx {

namespace {

constexpr uint32_t kMaxLongSide = 3840;
constexpr uint32_t kMaxShortSide = 2160;

std::string library_error(std::string_view prefix, long code) {
  return std::string(prefix) + "OpenH264 错误码 " + std::to_string(code);
}

Error encode_error(long code) { return Error(library_error(kH264EncodeFailed, code)); }

}  // namespace

void OpenH264EncoderDeleter::operator()(ISVCEncoder* encoder) const {
  if (encoder == nullptr) return;
  if (initialised) encoder->Uninitialize();
  WelsDestroySVCEncoder(encoder);
}

H264Encoder::H264Encoder(const H264EncoderConfig& config, std::unique_ptr<ISVCEncoder, OpenH264EncoderDeleter> encoder)
    : config_(config), encoder_(std::move(encoder)), i420_(static_cast<size_t>(config.width) * config.height * 3 / 2) {}

Result<std::unique_ptr<H264Encoder>> H264Encoder::create(const H264EncoderConfig& config) {
  ISVCEncoder* raw = nullptr;
  const int rc = WelsCreateSVCEncoder(&raw);
  if (rc != 0 || raw == nullptr) return Error(library_error(kH264CreateFailed, rc));
  std::unique_ptr<ISVCEncoder, OpenH264EncoderDeleter> owned(raw);
  // Quiet from the start: the library traces to stderr while it initialises otherwise.
  int quiet = WELS_LOG_QUIET;
  owned->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  return std::unique_ptr<H264Encoder>(new H264Encoder(config, std::move(owned)));
}

Status H264Encoder::initialise(bool key) {
  // Before initialisation the library refuses this call; a new encoder starts with an IDR anyway.
  if (key) encoder_->ForceIntraFrame(true);

  SEncParamExt params;
  std::memset(&params, 0, sizeof(params));
  if (const int rc = encoder_->GetDefaultParams(&params); rc != 0) return encode_error(rc);
  params.iUsageType = CAMERA_VIDEO_REAL_TIME;
  params.iPicWidth = static_cast<int>(config_.width);
  params.iPicHeight = static_cast<int>(config_.height);
  params.iTargetBitrate = static_cast<int>(std::min<uint32_t>(config_.bitrate, INT32_MAX));
  params.iRCMode = RC_BITRATE_MODE;
  params.fMaxFrameRate = static_cast<float>(config_.fps);
  params.eSpsPpsIdStrategy = CONSTANT_ID;
  params.bEnableFrameSkip = config_.custom;
  params.iMultipleThreadIdc = 0;
  params.bEnableDenoise = false;
  // The complexity goes in with the other parameters: written back after the first picture it
  // would make the library start its stream again with a second IDR picture.
  params.iComplexityMode = static_cast<ECOMPLEXITY_MODE>(std::min<uint8_t>(config_.preset, 2));

  const uint32_t long_side = std::max(config_.width, config_.height);
  const uint32_t short_side = std::min(config_.width, config_.height);
  if (long_side > kMaxLongSide || short_side > kMaxShortSide) {
    return Error(std::string(kH264EncodeFailed) + std::string(kH264TooLarge));
  }

  if (const int rc = encoder_->InitializeExt(&params); rc != 0) return encode_error(rc);
  encoder_.get_deleter().initialised = true;
  int quiet = WELS_LOG_QUIET;
  if (const int rc = encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet); rc != 0) return encode_error(rc);
  int format = videoFormatI420;
  if (const int rc = encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0) return encode_error(rc);
  return Ok{};
}

int H264Encoder::complexity_mode() const {
  if (!encoder_.get_deleter().initialised) return -1;
  SEncParamExt params;
  std::memset(&params, 0, sizeof(params));
  if (encoder_->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &params) != 0) return -1;
  return static_cast<int>(params.iComplexityMode);
}

Result<Bytes> H264Encoder::encode(ByteView rgba, uint32_t width, uint32_t height, bool key,
                                  std::optional<RowSpan> changed) {
  const bool size_fits = width > 0 && height > 0 && (width == config_.width || width + 1 == config_.width) &&
                         (height == config_.height || height + 1 == config_.height) &&
                         rgba.size() >= static_cast<size_t>(width) * height * 4;
  if (!size_fits) return Error(std::string(kH264EncodeFailed) + "画面尺寸与编码器不符", ErrorKind::kInvalidInput);

  if (!encoder_.get_deleter().initialised) {
    JX_TRY(initialise(key));
  } else if (key) {
    if (const int rc = encoder_->ForceIntraFrame(true); rc != 0) return encode_error(rc);
  }

  if (changed && width == converted_width_ && height == converted_height_) {
    rgba_to_i420_part(rgba, width, height, config_.width, config_.height, changed->first, changed->end, i420_.data());
  } else {
    rgba_to_i420(rgba, width, height, config_.width, config_.height, i420_.data());
    converted_width_ = width;
    converted_height_ = height;
  }
  const size_t luma = static_cast<size_t>(config_.width) * config_.height;
  SSourcePicture picture;
  std::memset(&picture, 0, sizeof(picture));
  picture.iColorFormat = videoFormatI420;
  picture.iStride[0] = static_cast<int>(config_.width);
  picture.iStride[1] = static_cast<int>(config_.width / 2);
  picture.iStride[2] = static_cast<int>(config_.width / 2);
  picture.pData[0] = i420_.data();
  picture.pData[1] = i420_.data() + luma;
  picture.pData[2] = i420_.data() + luma + luma / 4;
  picture.iPicWidth = static_cast<int>(config_.width);
  picture.iPicHeight = static_cast<int>(config_.height);
  picture.uiTimeStamp = 0;

  SFrameBSInfo info;
  std::memset(&info, 0, sizeof(info));
  if (const int rc = encoder_->EncodeFrame(&picture, &info); rc != 0) return encode_error(rc);

  Bytes out;
  if (info.eFrameType != videoFrameTypeSkip && info.eFrameType != videoFrameTypeInvalid) {
    for (int layer = 0; layer < info.iLayerNum; ++layer) {
      const SLayerBSInfo& layer_info = info.sLayerInfo[layer];
      size_t layer_size = 0;
      for (int nal = 0; nal < layer_info.iNalCount; ++nal)
        layer_size += static_cast<size_t>(layer_info.pNalLengthInByte[nal]);
      out.insert(out.end(), layer_info.pBsBuf, layer_info.pBsBuf + layer_size);
    }
  }
  return out;
}

Result<std::unique_ptr<H264Encoder>> create_h264_encoder(uint32_t width, uint32_t height, uint8_t preset, uint32_t fps,
                                                         uint32_t bitrate, bool custom) {
  return H264Encoder::create({width, height, fps, bitrate, preset, custom});
}

Result<Bytes> encode_h264(H264Encoder& encoder, ByteView rgba, uint32_t width, uint32_t height, bool key,
                          std::optional<RowSpan> changed) {
  return encoder.encode(rgba, width, height, key, changed);
}

}  // namespace jx
