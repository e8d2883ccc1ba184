// Pinned outputs: the JPEG encoder's bytes, the JPEG decoder's pixels and the colour
// conversions' bytes for a table of pictures (desktop-like, photo-like, noise, saturated colours,
// odd sizes and rectangles, every preset), as FNV-1a hashes of what the codec produced when they
// were recorded. Any change in arithmetic, order, rounding or layout shows here, on both
// instruction paths. A mismatch prints the case with its new hash.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "media/colour.h"
#include "media/jpeg_decoder.h"
#include "media/jpeg_encoder.h"
#include "media/jpeg_path.h"
#include "media/video_pictures.h"

namespace jx::media_golden_test {
namespace {

// Xors each byte in before multiplying, modulo 2 to the 64th, so the order of the bytes matters as
// well as their values. Empty input gives the starting value. The pinned hashes below rest on both
// constants and on this order of steps.
uint64_t fnv1a(ByteView bytes) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

// The values index kNames in name_of, so a new kind has to take the same position there and needs
// its own case in picture_of.
enum Kind { kDesktop, kPhoto, kNoise, kSaturated };

// Colours at the ends of their range, alternating from pixel to pixel, with random alpha.
CapturedFrame saturated_picture(uint32_t w, uint32_t h) {
  CapturedFrame frame = testing::solid_picture(w, h, 0, 0, 0);
  // A fixed start makes the alpha values the same in each run, which the pinned hashes need.
  uint32_t seed = 5;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = frame.rgba.data() + (size_t(y) * w + x) * 4;
      // Steps once per pixel in row order and wraps at 32 bits; alpha takes the top eight bits.
      seed = seed * 1664525u + 1013904223u;
      // Red changes with each column, green with each row, and blue after every two steps of x +
      // y. Pixel (1, 0) is pure red; pixel (2, 1) has red 0, green 255 and blue 255, since 3 & 2
      // is not zero.
      p[0] = (x & 1) ? 255 : 0, p[1] = (y & 1) ? 255 : 0, p[2] = ((x + y) & 2) ? 255 : 0, p[3] = seed >> 24;
    }
  }
  return frame;
}

// The last argument stays 3 for the three generated kinds, because the pinned hashes belong to the
// pictures made with it.
CapturedFrame picture_of(Kind kind, uint32_t w, uint32_t h) {
  switch (kind) {
    case kDesktop:
      return testing::desktop_picture(w, h, 3);
    case kPhoto:
      return testing::photo_picture(w, h, 3);
    case kNoise:
      return testing::busy_picture(w, h, 3);
    case kSaturated:
      return saturated_picture(w, h);
  }
  return {};
}

const char* name_of(Kind kind) {
  static const char* const kNames[] = {"desktop", "photo", "noise", "saturated"};
  return kNames[kind];
}

// Runs `check` on the baseline instructions and on the processor's widest.
template <typename Check>
void on_both_paths(Check check) {
  for (bool baseline : {true, false}) {
    // Relies on the list ending with the widest path. On a processor that has only the baseline
    // path, front and back are the same entry and both rounds run the same JPEG path.
    jpeg::force_path(baseline ? jpeg::VectorPath::kBaseline : jpeg::available_paths().back());
    // The colour conversions have their own switch, so both are set in each round.
    force_baseline_colour_instructions(baseline);
    check(baseline ? "baseline" : "widest");
  }
  // Both overrides outlive this function and would carry over into later tests. A failed ASSERT
  // inside check returns from check alone, so the second round and this reset still run.
  jpeg::force_path(std::nullopt);
  force_baseline_colour_instructions(false);
}

// One picture of pw by ph pixels and the rectangle of it to encode: x and y are its top left
// corner, w and h its size. The rows keep the rectangle inside the picture, as in 300 x 200 with
// 37 + 150 = 187 columns and 21 + 101 = 122 rows. The field order is that of the row printed on a
// mismatch.
struct EncodeCase {
  Kind kind;
  uint32_t pw, ph, x, y, w, h;
  uint8_t preset;
  uint64_t file;    // hash of the encoder's file
  uint64_t pixels;  // hash of our decoder's picture of that file
};

