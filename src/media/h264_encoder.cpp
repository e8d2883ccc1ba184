#include "media/h264_encoder.h"

#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "media/colour.h"
#include "media/h264_moves.h"

namespace jx {

namespace {

constexpr uint32_t kMaxLongSide = 3840;
constexpr uint32_t kMaxShortSide = 2160;

std::string library_error(std::string_view prefix, long code) {
  return std::string(prefix) + "OpenH264 错误码 " + std::to_string(code);
}

Error encode_error(long code) { return Error(library_error(kH264EncodeFailed, code)); }

// A picture is put together from the one before when its changed macroblocks lie within this
// many macroblock rows (one slice each) and cover at most 1 / kAreaShare of the picture.
constexpr uint32_t kMaxAreaRows = 32;
constexpr uint32_t kAreaShare = 16;
// Encoders of changed areas kept, one per size (each holds about a mebibyte).
constexpr size_t kAreaEncoders = 4;
// A picture that moved up or down is put together from the one before when it moved by at most
// this many rows and at most 1 / kMovedCodedShare of it must be coded anew, in at most
// kAreaEncoders areas.
constexpr uint32_t kMaxMoveRows = 256;
constexpr uint32_t kMovedCodedShare = 4;

bool fits(const H264EncoderConfig& config, ByteView rgba, uint32_t width, uint32_t height) {
  return width > 0 && height > 0 && (width == config.width || width + 1 == config.width) &&
         (height == config.height || height + 1 == config.height) &&
         rgba.size() >= static_cast<size_t>(width) * height * 4;
}

Error size_error() { return Error(std::string(kH264EncodeFailed) + "画面尺寸与编码器不符", ErrorKind::kInvalidInput); }

// Encodes planes of width x height packed one after another.
int encode_i420(ISVCEncoder& encoder, uint8_t* planes, uint32_t width, uint32_t height, SFrameBSInfo& info) {
  const size_t luma = static_cast<size_t>(width) * height;
  SSourcePicture picture;
  std::memset(&picture, 0, sizeof(picture));
  picture.iColorFormat = videoFormatI420;
  picture.iStride[0] = static_cast<int>(width);
  picture.iStride[1] = static_cast<int>(width / 2);
  picture.iStride[2] = static_cast<int>(width / 2);
  picture.pData[0] = planes;
  picture.pData[1] = planes + luma;
  picture.pData[2] = planes + luma + luma / 4;
  picture.iPicWidth = static_cast<int>(width);
  picture.iPicHeight = static_cast<int>(height);
  picture.uiTimeStamp = 0;
  return encoder.EncodeFrame(&picture, &info);
}

// The NAL units of an encoded picture with their start codes; empty when the library skipped it.
Bytes bitstream_of(const SFrameBSInfo& info) {
  Bytes out;
  if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return out;
  for (int layer = 0; layer < info.iLayerNum; ++layer) {
    const SLayerBSInfo& layer_info = info.sLayerInfo[layer];
    size_t layer_size = 0;
    for (int nal = 0; nal < layer_info.iNalCount; ++nal) layer_size += static_cast<size_t>(layer_info.pNalLengthInByte[nal]);
    out.insert(out.end(), layer_info.pBsBuf, layer_info.pBsBuf + layer_size);
  }
  return out;
}

// The fixed QP of the intra slices of changed areas, by preset: about what the rate control
// reaches on a desktop at the preset's bit rate.
int area_qp(uint8_t preset) { return preset == 0 ? 32 : preset == 1 ? 28 : 24; }

}  // namespace

// A library encoder for changed areas of one size: every picture an IDR picture of one slice per
// macroblock row, at a fixed QP, whose slices move into the host's pictures.
struct H264Encoder::AreaEncoder {
  uint32_t columns = 0;
  uint32_t rows = 0;
  std::unique_ptr<ISVCEncoder, OpenH264EncoderDeleter> encoder;
  Bytes i420;
  std::optional<SequenceParams> sps;
  std::optional<PictureParams> pps;
};

H264Encoder::~H264Encoder() = default;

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

Status H264Encoder::start(bool key) {
  key = key || library_behind_;
  if (!encoder_.get_deleter().initialised) return initialise(key);
  if (key) {
    if (const int rc = encoder_->ForceIntraFrame(true); rc != 0) return encode_error(rc);
  }
  return Ok{};
}

void H264Encoder::convert(ByteView rgba, uint32_t width, uint32_t height, std::optional<RowSpan> changed) {
  if (changed && width == converted_width_ && height == converted_height_) {
    rgba_to_i420_part(rgba, width, height, config_.width, config_.height, changed->first, changed->end, i420_.data());
  } else {
    rgba_to_i420(rgba, width, height, config_.width, config_.height, i420_.data());
    converted_width_ = width;
    converted_height_ = height;
  }
}

Result<Bytes> H264Encoder::encode(ByteView rgba, uint32_t width, uint32_t height, bool key,
                                  std::optional<RowSpan> changed) {
  if (!fits(config_, rgba, width, height)) return size_error();
  JX_TRY(start(key));
  convert(rgba, width, height, changed);
  return encode_converted();
}

Result<Bytes> H264Encoder::encode_converted() {
  SFrameBSInfo info;
  std::memset(&info, 0, sizeof(info));
  if (const int rc = encode_i420(*encoder_, i420_.data(), config_.width, config_.height, info); rc != 0) {
    stream_.reset();
    return encode_error(rc);
  }
  Bytes out = bitstream_of(info);
  if (!out.empty()) {
    library_behind_ = false;
    follow_library(out);
  }
  return out;
}

void H264Encoder::follow_library(ByteView encoded) {
  stream_.reset();
  for (const NalUnit& nal : split_nal_units(encoded)) {
    if (nal.type == kNalSps) {
      library_sps_ = parse_sequence_params(nal.payload);
    } else if (nal.type == kNalPps) {
      library_pps_ = parse_picture_params(nal.payload);
    } else if (nal.type == kNalSlice || nal.type == kNalIdr) {
      if (!library_sps_ || !library_pps_ || nal.ref_idc == 0) return;
      const std::optional<SliceHeader> header = parse_slice_header(nal, *library_sps_, *library_pps_);
      if (header) stream_ = SliceStream{*library_sps_, *library_pps_, header->frame_num, header->poc_lsb, nal.ref_idc};
      return;  // the picture's first slice tells
    }
  }
}

Result<Bytes> H264Encoder::encode_change(ByteView rgba, uint32_t width, uint32_t height, RowSpan changed) {
  if (!fits(config_, rgba, width, height)) return size_error();
  if (!stream_ || !encoder_.get_deleter().initialised || width != converted_width_ || height != converted_height_) {
    return encode(rgba, width, height, false, changed);
  }
  // Rows changed further apart than an area may reach: the picture may have moved, as a program
  // scrolls; else the library takes it.
  const uint32_t span = changed.end - std::min(changed.first, changed.end);
  if (span > kMaxAreaRows * 16) {
    // The picture before is kept whole aside, and this one is converted over the buffer that
    // held an older one: the rows the conversion leaves alone (outside the changed rows' 2 x 2
    // blocks) come from the picture before.
    saved_rows_.resize(i420_.size());
    std::swap(saved_rows_, i420_);
    const size_t luma_width = config_.width, chroma_width = luma_width / 2;
    const size_t luma_size = luma_width * config_.height, chroma_size = luma_size / 4;
    const uint32_t first = std::min(changed.first & ~1u, config_.height);
    const uint32_t end = std::max(first, std::min((changed.end + 1) & ~1u, config_.height));
    auto keep = [&](size_t plane, size_t row_bytes, uint32_t from, uint32_t to) {
      std::memcpy(i420_.data() + plane + from * row_bytes, saved_rows_.data() + plane + from * row_bytes,
                  (to - from) * row_bytes);
    };
    for (const auto& [from, to] : {std::pair{0u, first}, std::pair{end, config_.height}}) {
      keep(0, luma_width, from, to);
      keep(luma_size, chroma_width, from / 2, to / 2);
      keep(luma_size + chroma_size, chroma_width, from / 2, to / 2);
    }
    saved_top_ = 0;
    saved_luma_rows_ = config_.height;
    convert(rgba, width, height, changed);
    if (std::optional<Bytes> moved = moved_picture(saved_rows_)) return std::move(*moved);
    JX_TRY(start(false));
    return encode_converted();
  }
  const MbArea area = convert_and_compare(rgba, width, height, changed);
  const uint32_t columns = (config_.width + 15) / 16;
  const uint32_t rows = (config_.height + 15) / 16;
  if (area.rows <= kMaxAreaRows && uint64_t{area.columns} * area.rows * kAreaShare <= uint64_t{columns} * rows) {
    if (std::optional<Bytes> patched = patched_picture(area)) return std::move(*patched);
  }
  // Most rows of a small picture changed: it may have moved.
  if (span * 2 > config_.height) {
    const Bytes before = picture_before();
    if (std::optional<Bytes> moved = moved_picture(before)) return std::move(*moved);
  }
  JX_TRY(start(false));
  return encode_converted();
}

Bytes H264Encoder::picture_before() const {
  Bytes before = i420_;
  const size_t luma_width = config_.width, chroma_width = luma_width / 2;
  const size_t luma_size = luma_width * config_.height;
  const size_t luma_bytes = size_t{saved_luma_rows_} * luma_width;
  const size_t chroma_bytes = size_t{saved_luma_rows_ / 2} * chroma_width;
  const size_t luma_from = size_t{saved_top_} * luma_width;
  const size_t chroma_from = size_t{saved_top_ / 2} * chroma_width;
  std::memcpy(before.data() + luma_from, saved_rows_.data(), luma_bytes);
  std::memcpy(before.data() + luma_size + chroma_from, saved_rows_.data() + luma_bytes, chroma_bytes);
  std::memcpy(before.data() + luma_size * 5 / 4 + chroma_from, saved_rows_.data() + luma_bytes + chroma_bytes,
              chroma_bytes);
  return before;
}

H264Encoder::MbArea H264Encoder::convert_and_compare(ByteView rgba, uint32_t width, uint32_t height,
                                                     RowSpan changed) {
  const uint32_t luma_width = config_.width;
  const uint32_t luma_height = config_.height;
  const uint32_t chroma_width = luma_width / 2;
  // The rows the conversion of the changed rows may rewrite: whole 2 x 2 blocks, and the padding
  // row after a changed last row; then the macroblock rows holding them.
  const uint32_t first = std::min(changed.first & ~1u, luma_height);
  const uint32_t end = std::min(luma_height, changed.end + 2);
  const uint32_t mb_first = first / 16;
  const uint32_t mb_end = std::max(mb_first, (end + 15) / 16);
  const uint32_t luma_top = mb_first * 16;
  const uint32_t luma_rows = std::min(mb_end * 16, luma_height) - std::min(luma_top, luma_height);
  const size_t luma_size = size_t{luma_width} * luma_height;
  const size_t chroma_size = luma_size / 4;
  const size_t luma_bytes = size_t{luma_rows} * luma_width;
  const size_t chroma_bytes = size_t{luma_rows / 2} * chroma_width;
  uint8_t* y_plane = i420_.data();
  uint8_t* u_plane = y_plane + luma_size;
  uint8_t* v_plane = u_plane + chroma_size;
  const size_t luma_from = size_t{luma_top} * luma_width;
  const size_t chroma_from = size_t{luma_top / 2} * chroma_width;
  saved_rows_.resize(luma_bytes + 2 * chroma_bytes);
  saved_top_ = luma_top;
  saved_luma_rows_ = luma_rows;
  std::memcpy(saved_rows_.data(), y_plane + luma_from, luma_bytes);
  std::memcpy(saved_rows_.data() + luma_bytes, u_plane + chroma_from, chroma_bytes);
  std::memcpy(saved_rows_.data() + luma_bytes + chroma_bytes, v_plane + chroma_from, chroma_bytes);
  convert(rgba, width, height, changed);

  const uint32_t columns = (luma_width + 15) / 16;
  uint32_t left = columns, right = 0, top = mb_end, bottom = mb_first;
  for (uint32_t mb_row = mb_first; mb_row < mb_end; ++mb_row) {
    const uint32_t y0 = mb_row * 16 - luma_top;
    const uint32_t y1 = std::min(y0 + 16, luma_rows);
    for (uint32_t mb = 0; mb < columns; ++mb) {
      const uint32_t x0 = mb * 16;
      const uint32_t x1 = std::min(x0 + 16, luma_width);
      bool differs = false;
      for (uint32_t y = y0; y < y1 && !differs; ++y) {
        const size_t at = size_t{y} * luma_width + x0;
        differs = std::memcmp(saved_rows_.data() + at, y_plane + luma_from + at, x1 - x0) != 0;
      }
      for (uint32_t y = y0 / 2; y < y1 / 2 && !differs; ++y) {
        const size_t at = size_t{y} * chroma_width + x0 / 2;
        differs = std::memcmp(saved_rows_.data() + luma_bytes + at, u_plane + chroma_from + at, (x1 - x0) / 2) != 0 ||
                  std::memcmp(saved_rows_.data() + luma_bytes + chroma_bytes + at, v_plane + chroma_from + at,
                              (x1 - x0) / 2) != 0;
      }
      if (!differs) continue;
      left = std::min(left, mb);
      right = std::max(right, mb + 1);
      top = std::min(top, mb_row);
      bottom = std::max(bottom, mb_row + 1);
    }
  }
  if (left >= right) return {};
  return {left, top, right - left, bottom - top};
}

Result<H264Encoder::AreaEncoder*> H264Encoder::area_encoder(uint32_t columns, uint32_t rows) {
  for (auto it = area_encoders_.begin(); it != area_encoders_.end(); ++it) {
    if ((*it)->columns != columns || (*it)->rows != rows) continue;
    std::rotate(area_encoders_.begin(), it, it + 1);
    return area_encoders_.front().get();
  }
  ISVCEncoder* raw = nullptr;
  if (const int rc = WelsCreateSVCEncoder(&raw); rc != 0 || raw == nullptr) return Error(library_error(kH264CreateFailed, rc));
  auto area = std::make_unique<AreaEncoder>();
  area->columns = columns;
  area->rows = rows;
  area->encoder.reset(raw);
  int quiet = WELS_LOG_QUIET;
  raw->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt params;
  std::memset(&params, 0, sizeof(params));
  if (const int rc = raw->GetDefaultParams(&params); rc != 0) return encode_error(rc);
  params.iUsageType = CAMERA_VIDEO_REAL_TIME;
  params.iPicWidth = static_cast<int>(columns * 16);
  params.iPicHeight = static_cast<int>(rows * 16);
  params.iRCMode = RC_OFF_MODE;
  params.iTargetBitrate = static_cast<int>(std::min<uint32_t>(config_.bitrate, INT32_MAX));
  params.fMaxFrameRate = static_cast<float>(config_.fps);
  params.eSpsPpsIdStrategy = CONSTANT_ID;
  params.bEnableFrameSkip = false;
  params.iMultipleThreadIdc = 1;
  params.bEnableDenoise = false;
  params.bEnableSceneChangeDetect = false;
  params.bEnableBackgroundDetection = false;
  params.bEnableAdaptiveQuant = false;
  params.iComplexityMode = static_cast<ECOMPLEXITY_MODE>(std::min<uint8_t>(config_.preset, 2));
  params.iSpatialLayerNum = 1;
  SSpatialLayerConfig& layer = params.sSpatialLayers[0];
  layer.iVideoWidth = params.iPicWidth;
  layer.iVideoHeight = params.iPicHeight;
  layer.fFrameRate = params.fMaxFrameRate;
  layer.iSpatialBitrate = params.iTargetBitrate;
  layer.iDLayerQp = area_qp(config_.preset);
  layer.sSliceArgument.uiSliceMode = SM_RASTER_SLICE;
  layer.sSliceArgument.uiSliceMbNum[0] = 0;  // one macroblock row a slice
  if (const int rc = raw->InitializeExt(&params); rc != 0) return encode_error(rc);
  area->encoder.get_deleter().initialised = true;
  raw->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  int format = videoFormatI420;
  if (const int rc = raw->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0) return encode_error(rc);
  area->i420.resize(size_t{columns} * rows * 256 * 3 / 2);
  if (area_encoders_.size() >= kAreaEncoders) area_encoders_.pop_back();
  area_encoders_.insert(area_encoders_.begin(), std::move(area));
  return area_encoders_.front().get();
}

H264Encoder::MbArea H264Encoder::rounded_area(MbArea area) const {
  // Sizes rounded up (columns to fours, rows to twos), so that an area moving about or changing
  // its size a little needs few encoders: making one costs about as much as a whole picture.
  const uint32_t columns = (config_.width + 15) / 16;
  const uint32_t rows = (config_.height + 15) / 16;
  if (area.columns > 0) {
    area.columns = std::min(columns, (area.columns + 3) / 4 * 4);
    area.rows = std::min(rows, (area.rows + 1) / 2 * 2);
    area.column = std::min(area.column, columns - area.columns);
    area.row = std::min(area.row, rows - area.rows);
  }
  return area;
}

bool H264Encoder::intra_slices(const MbArea& area, AreaSlices& out, uint64_t used_rows) {
  out.area = area;
  out.slices.clear();
  out.headers.clear();
  Result<AreaEncoder*> made = area_encoder(area.columns, area.rows);
  if (!made.ok()) return false;
  AreaEncoder& coder = **made;
  // The area's planes, those beyond the picture repeating its last column and row.
  const uint32_t luma_width = config_.width;
  const uint32_t luma_height = config_.height;
  const uint8_t* planes[3] = {i420_.data(), i420_.data() + size_t{luma_width} * luma_height,
                              i420_.data() + size_t{luma_width} * luma_height * 5 / 4};
  uint8_t* out_plane = coder.i420.data();
  for (int plane = 0; plane < 3; ++plane) {
    const uint32_t scale = plane == 0 ? 1 : 2;
    const uint32_t plane_width = luma_width / scale, plane_height = luma_height / scale;
    const uint32_t size = 16 / scale;
    const uint32_t x0 = area.column * size, y0 = area.row * size;
    const uint32_t width = area.columns * size, height = area.rows * size;
    for (uint32_t y = 0; y < height; ++y) {
      // Each macroblock row is a slice of its own, coded from its own samples alone: a row not
      // taken leaves those taken as they would be.
      if (((used_rows >> (y / size)) & 1) == 0) {
        std::memset(out_plane, 128, width);
        out_plane += width;
        continue;
      }
      const uint8_t* row = planes[plane] + size_t{std::min(y0 + y, plane_height - 1)} * plane_width;
      const uint32_t inside = x0 < plane_width ? std::min(width, plane_width - x0) : 0;
      std::memcpy(out_plane, row + x0, inside);
      if (inside < width) std::memset(out_plane + inside, row[plane_width - 1], width - inside);
      out_plane += width;
    }
  }
  if (coder.encoder->ForceIntraFrame(true) != 0) return false;
  SFrameBSInfo info;
  std::memset(&info, 0, sizeof(info));
  if (encode_i420(*coder.encoder, coder.i420.data(), area.columns * 16, area.rows * 16, info) != 0) return false;
  for (NalUnit& nal : split_nal_units(bitstream_of(info))) {
    if (nal.type == kNalSps) coder.sps = parse_sequence_params(nal.payload);
    if (nal.type == kNalPps) coder.pps = parse_picture_params(nal.payload);
    if (nal.type != kNalIdr) continue;
    if (!coder.sps || !coder.pps) return false;
    const std::optional<SliceHeader> header = parse_slice_header(nal, *coder.sps, *coder.pps);
    if (!header || header->first_mb != out.headers.size() * area.columns) return false;
    out.headers.push_back(*header);
    out.slices.push_back(std::move(nal));
  }
  // The slices decode alike in either picture only when what they rest on is the same.
  return out.slices.size() == area.rows && coder.pps->chroma_qp_offset == stream_->pps.chroma_qp_offset &&
         coder.pps->constrained_intra == stream_->pps.constrained_intra;
}

H264Encoder::MbArea H264Encoder::moved_area_size(MbArea area) const {
  // A scroll's new rows and what stays in place over it come in a few sizes, from one picture to
  // the next: wide areas take the picture's whole width, rows go in fours. Each size needs an
  // encoder, and making and dropping them leaves the heap larger than keeping a few.
  const uint32_t columns = (config_.width + 15) / 16;
  if (area.columns * 2 > columns) {
    area.column = 0;
    area.columns = columns;
  } else {
    area.columns = (area.columns + 7) / 8 * 8;
  }
  // Small pictures keep their rows in twos: fours would code too much of them anew.
  if ((config_.height + 15) / 16 >= kMaxAreaRows) area.rows = (area.rows + 3) / 4 * 4;
  return area;
}

SliceStream H264Encoder::next_picture() const {
  SliceStream next = *stream_;
  next.frame_num = (next.frame_num + 1) & ((1u << next.sps.log2_max_frame_num) - 1);
  next.poc_lsb = (next.poc_lsb + 2) & ((1u << next.sps.log2_max_poc_lsb) - 1);
  return next;
}

std::optional<Bytes> H264Encoder::patched_picture(const MbArea& changed) {
  const uint32_t columns = (config_.width + 15) / 16;
  const uint32_t rows = (config_.height + 15) / 16;
  const MbArea area = rounded_area(changed);
  AreaSlices coded;
  if (area.columns > 0 && !intra_slices(area, coded)) return std::nullopt;

  const SliceStream next = next_picture();
  Bytes out;
  uint32_t skipped_from = 0;
  auto skip_to = [&](uint32_t mb) {
    if (mb > skipped_from) append_nal_unit(out, next.ref_idc, kNalSlice, skipped_slice(next, skipped_from, mb - skipped_from));
  };
  for (uint32_t row = 0; row < coded.slices.size(); ++row) {
    const uint32_t first_mb = (area.row + row) * columns + area.column;
    skip_to(first_mb);
    append_nal_unit(out, next.ref_idc, kNalSlice, moved_intra_slice(next, coded.slices[row], coded.headers[row], first_mb));
    skipped_from = first_mb + area.columns;
  }
  skip_to(columns * rows);
  stream_ = next;
  library_behind_ = true;
  return out;
}

std::optional<Bytes> H264Encoder::moved_picture(ByteView before_planes) {
  // The moved part repeats the picture the decoder holds; it has no deblocking only when the
  // slice headers can say so.
  if (!stream_->pps.deblocking_control) return std::nullopt;
  const I420Planes before{before_planes.data(), config_.width, config_.height};
  const I420Planes after{i420_.data(), config_.width, config_.height};
  const std::optional<int32_t> rows = vertical_move(before, after, kMaxMoveRows);
  if (!rows) return std::nullopt;
  const std::vector<BlockChange> changes = block_changes(before, after, *rows);

  // The changed macroblocks, by runs of macroblock rows holding some, each coded as one area.
  const uint32_t columns = (config_.width + 15) / 16;
  const uint32_t mb_rows = (config_.height + 15) / 16;
  std::vector<MbArea> areas;
  for (uint32_t row = 0; row < mb_rows; ++row) {
    uint32_t left = columns, right = 0;
    for (uint32_t column = 0; column < columns; ++column) {
      if (changes[size_t{row} * columns + column] != BlockChange::kChanged) continue;
      left = std::min(left, column);
      right = column + 1;
    }
    if (left >= right) continue;
    if (!areas.empty() && areas.back().row + areas.back().rows == row) {
      MbArea& run = areas.back();
      const uint32_t run_right = std::max(run.column + run.columns, right);
      run.column = std::min(run.column, left);
      run.columns = run_right - run.column;
      run.rows += 1;
    } else {
      areas.push_back({left, row, right - left, 1});
    }
  }
  // Rounded areas that now overlap become one.
  std::vector<MbArea> merged;
  uint64_t coded_blocks = 0;
  for (const MbArea& run : areas) {
    MbArea area = rounded_area(moved_area_size(run));
    while (!merged.empty() && merged.back().row + merged.back().rows > area.row) {
      const MbArea& last = merged.back();
      const uint32_t left = std::min(last.column, area.column);
      const uint32_t right = std::max(last.column + last.columns, area.column + area.columns);
      const uint32_t top = std::min(last.row, area.row);
      const uint32_t bottom = std::max(last.row + last.rows, area.row + area.rows);
      coded_blocks -= uint64_t{last.columns} * last.rows;
      merged.pop_back();
      area = rounded_area(moved_area_size({left, top, right - left, bottom - top}));
    }
    coded_blocks += uint64_t{area.columns} * area.rows;
    merged.push_back(area);
  }
  if (merged.size() > kAreaEncoders || coded_blocks * kMovedCodedShare > uint64_t{columns} * mb_rows) {
    return std::nullopt;
  }
  for (const MbArea& area : merged) {
    if (area.rows > kMaxAreaRows) return std::nullopt;
  }
  // An area's rows were rounded up to a size its encoder is kept for; a row of it with no
  // changed macroblock is moved and skipped as any other, not sent again as an intra slice.
  auto changed_row = [&](uint32_t row) {
    const auto first = changes.begin() + static_cast<std::ptrdiff_t>(size_t{row} * columns);
    return std::find(first, first + columns, BlockChange::kChanged) != first + columns;
  };
  std::vector<AreaSlices> coded(merged.size());
  for (size_t i = 0; i < merged.size(); ++i) {
    uint64_t used_rows = 0;
    for (uint32_t row = 0; row < merged[i].rows; ++row) {
      if (changed_row(merged[i].row + row)) used_rows |= uint64_t{1} << row;
    }
    if (!intra_slices(merged[i], coded[i], used_rows)) return std::nullopt;
  }

  // The areas' rows are intra slices of their own; every run of macroblocks between them, in
  // raster order, is one moved slice, where blocks moved alike are mostly skipped.
  const SliceStream next = next_picture();
  Bytes out;
  std::vector<std::optional<int32_t>> moves;
  auto moved_run = [&](uint32_t from, uint32_t to) {
    if (from >= to) return;
    moves.clear();
    for (uint32_t mb = from; mb < to; ++mb) {
      moves.push_back(changes[mb] == BlockChange::kMoved ? std::optional<int32_t>(*rows) : std::nullopt);
    }
    append_nal_unit(out, next.ref_idc, kNalSlice, moved_slice(next, from, columns, moves));
  };
  uint32_t run_from = 0;
  size_t next_area = 0;
  for (uint32_t row = 0; row < mb_rows; ++row) {
    while (next_area < coded.size() && coded[next_area].area.row + coded[next_area].area.rows <= row) ++next_area;
    if (next_area < coded.size() && coded[next_area].area.row <= row && changed_row(row)) {
      const AreaSlices& area_slices = coded[next_area];
      const MbArea& area = area_slices.area;
      const uint32_t index = row - area.row;
      const uint32_t first_mb = row * columns + area.column;
      moved_run(run_from, first_mb);
      append_nal_unit(out, next.ref_idc, kNalSlice,
                      moved_intra_slice(next, area_slices.slices[index], area_slices.headers[index], first_mb));
      run_from = first_mb + area.columns;
    }
  }
  moved_run(run_from, columns * mb_rows);
  stream_ = next;
  library_behind_ = true;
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
