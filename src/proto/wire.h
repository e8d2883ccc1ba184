#pragma once
// The compact binary encoding of every message body (and of the LAN advert after its magic).
//
// A record is its fields in declaration order, with no tags or padding. Integers are fixed-width
// little-endian; a boolean is one byte 0 or 1; a text is a u64 byte count and UTF-8; a byte
// sequence or a list is a u64 count and the elements; a 32-byte array is the bytes alone; an
// optional value is a tag byte 0 or 1 and the value; an enumeration is a u32 variant index and the
// variant's fields.
//
// Three cooperating types share one field vocabulary, so that one field list per record serves
// both directions: `WireSizer` counts the exact encoded size, `WireWriter` writes into a buffer
// reserved at that size, `WireReader` decodes with a sticky error (after the first failure every
// later read does nothing). Records describe their fields with a free function found by
// argument-dependent lookup:
//
//   template <class IO, class M> void wire_fields(IO& io, M& m);   // io(m.a, m.b, ...)
//
// Enumerations with fields are structs holding `Value value` (a std::variant in wire order) and
// `static constexpr uint32_t kCount`. Plain enums give their variant count through an overload
// `uint32_t wire_enum_count(E)`.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace jx {

// Decoding error texts.
inline constexpr std::string_view kWireEofText = "io error: unexpected end of file";
inline constexpr std::string_view kWireTextOverrunText = "io error: ";

// A decoder never reserves more than this from a count alone; it grows as elements arrive.
inline constexpr size_t kWireMaxReserveBytes = 1 << 20;

template <typename T>
concept WireEnum = std::is_enum_v<T>;

template <typename T>
concept WireVariant = requires(T t) {
  T::kCount;
  t.value.index();
};

// Records without fields (variants such as Control::Ready) encode to nothing.
template <typename IO, typename M>
  requires std::is_empty_v<std::remove_const_t<M>>
void wire_fields(IO&, M&) {}

template <typename T>
struct IsWireOptional : std::false_type {};
template <typename T>
struct IsWireOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsWireList : std::false_type {};
template <typename T>
struct IsWireList<std::vector<T>> : std::true_type {};

// Records: anything else, described by wire_fields. `Is<M, T>` matches T and const T.
template <typename M, typename T>
concept Is = std::same_as<std::remove_const_t<M>, T>;

// Writes fields through a sink that takes fixed-width little-endian integers and raw bytes.
// WireSizer only counts; WireWriter fills a buffer reserved once at that count.
template <typename Sink>
class WireEncoder {
 public:
  template <typename... Args>
  explicit WireEncoder(Args&&... args) : sink_(std::forward<Args>(args)...) {}

  template <typename... Ts>
  void operator()(const Ts&... values) {
    (put(values), ...);
  }
  // The bytes counted so far.
  size_t size() const { return sink_.size(); }
  // The encoded bytes (WireWriter only).
  Bytes finish() && { return sink_.take(); }

  void put(uint8_t v) { sink_.le(v, 1); }
  void put(uint16_t v) { sink_.le(v, 2); }
  void put(uint32_t v) { sink_.le(v, 4); }
  void put(uint64_t v) { sink_.le(v, 8); }
  void put(int32_t v) { sink_.le(static_cast<uint32_t>(v), 4); }
  void put(bool v) { sink_.le(v ? 1 : 0, 1); }
  void put(const Key32& key) { sink_.bytes(key); }
  void put(std::string_view text) { put_counted(as_bytes(text)); }
  void put(const std::string& text) { put_counted(as_bytes(text)); }
  void put(const Bytes& bytes) { put_counted(bytes); }
  template <WireEnum E>
  void put(E value) {
    put(static_cast<uint32_t>(value));
  }
  template <typename T>
  void put(const std::optional<T>& value) {
    put(static_cast<uint8_t>(value ? 1 : 0));
    if (value) put(*value);
  }
  template <typename T>
  void put(const std::vector<T>& list) {
    put(static_cast<uint64_t>(list.size()));
    for (const T& item : list) put(item);
  }
  template <WireVariant V>
  void put(const V& v) {
    put(static_cast<uint32_t>(v.value.index()));
    std::visit([this](const auto& alternative) { wire_fields(*this, alternative); }, v.value);
  }
  template <typename R>
    requires(!WireEnum<R> && !WireVariant<R> && std::is_class_v<R>)
  void put(const R& record) {
    wire_fields(*this, record);
  }

 private:
  // A u64 count, then the bytes.
  void put_counted(ByteView bytes) {
    put(static_cast<uint64_t>(bytes.size()));
    sink_.bytes(bytes);
  }