// clang-format off
const EncodeCase kEncodeCases[] = {
    {kDesktop, 1920, 1080, 0, 0, 1920, 1080, 0, 14670173159008164519ull, 9420776245646530666ull},
    {kDesktop, 1920, 1080, 0, 0, 1920, 1080, 1, 1979676050045223147ull, 13540895193223869696ull},
    {kDesktop, 1920, 1080, 0, 0, 1920, 1080, 2, 1757094655784947660ull, 8381110524402674711ull},
    {kPhoto, 1920, 1080, 0, 0, 1920, 1080, 0, 2664618270318927326ull, 14490770804532284063ull},
    {kPhoto, 1920, 1080, 0, 0, 1920, 1080, 1, 12787213679216751311ull, 10635359999764249014ull},
    {kPhoto, 1920, 1080, 0, 0, 1920, 1080, 2, 16174291096183343336ull, 7140212010437666134ull},
    {kNoise, 1920, 1080, 0, 0, 1920, 1080, 0, 15638661231807232205ull, 9264270066877194060ull},
    {kNoise, 1920, 1080, 0, 0, 1920, 1080, 1, 890288716638983519ull, 15537004198066091116ull},
    {kNoise, 1920, 1080, 0, 0, 1920, 1080, 2, 12001956192311923561ull, 9503489270513598699ull},
    {kDesktop, 1365, 767, 0, 0, 1365, 767, 0, 4733783251163397812ull, 18244029999558882093ull},
    {kDesktop, 1365, 767, 0, 0, 1365, 767, 1, 14860365369617951900ull, 18127380093656345670ull},
    {kDesktop, 1365, 767, 0, 0, 1365, 767, 2, 11807520589480547918ull, 9619872235548727251ull},
    {kPhoto, 1365, 767, 0, 0, 1365, 767, 1, 1083318747458859739ull, 5579613845384685043ull},
    {kNoise, 1365, 767, 0, 0, 1365, 767, 2, 17895959137412926047ull, 512575037969484809ull},
    {kPhoto, 1, 1, 0, 0, 1, 1, 0, 4072301867945325799ull, 7074310130112918934ull},
    {kPhoto, 1, 1, 0, 0, 1, 1, 1, 7591405073821901334ull, 16581509002946581711ull},
    {kPhoto, 1, 1, 0, 0, 1, 1, 2, 10699976877188140409ull, 7073747180159464127ull},
    {kNoise, 17, 9, 0, 0, 17, 9, 0, 17830513309176840779ull, 5548376179821328675ull},
    {kNoise, 17, 9, 0, 0, 17, 9, 1, 11334434228047298403ull, 13566430197349742250ull},
    {kNoise, 17, 9, 0, 0, 17, 9, 2, 16620582624096434559ull, 5389643342812895926ull},
    {kSaturated, 61, 37, 0, 0, 61, 37, 0, 5693513374163539034ull, 2196219903871033761ull},
    {kSaturated, 61, 37, 0, 0, 61, 37, 1, 12087843814314046758ull, 455016724081073587ull},
    {kSaturated, 61, 37, 0, 0, 61, 37, 2, 13902271966452068353ull, 7206759627574532442ull},
    {kPhoto, 300, 200, 37, 21, 150, 101, 0, 17143443555345670372ull, 8543680864521538884ull},
    {kPhoto, 300, 200, 37, 21, 150, 101, 1, 1381021352277332526ull, 12728894026465081027ull},
    {kPhoto, 300, 200, 37, 21, 150, 101, 2, 4334586799132723328ull, 1788832163914336586ull},
    {kDesktop, 255, 129, 3, 5, 250, 120, 0, 10040341584163007241ull, 15892330485941118727ull},
    {kDesktop, 255, 129, 3, 5, 250, 120, 1, 9988989980452782081ull, 10259713155686255596ull},
    {kDesktop, 255, 129, 3, 5, 250, 120, 2, 10338190152849180053ull, 14675944222371002842ull},
    {kNoise, 640, 360, 100, 40, 333, 217, 1, 2485943393381323451ull, 17227935746164049802ull},
    {kSaturated, 640, 360, 0, 0, 640, 360, 1, 16326452653210116606ull, 11377100883453484723ull},
};
// clang-format on

TEST(MediaGolden, JpegEncoderBytesAndDecoderPixels) {
  on_both_paths([](const char* path) {
    for (const EncodeCase& c : kEncodeCases) {
      const CapturedFrame picture = picture_of(c.kind, c.pw, c.ph);
      const Bytes file = encode_jpeg_file(picture.rgba, c.pw, c.x, c.y, c.w, c.h, c.preset);
      auto decoded = decode_jpeg(file);
      ASSERT_TRUE(decoded.ok()) << decoded.error().text;
      const uint64_t file_hash = fnv1a(file);
      const uint64_t pixel_hash = fnv1a(decoded->rgba);
      // One check for both hashes, so that a mismatch prints one complete row to paste into the
      // table. If only the pixel hash differs, the file is unchanged and the decoder is where to
      // look.
      EXPECT_TRUE(file_hash == c.file && pixel_hash == c.pixels)
          << path << ": {" << name_of(c.kind) << ", " << c.pw << ", " << c.ph << ", " << c.x << ", " << c.y << ", "
          << c.w << ", " << c.h << ", " << int(c.preset) << ", " << file_hash << "ull, " << pixel_hash << "ull},";
    }
  });
}

