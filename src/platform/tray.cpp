/*
 * Draws the tray icon pixel by pixel from formulas in coordinates from 0 to 1, so the same shape
 * scales to any side. Pixels outside the rounded square stay transparent.
 */
#include "platform/tray.h"

#include <algorithm>
#include <cmath>

namespace jx {

CapturedFrame fallback_tray_icon(int side) {
  const int n = std::max(side, 16);
  CapturedFrame icon;
  icon.width = static_cast<uint32_t>(n);
  icon.height = static_cast<uint32_t>(n);
  icon.rgba.assign(static_cast<size_t>(n) * n * 4, 0);
  const double size = n;
  auto channel = [](double value) { return static_cast<uint8_t>(std::clamp(value, 0.0, 255.0)); };
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Pixel centres are sampled: at side 16 the first column gives 0.031, below the 0.04 margin,
      // and stays clear.
      const double u = (x + 0.5) / size;
      const double v = (y + 0.5) / size;
      const double t = y / size;
      bool inside = 0.04 < u && 0.04 < 1 - u && 0.04 < v && 0.04 < 1 - v;
      if (inside && (u < 0.22 || 1 - u < 0.22) && (v < 0.22 || 1 - v < 0.22)) {
        const double a = u < 0.22 ? u : 1 - u;
        const double b = v < 0.22 ? v : 1 - v;
        // Corner circles have radius 0.22, and 0.0484 is its square. At side 64, pixel (3, 3)
        // gives about 0.055 and is cut off.
        inside = (0.22 - a) * (0.22 - a) + (0.22 - b) * (0.22 - b) <= 0.0484;
      }
      if (!inside) continue;
      uint8_t* pixel = &icon.rgba[(static_cast<size_t>(y) * n + x) * 4];
      const double ring = std::sqrt((u - 0.56) * (u - 0.56) + (v - 0.5) * (v - 0.5));
      const bool dot = (u - 0.40) * (u - 0.40) + (v - 0.50) * (v - 0.50) < 0.055;
      // On the middle row the dot ends near 0.63 and the ring spans about 0.68 to 0.75, leaving a
      // blue gap.
      const bool arc = std::fabs(ring - 0.155) < 0.033 && u - 0.56 > -0.02;
      if (dot || arc) {
        pixel[0] = pixel[1] = pixel[2] = 255;
      } else {
        pixel[0] = channel(44 - 18 * t);
        pixel[1] = channel(110 - 41 * t);
        pixel[2] = channel(242 - 26 * t);
      }
      pixel[3] = 255;
    }
  }
  return icon;
}

}  // namespace jx
