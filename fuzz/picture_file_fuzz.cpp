// Picture files chosen by the user are outside bytes: any bytes, read as each format in turn,
// end in a grey picture within the size limits or an error text; a picture then goes through
// the QR code reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "media/picture_file.h"
#include "media/qr_code.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const char* name : {"x.png", "x.jpg", "x.bmp"}) {
    auto picture = jx::decode_picture(jx::ByteView(data, size), name);
    if (!picture.ok()) {
      if (picture.error().text.empty()) std::abort();
      continue;
    }
    if (picture->width > jx::kPictureMaxSide || picture->height > jx::kPictureMaxSide ||
        picture->pixels.size() != size_t{picture->width} * picture->height) {
      std::abort();
    }
    (void)jx::read_qr_codes(*picture, jx::machine_clock());
  }
  return 0;
}
