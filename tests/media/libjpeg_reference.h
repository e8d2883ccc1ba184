#pragma once
// libjpeg-turbo through its libjpeg interface, the independent reference for our JPEG codec in
// the tests and the benchmark: encoding with chosen sampling, quantisation tables and restart
// intervals; decoding with a chosen transform and chroma upsampling; and the PSNR of two RGBA
// pictures. Errors inside libjpeg end the process (its default handler), which fails the run.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include "base/bytes.h"
#include "base/picture.h"

namespace jx::testing {

struct ReferenceEncoding {
  int components = 3;  // 1 (grey, from the red channel) or 3
  int luma_h = 2, luma_v = 2;
  int chroma_h = 1, chroma_v = 1;
  int quality = 90;  // libjpeg's scaling of the typical tables, unless both tables are given
  const std::array<uint8_t, 64>* luma_table = nullptr;    // natural order
  const std::array<uint8_t, 64>* chroma_table = nullptr;  // natural order
  unsigned restart_interval = 0;                          // in MCUs
  int restart_rows = 0;                                   // in MCU rows, when restart_interval is 0
};

// Baseline, accurate integer transform, the typical Huffman tables.
inline Bytes reference_encode(const CapturedFrame& picture, const ReferenceEncoding& how) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr error;
  cinfo.err = jpeg_std_error(&error);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = picture.width;
  cinfo.image_height = picture.height;
  Bytes grey;
  if (how.components == 1) {
    cinfo.input_components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
    for (size_t i = 0; i < picture.rgba.size(); i += 4) grey.push_back(picture.rgba[i]);
  } else {
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_RGBA;
  }
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, how.quality, TRUE);
  if (how.luma_table != nullptr && how.chroma_table != nullptr) {
    for (int table = 0; table < 2; ++table) {
      const std::array<uint8_t, 64>& entries = table == 0 ? *how.luma_table : *how.chroma_table;
      unsigned int wide[64];
      for (int i = 0; i < 64; ++i) wide[i] = entries[i];
      jpeg_add_quant_table(&cinfo, table, wide, 100, TRUE);
    }
  }
  cinfo.dct_method = JDCT_ISLOW;
  cinfo.optimize_coding = FALSE;
  cinfo.restart_interval = how.restart_interval;
  cinfo.restart_in_rows = how.restart_rows;
  cinfo.comp_info[0].h_samp_factor = how.luma_h;
  cinfo.comp_info[0].v_samp_factor = how.luma_v;
  for (int c = 1; c < how.components; ++c) {
    cinfo.comp_info[c].h_samp_factor = how.chroma_h;
    cinfo.comp_info[c].v_samp_factor = how.chroma_v;
  }
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = size_t{picture.width} * (how.components == 1 ? 1 : 4);
  const uint8_t* pixels = how.components == 1 ? grey.data() : picture.rgba.data();
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(pixels + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// RGBA. The floating-point transform with plain chroma replication and no block smoothing does
// what our decoder does up to rounding; the other setting is libjpeg-turbo's default decode.
enum class ReferenceDecoding { kLikeOurs, kDefaults };

inline Bytes reference_decode(ByteView file, ReferenceDecoding how) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr error;
  cinfo.err = jpeg_std_error(&error);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, file.data(), file.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_EXT_RGBA;
  if (how == ReferenceDecoding::kLikeOurs) {
    cinfo.dct_method = JDCT_FLOAT;
    cinfo.do_fancy_upsampling = FALSE;
    cinfo.do_block_smoothing = FALSE;
  } else {
    cinfo.dct_method = JDCT_ISLOW;
  }
  jpeg_start_decompress(&cinfo);
  const size_t stride = size_t{cinfo.output_width} * 4;
  Bytes out(stride * cinfo.output_height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.data() + cinfo.output_scanline * stride;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

// Peak signal-to-noise ratio over red, green and blue from byte `from` on, in dB (99 when
// identical).
inline double psnr(const Bytes& a, const Bytes& b, size_t from = 0) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = from; i < a.size() && i < b.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
    ++n;
  }
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

}  // namespace jx::testing
