#pragma once
// The viewer's H.264 decoder: one OpenH264 decoder, fed one access unit per video frame, giving
// RGBA pictures. Used by one thread at a time (the viewer's receive thread).

#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/picture.h"
#include "base/result.h"
#include "media/colour.h"

class ISVCDecoder;

namespace jx {

// Uninitialises and destroys an OpenH264 decoder.
struct OpenH264DecoderDeleter {
  bool initialised = false;
  void operator()(ISVCDecoder* decoder) const;
};

class H264Decoder {
 public:
  // Creates and initialises the library decoder (no error concealment, library-chosen thread
  // count, quiet). The error text names the failing step and the library's code; the caller
  // then treats the session's frames as JPEG.
  static Result<std::unique_ptr<H264Decoder>> create();

  // Decodes one access unit. None when the library fails, has no picture to show yet, or
  // reports a picture of zero size, wider or taller than 7680 or larger than 33,177,600
  // pixels; the caller drops such a frame. The picture is RGBA with alpha 255.
  // `reuse` (optional) lends its memory to the returned picture's pixels; a buffer of the
  // picture's size saves an allocation and a clearing of the whole picture.
  std::optional<CapturedFrame> decode(ByteView access_unit, Bytes reuse = {});
  // The same decode without the conversion: the picture's planes as the library holds them,
  // valid until the next call (same checks, same cases of none).
  std::optional<I420View> decode_planes(ByteView access_unit);

 private:
  explicit H264Decoder(std::unique_ptr<ISVCDecoder, OpenH264DecoderDeleter> decoder);

  std::unique_ptr<ISVCDecoder, OpenH264DecoderDeleter> decoder_;
};

}  // namespace jx