  Sink sink_;
};

class WireSizeSink {
 public:
  void le(uint64_t, size_t width) { size_ += width; }
  void bytes(ByteView bytes) { size_ += bytes.size(); }
  size_t size() const { return size_; }

 private:
  size_t size_ = 0;
};

class WireBufferSink {
 public:
  explicit WireBufferSink(size_t reserve_size) { out_.reserve(reserve_size); }
  void le(uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) {
      out_.push_back(static_cast<uint8_t>(v));
      v >>= 8;
    }
  }
  void bytes(ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  size_t size() const { return out_.size(); }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

// Counts the encoded size of fields.
using WireSizer = WireEncoder<WireSizeSink>;
// Writes fields into a buffer reserved once at the size given (normally a WireSizer's count).
using WireWriter = WireEncoder<WireBufferSink>;

// Decodes fields from a body. The first failure is kept and every later read does nothing, so a
// record reads all its fields and checks once. Bytes after the last field are ignored.
class WireReader {
 public:
  explicit WireReader(ByteView body) : data_(body) {}

  template <typename... Ts>
  void operator()(Ts&... values) {
    (get(values), ...);
  }

  bool ok() const { return !error_.has_value(); }
  const Error& error() const { return *error_; }
  size_t remaining() const { return data_.size() - pos_; }

  // The record, or the first decoding error.
  template <typename T>
  Result<T> finish(T&& value) {
    if (error_) return *error_;
    return std::forward<T>(value);
  }

  void get(uint8_t& v) { v = static_cast<uint8_t>(take_le(1)); }
  void get(uint16_t& v) { v = static_cast<uint16_t>(take_le(2)); }
  void get(uint32_t& v) { v = static_cast<uint32_t>(take_le(4)); }
  void get(uint64_t& v) { v = take_le(8); }
  void get(int32_t& v) { v = static_cast<int32_t>(static_cast<uint32_t>(take_le(4))); }
  void get(bool& v);
  void get(Key32& key);
  void get(std::string& text);
  void get(Bytes& bytes);
  // As get(Bytes&), the bytes left in place in the body.
  void get(ByteView& bytes);
  template <WireEnum E>
  void get(E& value) {
    value = static_cast<E>(variant_index(wire_enum_count(E{})));
  }
  template <typename T>
  void get(std::optional<T>& value) {
    if (!option_tag()) {
      value.reset();
      return;
    }
    T item{};
    get(item);
    value = std::move(item);
  }
  template <typename T>
  void get(std::vector<T>& list) {
    uint64_t count = 0;
    get(count);
    list.clear();
    if (!ok()) return;
    list.reserve(static_cast<size_t>(std::min<uint64_t>(count, kWireMaxReserveBytes / sizeof(T))));
    for (uint64_t i = 0; i < count && ok(); ++i) {
      T item{};
      get(item);
      if (ok()) list.push_back(std::move(item));
    }
  }
  template <WireVariant V>
  void get(V& v) {
    uint32_t index = variant_index(V::kCount);
    if (!ok()) return;
    emplace_alternative(v.value, index, std::make_index_sequence<std::variant_size_v<typename V::Value>>{});
    std::visit([this](auto& alternative) { wire_fields(*this, alternative); }, v.value);
  }
  template <typename R>
    requires(!WireEnum<R> && !WireVariant<R> && std::is_class_v<R> && !IsWireOptional<R>::value &&
             !IsWireList<R>::value)
  void get(R& record) {
    wire_fields(*this, record);
  }

  // A u32 variant index below `count`, or 0 with the variant-index error set.
  uint32_t variant_index(uint32_t count);
  // An optional's tag: true for present; false for absent or on error.
  bool option_tag();

 private:
  uint64_t take_le(size_t width);
  void fail(std::string text);

  template <typename Variant, size_t... I>
  static void emplace_alternative(Variant& v, uint32_t index, std::index_sequence<I...>) {
    ((index == I ? (void)v.template emplace<I>() : (void)0), ...);
  }

  ByteView data_;
  size_t pos_ = 0;
  std::optional<Error> error_;
};

// The body of one record, encoded in a buffer allocated once at its exact size.
template <typename T>
Bytes encode_wire(const T& value) {
  WireSizer sizer;
  sizer.put(value);
  WireWriter writer(sizer.size());
  writer.put(value);
  return std::move(writer).finish();
}

// One record decoded from the front of `body`; trailing bytes are ignored.
template <typename T>
Result<T> decode_wire(ByteView body) {
  WireReader reader(body);
  T value{};
  reader.get(value);
  return reader.finish(std::move(value));
}

}  // namespace jx