// Files written by libjpeg-turbo (every chroma layout it has, coarse to lossless-like
// quantisation), decoded by ours. The reference file's own hash is pinned too: when another
// libjpeg-turbo version writes different bytes, the case is skipped rather than failed.
struct ReferenceCase {
  // subsampling is a TJSAMP constant and quality goes to tjCompress2 as it is. The picture size is
  // not in the row, since all cases use 203 x 131.
  Kind kind;
  int subsampling;
  int quality;
  uint64_t file;
  uint64_t pixels;
};

// clang-format off
const ReferenceCase kReferenceCases[] = {
    {kPhoto, TJSAMP_444, 75, 14117885845881474683ull, 14620962702819554535ull},
    {kPhoto, TJSAMP_422, 75, 9716350989207109272ull, 15669139030926846979ull},
    {kPhoto, TJSAMP_420, 75, 17995594601444555087ull, 6637190544413727040ull},
    {kPhoto, TJSAMP_440, 75, 15969254650480297534ull, 11337183495779631300ull},
    {kPhoto, TJSAMP_411, 75, 1083181036843922533ull, 2484707973127750855ull},
    {kPhoto, TJSAMP_GRAY, 75, 3773166585227954274ull, 14730533744128807391ull},
    {kDesktop, TJSAMP_420, 100, 10451660057194475439ull, 7122503501920636812ull},
    {kDesktop, TJSAMP_444, 10, 5009951776381231658ull, 11237234555099390934ull},
    {kNoise, TJSAMP_420, 100, 13454160227477274619ull, 17325057884150001166ull},
    {kNoise, TJSAMP_422, 50, 4055605912980837909ull, 9169547723021364175ull},
    {kSaturated, TJSAMP_440, 95, 7137616675742898141ull, 8058844916815730680ull},
    {kSaturated, TJSAMP_GRAY, 100, 15479825580374871299ull, 3335537382666979959ull},
};
// clang-format on

Bytes turbo_encode(const CapturedFrame& picture, int subsampling, int quality) {
  tjhandle handle = tjInitCompress();
  // A null buffer lets tjCompress2 allocate the output itself, which then has to be released with
  // tjFree.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  Bytes out;
  // The 0 after the width is the row pitch and stands for tightly packed rows. A failed call
  // returns non-zero and leaves out empty, which the calling test checks for.
  if (tjCompress2(handle, picture.rgba.data(), int(picture.width), 0, int(picture.height), TJPF_RGBA, &buffer, &size,
                  subsampling, quality, TJFLAG_ACCURATEDCT) == 0) {
    out.assign(buffer, buffer + size);
  }
  tjFree(buffer);
  tjDestroy(handle);
  return out;
}

TEST(MediaGolden, JpegDecoderPixelsOfReferenceFiles) {
  on_both_paths([](const char* path) {
    for (const ReferenceCase& c : kReferenceCases) {
      // Neither side is a multiple of 8 or 16: with units of 16 x 16 pixels, 11 columns and 3 rows
      // are left over, so the units at the right and bottom edges are only partly filled.
      const Bytes file = turbo_encode(picture_of(c.kind, 203, 131), c.subsampling, c.quality);
      ASSERT_FALSE(file.empty());
      const uint64_t file_hash = fnv1a(file);
      // The row printed here ends in 0 because nothing has been decoded yet. Once the new file
      // hash is in the table, the next run gets past this check and reports the pixel hash to
      // record.
      if (file_hash != c.file) {
        std::printf("skipped: libjpeg-turbo wrote other bytes: {%s, %d, %d, %lluull, 0}\n", name_of(c.kind),
                    c.subsampling, c.quality, static_cast<unsigned long long>(file_hash));
        continue;
      }
      auto decoded = decode_jpeg(file);
      ASSERT_TRUE(decoded.ok()) << decoded.error().text;
      const uint64_t pixel_hash = fnv1a(decoded->rgba);
      EXPECT_EQ(pixel_hash, c.pixels) << path << ": {" << name_of(c.kind) << ", " << c.subsampling << ", " << c.quality
                                      << ", " << file_hash << "ull, " << pixel_hash << "ull},";
    }
  });
}

