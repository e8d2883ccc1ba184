#include "side_by_side/photo_zoom.h"

#include <algorithm>
#include <cmath>

#include "media/video_pictures.h"

namespace jx::bench {

namespace {

// 0.4 % larger per step: at 60 steps a second the picture's edges move about 4 pixels a step on
// a 1080p screen, and the zoom goes from 1 to about 2 in three seconds.
constexpr double kRatioPerStep = 1.004;
constexpr uint32_t kStepsOneWay = 174;

}  // namespace

PhotoZoom::PhotoZoom(int width, int height) : width_(width), height_(height) {
  const CapturedFrame photo =
      testing::photo_picture(static_cast<uint32_t>(width), static_cast<uint32_t>(height), /*seed=*/5);
  photo_.resize(static_cast<size_t>(width) * height);
  for (size_t i = 0; i < photo_.size(); ++i) {
    const uint8_t* p = photo.rgba.data() + i * 4;
    photo_[i] = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  }
}

double PhotoZoom::zoom_of(uint32_t step) {
  const uint32_t phase = step % (2 * kStepsOneWay);
  const uint32_t k = phase <= kStepsOneWay ? phase : 2 * kStepsOneWay - phase;
  return std::pow(kRatioPerStep, static_cast<double>(k));
}

void PhotoZoom::draw(uint32_t step, uint32_t* pixels, size_t stride) const {
  // The nearest photo pixel to each screen pixel's middle: one table per axis, then a gather.
  const double zoom = zoom_of(step);
  auto table = [zoom](int size) {
    std::vector<int> source(static_cast<size_t>(size));
    const double middle = size / 2.0;
    for (int i = 0; i < size; ++i) {
      const int from = static_cast<int>(std::floor(middle + (i + 0.5 - middle) / zoom));
      source[static_cast<size_t>(i)] = std::clamp(from, 0, size - 1);
    }
    return source;
  };
  const std::vector<int> columns = table(width_);
  const std::vector<int> rows = table(height_);
  for (int y = 0; y < height_; ++y) {
    const uint32_t* from = photo_.data() + static_cast<size_t>(rows[static_cast<size_t>(y)]) * width_;
    uint32_t* to = pixels + static_cast<size_t>(y) * stride;
    for (int x = 0; x < width_; ++x) to[x] = from[columns[static_cast<size_t>(x)]];
  }
}

}  // namespace jx::bench
