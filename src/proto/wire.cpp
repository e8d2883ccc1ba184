/*
 * Holds the reader's decoding steps that need no template. Each takes bytes from the body at pos_,
 * with integers, tags and counts going through take_le, which checks the remaining length first. A
 * failure records an error and leaves a zero, false or empty result, so callers tell it from real
 * data by ok().
 */
#include "proto/wire.h"

#include <cstring>
#include <string>

#include "base/text.h"

namespace jx {

void WireReader::fail(std::string text) {
  if (!error_) error_ = Error(std::move(text), ErrorKind::kInvalidInput);
}

uint64_t WireReader::take_le(size_t width) {
  if (error_) return 0;
  if (remaining() < width) {
    fail(std::string(kWireEofText));
    return 0;
  }
  uint64_t v = 0;
  // The first byte is the lowest: 0x34 0x12 read at width 2 gives 0x1234. Widening before the
  // shift keeps the bits above 31.
  for (size_t i = 0; i < width; ++i) v |= uint64_t{data_[pos_ + i]} << (8 * i);
  pos_ += width;
  return v;
}

void WireReader::get(bool& v) {
  v = false;
  uint8_t byte = static_cast<uint8_t>(take_le(1));
  if (!ok()) return;
  if (byte > 1) {
    fail("invalid u8 while decoding bool, expected 0 or 1, found " + std::to_string(byte));
    return;
  }
  v = byte == 1;
}

bool WireReader::option_tag() {
  uint8_t tag = static_cast<uint8_t>(take_le(1));
  if (!ok()) return false;
  if (tag > 1) {
    fail("tag for enum is not valid, found " + std::to_string(tag));
    return false;
  }
  return tag == 1;
}

uint32_t WireReader::variant_index(uint32_t count) {
  uint32_t index = static_cast<uint32_t>(take_le(4));
  if (!ok()) return 0;
  if (index >= count) {
    fail("invalid value: integer `" + std::to_string(index) + "`, expected variant index 0 <= i < " +
         std::to_string(count));
    return 0;
  }
  return index;
}

void WireReader::get(Key32& key) {
  key = {};
  if (error_) return;
  if (remaining() < key.size()) {
    fail(std::string(kWireEofText));
    return;
  }
  std::memcpy(key.data(), data_.data() + pos_, key.size());
  pos_ += key.size();
}

void WireReader::get(std::string& text) {
  text.clear();
  uint64_t count = take_le(8);
  if (!ok()) return;
  // The count is checked against the bytes present before anything is allocated.
  if (count > remaining()) {
    fail(std::string(kWireTextOverrunText));
    return;
  }
  // The view is validated in place, so a faulty text is never copied and the output stays empty.
  std::string_view raw = as_text(data_.subspan(pos_, static_cast<size_t>(count)));
  if (auto fault = validate_utf8(raw)) {
    fail("string is not valid utf8: " + fault->describe());
    return;
  }
  text.assign(raw);
  pos_ += static_cast<size_t>(count);
}

void WireReader::get(ByteView& bytes) {
  bytes = {};
  uint64_t count = take_le(8);
  if (!ok()) return;
  // Comparing as 64 bits before the cast keeps a huge count from being cut to a small one.
  if (count > remaining()) {
    fail(std::string(kWireEofText));
    return;
  }
  bytes = data_.subspan(pos_, static_cast<size_t>(count));
  pos_ += static_cast<size_t>(count);
}

void WireReader::get(Bytes& bytes) {
  ByteView raw;
  get(raw);
  // After a failure raw is empty, so this also clears old content.
  bytes.assign(raw.begin(), raw.end());
}

}  // namespace jx