// Truncated entropy data reads as zero bits from the cut on.
TEST(MediaGolden, JpegDecoderPixelsOfTruncatedFiles) {
  const CapturedFrame photo = testing::photo_picture(640, 360, 3);
  struct Case {
    uint8_t preset;
    size_t keep_percent;
    uint64_t pixels;
  };
  const Case cases[] = {{0, 30, 17275970476563868909ull},
                        {1, 50, 11401290304223880676ull},
                        {2, 75, 6947027658152196315ull},
                        {1, 99, 8643050625493013480ull}};
  on_both_paths([&](const char* path) {
    for (const Case& c : cases) {
      // Encoded anew on the path under test, so the place of the cut and the pinned pixels depend
      // on the encoder's bytes too.
      const Bytes file = encode_jpeg_file(photo.rgba, 640, 0, 0, 640, 360, c.preset);
      // The division rounds down: 30 percent of a file of 1001 bytes keeps 300. The cut must fall
      // after the headers, because the decode is expected to succeed.
      const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() * c.keep_percent / 100));
      auto decoded = decode_jpeg(cut);
      ASSERT_TRUE(decoded.ok()) << decoded.error().text;
      const uint64_t pixel_hash = fnv1a(decoded->rgba);
      EXPECT_EQ(pixel_hash, c.pixels) << path << ": {" << int(c.preset) << ", " << c.keep_percent << ", " << pixel_hash
                                      << "ull},";
    }
  });
}

struct ColourCase {
  Kind kind;
  uint32_t w, h;
  uint64_t i420;  // hash of rgba_to_i420 into the even size
  uint64_t rgba;  // hash of i420_to_rgba of those planes, copied with padded strides
};

// clang-format off
const ColourCase kColourCases[] = {
    {kDesktop, 1920, 1080, 14088954094937646283ull, 1893180495273019532ull},
    {kPhoto, 1920, 1080, 14164489692937745912ull, 15061944148907542956ull},
    {kNoise, 1920, 1080, 16157644976399948720ull, 3461262726409951375ull},
    {kSaturated, 1920, 1080, 1641890968141787523ull, 11015071098652681091ull},
    {kNoise, 1365, 767, 5605837687100970702ull, 5569381563288537998ull},
    {kPhoto, 17, 9, 11801096968261713804ull, 5721230751913388193ull},
    {kNoise, 1, 1, 17872179932232286273ull, 6827414937473875465ull},
    {kDesktop, 34, 2, 16696958820046403438ull, 1508557116457138019ull},
    {kNoise, 47, 31, 4984674639842196896ull, 4683922953226939934ull},
};
// clang-format on

TEST(MediaGolden, ColourConversionBytes) {
  on_both_paths([](const char* path) {
    for (const ColourCase& c : kColourCases) {
      const CapturedFrame picture = picture_of(c.kind, c.w, c.h);
      // Rounds up to even, since I420 has one chroma sample per 2 x 2 pixels: 17 x 9 becomes 18 x
      // 10, which needs 180 bytes of Y and 45 each of U and V, 270 in all.
      const uint32_t ew = (c.w + 1) & ~1u, eh = (c.h + 1) & ~1u;
      Bytes i420(size_t{ew} * eh * 3 / 2);
      rgba_to_i420(picture.rgba, c.w, c.h, ew, eh, i420.data());
      // The decoder's layout: rows padded to a larger stride.
      const uint32_t y_stride = ew + 32, uv_stride = ew / 2 + 16;
      // The fill values stay in the padding at the end of each row and differ from plane to plane,
      // so that padding wrongly used as picture data can show in the hash.
      Bytes y(size_t{y_stride} * eh, 0xAA), u(size_t{uv_stride} * eh / 2, 0x55), v(size_t{uv_stride} * eh / 2, 0x33);
      for (uint32_t row = 0; row < eh; ++row)
        std::copy_n(i420.data() + size_t{row} * ew, ew, y.data() + size_t{row} * y_stride);
      // The planes follow one another without gaps: for 18 x 10, U starts at byte 180 and V at
      // byte 225.
      const uint8_t* u_in = i420.data() + size_t{ew} * eh;
      const uint8_t* v_in = u_in + size_t{ew / 2} * (eh / 2);
      for (uint32_t row = 0; row < eh / 2; ++row) {
        std::copy_n(u_in + size_t{row} * (ew / 2), ew / 2, u.data() + size_t{row} * uv_stride);
        std::copy_n(v_in + size_t{row} * (ew / 2), ew / 2, v.data() + size_t{row} * uv_stride);
      }
      // Takes the picture's own size, not the even one, so for 17 x 9 the added column and row of
      // the planes are not asked for.
      const Bytes rgba = i420_to_rgba(I420View{y.data(), u.data(), v.data(), y_stride, uv_stride, c.w, c.h});
      const uint64_t i420_hash = fnv1a(i420), rgba_hash = fnv1a(rgba);
      EXPECT_TRUE(i420_hash == c.i420 && rgba_hash == c.rgba)
          << path << ": {" << name_of(c.kind) << ", " << c.w << ", " << c.h << ", " << i420_hash << "ull, " << rgba_hash
          << "ull},";
    }
  });
}

}  // namespace
}  // namespace jx::media_golden_test
