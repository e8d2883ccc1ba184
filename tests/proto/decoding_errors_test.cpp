// Decoding error texts, byte for byte, and the memory bound of decoders fed huge counts.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>

#include "base/text.h"
#include "proto/messages.h"
#include "wire_bytes.h"
#include "proto/wire.h"

// Records the largest single allocation while tracking is on, to show that a count alone never
// makes a decoder reserve more than 1 MiB.
namespace {
// Off except around the decoder calls under test, so allocations elsewhere in the program are not
// recorded.
std::atomic<bool> g_tracking{false};
std::atomic<size_t> g_largest_allocation{0};

void* tracked_allocate(size_t size) {
  if (g_tracking.load(std::memory_order_relaxed)) {
    size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
    // Raises the maximum without a lock. A failed exchange reloads `seen`, so with size 300 and a
    // rival storing 500 the loop ends and 500 stays; a smaller rival value leads to another try.
    while (size > seen && !g_largest_allocation.compare_exchange_weak(seen, size)) {
    }
  }
  // malloc(0) may return null, which would pass for exhausted memory, so a zero size asks for one
  // byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

// These replacements hold for the whole test program, not just this file, and a second set in it
// would clash at link time.
void* operator new(size_t size) { return tracked_allocate(size); }
void* operator new[](size_t size) { return tracked_allocate(size); }
// Memory now comes from malloc, so each matching delete has to hand it to free; the sized forms
// ignore the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace jx::decoding_errors_test {
namespace {

using testing::cat;
using testing::le32;
using testing::le64;
using testing::text;

// The error text of a decoder, or "ok" when it succeeded.
template <typename T>
std::function<std::string(ByteView)> error_of(Result<T> (*parse)(ByteView)) {
  // Hides T behind one signature, so decoders of different messages fit in the same table.
  return [parse](ByteView body) {
    auto result = parse(body);
    return result.ok() ? std::string("ok") : result.error().text;
  };
}

// For input that ends inside a number, a fixed array, a byte sequence or a list.
constexpr const char* kEof = "io error: unexpected end of file";
// The complete expected text, with nothing after the space, when a text's count exceeds the bytes
// left: a count of 5 followed by "ab" gives this, not kEof.
constexpr const char* kOverrun = "io error: ";
const Bytes kZero32(32, 0);

struct ErrorCase {
  const char* name;
  std::function<std::string(ByteView)> decode;
  Bytes body;
  std::string expected;
};

TEST(DecodingErrors, TextsByteForByte) {
  // Variant cases use the first index out of range: "mouse action 4" reads 0 for mouse, 1 and 2 as
  // its position, then 4, where 0 to 3 are valid. UTF-8 positions count from the start of the
  // text, not of the body: in "ab\xff" the bad byte is at index 2, although 8 count bytes come
  // before it. "First error wins" holds a bad bool and then bad UTF-8, and only the bool is
  // reported.
  const ErrorCase cases[] = {
      {"end inside a u64", error_of(parse_file_ack), {1, 2, 3}, kEof},
      {"empty body", error_of(parse_control), {}, kEof},
      {"end inside a 32-byte array", error_of(parse_auth), cat({le64(1), Bytes(10, 0)}), kEof},
      {"end inside a byte sequence", error_of(parse_file_chunk), cat({le64(1), le64(0), le64(10), {1, 2, 3}}), kEof},
      {"byte sequence claiming 2^63", error_of(parse_file_chunk), cat({le64(1), le64(0), le64(1ULL << 63), {1}}), kEof},
      {"end inside a text count", error_of(parse_clipboard_msg), {5, 0, 0}, kEof},
      {"text longer than the body", error_of(parse_clipboard_msg), cat({le64(5), to_bytes("ab")}), kOverrun},
      {"text claiming 2^63", error_of(parse_clipboard_msg), cat({le64(1ULL << 63), to_bytes("ab")}), kOverrun},
      {"text claiming 2^64-1", error_of(parse_hello), le64(UINT64_MAX), kOverrun},
      {"invalid utf-8", error_of(parse_clipboard_msg), text("ab\xff"),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"incomplete utf-8", error_of(parse_clipboard_msg), text("a\xe4\xb8"),
       "string is not valid utf8: incomplete utf-8 byte sequence from index 1"},
      {"surrogate", error_of(parse_terminal_msg), cat({le32(5), text("\xed\xa0\x80")}),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"bool byte 2", error_of(parse_file_ack), cat({le64(1), le64(2), {2}}),
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"bool byte 255", error_of(parse_auth_ack), {255}, "invalid u8 while decoding bool, expected 0 or 1, found 255"},
      {"permission byte 2", error_of(parse_control), cat({le32(13), {1, 1, 1, 1, 2, 1}}),
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"tunnel opened ok 2", error_of(parse_tunnel_msg), cat({le32(1), le32(7), {2}, text("")}),
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"optional tag 2", error_of(parse_hello_ack), cat({{1}, text(""), le64(0), {2}}),
       "tag for enum is not valid, found 2"},
      {"capture area tag 9", error_of(parse_control), cat({le32(7), {9}}), "tag for enum is not valid, found 9"},
      {"control 17", error_of(parse_control), le32(17),
       "invalid value: integer `17`, expected variant index 0 <= i < 17"},
      {"control 2^32-1", error_of(parse_control), le32(UINT32_MAX),
       "invalid value: integer `4294967295`, expected variant index 0 <= i < 17"},
      {"platform 7", error_of(parse_hello), cat({text("1"), text("n"), le32(7), text("v")}),
       "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {"terminal 6", error_of(parse_terminal_msg), le32(6),
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"tunnel 4", error_of(parse_tunnel_msg), le32(4),
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"input kind 3", error_of(parse_input_event), le32(3),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"mouse action 4", error_of(parse_input_event), cat({le32(0), le32(1), le32(2), le32(4)}),
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"mouse button 3", error_of(parse_input_event), cat({le32(0), le32(1), le32(2), le32(1), le32(3)}),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"candidate kind 2", error_of(parse_answer_back),
       cat({le64(1), {1}, text(""), text(""), le32(0), le64(1), text("a:1"), le32(2)}),
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"list claiming 2^63", error_of(parse_answer_back),
       cat({le64(1), {1}, text(""), text(""), le32(0), le64(1ULL << 63), text("a:1"), le32(0)}), kEof},
      {"first error wins", error_of(parse_relay_grant), cat({le64(1), {3}, text("\xff")}),
       "invalid u8 while decoding bool, expected 0 or 1, found 3"},
  };
  for (const ErrorCase& c : cases) {
    EXPECT_EQ(c.decode(c.body), c.expected) << c.name;
  }
}

// The chunk view that the receiving side decodes without copying accepts and refuses exactly
// what the copying decoder does, with the same fields and the same texts.
TEST(DecodingErrors, FileChunkViewDecodesAsTheCopyingDecoder) {
  // Covers full, empty and overlong data, counts larger than the rest, a missing count and an
  // empty body, so both the success and the error branch below are exercised.
  const Bytes bodies[] = {
      cat({le64(7), le64(65536), le64(3), {1, 2, 3}}),
      cat({le64(7), le64(0), le64(0)}),
      cat({le64(1), le64(2), le64(2), {9, 8, 7, 6}}),  // bytes after the data are ignored
      cat({le64(1), le64(0), le64(10), {1, 2, 3}}),
      cat({le64(1), le64(0), le64(1ULL << 63), {1}}),
      cat({le64(1), le64(0)}),
      Bytes{},
  };
  for (const Bytes& body : bodies) {
    SCOPED_TRACE(to_hex(body));
    auto copied = parse_file_chunk(body);
    auto viewed = parse_file_chunk_view(body);
    // Stops the test on disagreement, since the lines below read both results as the same outcome.
    ASSERT_EQ(copied.ok(), viewed.ok());
    if (!copied.ok()) {
      EXPECT_EQ(copied.error().text, viewed.error().text);
      EXPECT_EQ(copied.error().kind, viewed.error().kind);
      continue;
    }
    EXPECT_EQ(viewed->file_id, copied->file_id);
    EXPECT_EQ(viewed->offset, copied->offset);
    EXPECT_TRUE(Bytes(viewed->data.begin(), viewed->data.end()) == copied->data);
    // An empty view need not point into the body, so its address is not checked.
    if (!viewed->data.empty()) {
      EXPECT_GE(viewed->data.data(), body.data());  // inside the body, not a copy
      // In the first body three 8-byte numbers precede the data, so the view spans bytes 24 to 27
      // and its end equals the body's end, hence "less or equal".
      EXPECT_LE(viewed->data.data() + viewed->data.size(), body.data() + body.size());
    }
  }
}

TEST(DecodingErrors, CarryTheInvalidInputKind) {
  // The table of texts compares no error kinds; this adds the kind for the first control index out
  // of range.
  auto result = parse_control(le32(17));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::kInvalidInput);
}

TEST(DecodingErrors, HugeCountsNeverReserveMoreThanOneMebibyte) {
  Bytes candidate = cat({text("192.168.1.5:21118"), le32(0)});
  // Paired with `bodies` by index, so an entry added or moved here needs the same change there.
  const std::pair<const char*, std::function<std::string(ByteView)>> decoders[] = {
      {"text", error_of(parse_clipboard_msg)},
      {"video data", error_of(parse_video_frame)},
      {"candidates", error_of(parse_answer_back)},
      {"probe relays", error_of(parse_relay_probe_offer)},
      {"probe results", error_of(parse_relay_probe_report)},
  };
  // Each body puts a huge count where its decoder reads one, followed by a little real data. The
  // candidate list claims 2^62 entries but holds two, so decoding gets under way before the input
  // runs out.
  const Bytes bodies[] = {
      cat({le64(1ULL << 63), Bytes(100, 'a')}),
      cat({Bytes(28, 0), le64(1ULL << 63), Bytes(100, 1)}),
      cat({le64(1), {1}, text(""), text(""), le32(0), le64(1ULL << 62), candidate, candidate}),
      cat({le64(1), le64(1ULL << 40), text("l"), text("a:1")}),
      cat({le64(1), le64(UINT64_MAX), text("l"), le32(5)}),
  };
  for (size_t i = 0; i < std::size(bodies); ++i) {
    // Reset for each decoder, and before tracking starts, so that one case's maximum does not
    // carry over to the next.
    g_largest_allocation = 0;
    g_tracking = true;
    std::string error = decoders[i].second(bodies[i]);
    // Switched off before the assertions, whose own allocations would otherwise count.
    g_tracking = false;
    EXPECT_NE(error, "ok") << decoders[i].first;
    // The bound is on the largest single request, not on the sum; a decoder may still grow its
    // storage in steps as data arrives.
    EXPECT_LE(g_largest_allocation.load(), kWireMaxReserveBytes) << decoders[i].first;
  }
}

}  // namespace
}  // namespace jx::decoding_errors_test
