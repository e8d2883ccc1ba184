/*
 * Checks which single packets check_stream_packet accepts and what it reads from an accepted
 * header. A table of packets, built byte by byte rather than with the encoder, tries each kind
 * against its rules for id, port and length, with cases on both sides of the size limits. A last
 * packet is then taken apart to compare the kind, id and port.
 */
#include "session/sunshine_stream.h"

#include <string>

#include <gtest/gtest.h>

namespace jx::sunshine_stream_test {
namespace {

Bytes packet(uint8_t kind, uint32_t id, uint16_t port, size_t total_bytes, std::string_view magic = "JXS1") {
  // The payload is filler. The header is the magic in bytes 0 to 3, the kind in 4, the id in 5 to
  // 8 and the port in 9 and 10. A size below 11 gets the magic alone, so nothing is written past
  // the end.
  Bytes out(total_bytes, 0xAB);
  for (size_t i = 0; i < magic.size() && i < out.size(); ++i) out[i] = static_cast<uint8_t>(magic[i]);
  if (out.size() >= 11) {
    out[4] = kind;
    put_u32_be(out.data() + 5, id);
    put_u16_be(out.data() + 9, port);
  }
  return out;
}

TEST(StreamPacket, EachKindMustFollowItsRules) {
  struct Case {
    const char* name;
    Bytes body;
    bool accepted;
  };
  // The sizes count the 11 header bytes: 16395 is 11 + 16384 bytes of data, and 65518 is 11 +
  // 65507, the largest payload of a UDP datagram over IPv4. One byte more is refused in both
  // cases.
  const Case cases[] = {
      {"open", packet(1, 7, 0, 11), true},
      {"open with payload", packet(1, 7, 0, 12), false},
      {"open without id", packet(1, 0, 0, 11), false},
      {"open with port", packet(1, 7, 80, 11), false},
      {"kind 2", packet(2, 1, 0, 11), true},
      {"kind 5", packet(5, 1, 0, 11), true},
      {"kind 6", packet(6, 0xFFFFFFFF, 0, 11), true},
      {"kind 6 with port", packet(6, 1, 47984, 11), false},
      {"connect 47984", packet(3, 9, 47984, 11), true},
      {"connect 47989", packet(3, 9, 47989, 11), true},
      {"connect 48010", packet(3, 9, 48010, 11), true},
      {"connect to another port", packet(3, 9, 47998, 11), false},
      {"connect without id", packet(3, 0, 47984, 11), false},
      {"connect with payload", packet(3, 9, 47984, 12), false},
      {"data, one byte", packet(4, 3, 0, 12), true},
      {"data, largest", packet(4, 3, 0, 16395), true},
      {"data, too long", packet(4, 3, 0, 16396), false},
      {"data, empty", packet(4, 3, 0, 11), false},
      {"data without id", packet(4, 0, 0, 100), false},
      {"data with port", packet(4, 3, 47984, 100), false},
      {"datagram 47998", packet(7, 0, 47998, 11), true},
      {"datagram 47999", packet(7, 0, 47999, 500), true},
      {"datagram 48000", packet(7, 0, 48000, 65518), true},
      {"datagram 48002", packet(7, 0, 48002, 11), true},
      {"datagram 48010", packet(7, 0, 48010, 11), true},
      {"datagram to 48001", packet(7, 0, 48001, 11), false},
      {"datagram with id", packet(7, 1, 47998, 11), false},
      {"datagram over the bound", packet(7, 0, 47998, 65519), false},
      {"kind 0", packet(0, 1, 0, 11), false},
      {"kind 8", packet(8, 1, 0, 11), false},
      {"wrong magic", packet(1, 7, 0, 11, "JXS2"), false},
      {"header cut short", packet(1, 7, 0, 10), false},
      {"empty", Bytes{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_stream_packet(c.body).has_value(), c.accepted) << c.name;
  }
  auto header = check_stream_packet(packet(3, 0x01020304, 48010, 11));
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->kind, 3);
  // The id has four different bytes, so a wrong byte order would show.
  EXPECT_EQ(header->id, 0x01020304u);
  EXPECT_EQ(header->port, 48010);
}

}  // namespace
}  // namespace jx::sunshine_stream_test
