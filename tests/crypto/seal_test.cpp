// Sealed bodies below were computed outside this code base with the `cryptography` package's
// ChaCha20Poly1305 (checked first against the RFC 8439 section 2.8.2 tag), key 80..9f, nonce =
// counter (big-endian) || 00 00 00 || (sealer role XOR 1), no associated data.

#include <gtest/gtest.h>

#include <sodium.h>

#include <limits>

#include "base/text.h"
#include "crypto/seal.h"

namespace jx::seal_test {
namespace {

// Checks that sealing a frame body and opening it agree byte for byte with outside references, and
// that the counters at both ends move as the protocol needs. A test gives two SessionCipher
// objects the same key and opposite roles, seals with one and opens with the other. The sealed
// body carries the sender's counter in front, so the opener can judge order from it. Each cipher
// keeps a send and a receive counter as state, so the order of calls inside a test matters. The
// last test does the same through a CipherSlot, whose cipher can be replaced.
Key32 test_key() {
  Key32 key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x80 + i);
  return key;
}

Bytes hex(std::string_view text) { return from_hex(text).value(); }

TEST(SealTest, KnownAnswers) {
  struct Case {
    uint8_t role;
    uint64_t counter;
    std::string_view plain_hex;
    std::string_view sealed_hex;
  };
  const Case cases[] = {
      {kRoleViewer, 0, "68656c6c6f", "0000000000000000423976c151b325bd4fd947728d1cad0a6df2385cd3"},
      {kRoleViewer, 1, "68656c6c6f", "0000000000000001c061c6a0df8087cbeb23e33e3cbe6d7ba0499245e7"},
      {kRoleHost, 0, "", "000000000000000084122aad05be1e7bff856de710ab32a4"},
      {kRoleHost, 0x0102030405060708, "03000000e803000000000000",
       "0102030405060708dd2770d49467a87ff2f1e139020fc4969f61919afe26a5ade7525384"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sealed_hex);
    SessionCipher sealer(test_key(), c.role);
    // The first argument is the send counter. The opener below stays at its initial state, so it
    // must accept a large first counter as a gap.
    sealer.set_counters_for_test(c.counter, 0);
    auto sealed = seal_frame_payload(sealer, hex(c.plain_hex));
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(to_hex(*sealed), c.sealed_hex);
    EXPECT_EQ(sealer.send_counter(), c.counter + 1);

    // The other role opens it; the sealer's own role cannot (the direction byte differs).
    SessionCipher opener(test_key(), static_cast<uint8_t>(c.role ^ 1));
    OpenResult opened = open_frame_payload(opener, hex(c.sealed_hex));
    ASSERT_EQ(opened.status, OpenStatus::kOpened);
    EXPECT_EQ(to_hex(opened.plain), c.plain_hex);
    EXPECT_EQ(opener.recv_next(), c.counter + 1);
    // A fresh cipher has received nothing, so this refusal comes from the tag and not from the
    // replay rule.
    SessionCipher same_role(test_key(), c.role);
    EXPECT_EQ(open_frame_payload(same_role, hex(c.sealed_hex)).status, OpenStatus::kTagMismatch);
  }
}

// Long bodies take other code paths of the cipher library (wide vector blocks, tails of every
// length): each must give the RFC 8439 bytes, here libsodium's, and open again, also when
// sealed in place.
TEST(SealTest, BodiesOfEveryShapeMatchAReferenceSeal) {
  // sodium_init returns 1 when the library is already initialised and -1 on failure, so 0 and 1
  // both pass.
  ASSERT_GE(sodium_init(), 0);
  // Values lie on and beside multiples of the 16-byte Poly1305 block and the 64-byte ChaCha20
  // block, where tail handling changes.
  const size_t lengths[] = {0,   1,    15,   16,   17,   63,   64,    65,    127,   128,   129,
                            255, 256,  257,  511,  512,  513,  1023,  1024,  4095,  4097,  16384,
                            65535, 65536, 65536 + 24, 65537, 1 << 20, (1 << 20) + 7};
  SessionCipher host(test_key(), kRoleHost);
  SessionCipher viewer(test_key(), kRoleViewer);
  uint64_t counter = 0x0102030405060708;
  host.set_counters_for_test(counter, 0);
  for (size_t length : lengths) {
    SCOPED_TRACE(length);
    Bytes plain(length);
    // The length shifts the pattern, so bodies of different lengths mostly start differently: for
    // length 17 the first bytes are 17, 148 and 23 (279 mod 256).
    for (size_t i = 0; i < length; ++i) plain[i] = static_cast<uint8_t>(i * 131 + length);

    // Layout is 8 counter bytes, the ciphertext, then a 16-byte tag: 24 bytes more than the
    // plaintext, so length 17 gives 41.
    Bytes expected(length + kSealOverhead);
    uint8_t nonce[12] = {};
    put_u64_be(nonce, counter);
    nonce[11] = kRoleViewer;  // the host seals for the viewer
    put_u64_be(expected.data(), counter);
    // The detached form takes a separate tag pointer, here the byte right after the ciphertext.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(expected.data() + 8, expected.data() + 8 + length, nullptr,
                                                       plain.data(), length, nullptr, 0, nullptr, nonce,
                                                       test_key().data());

    auto sealed = seal_frame_payload(host, plain);
    ASSERT_TRUE(sealed.ok());
    EXPECT_TRUE(*sealed == expected);
    // Mirrors the host's send counter, which moves twice per length: once for this seal and once
    // for the in-place one.
    ++counter;

    Bytes in_place(length + kSealOverhead);
    // The plaintext starts where its ciphertext will go, leaving room for the counter before it
    // and the tag after it.
    std::copy(plain.begin(), plain.end(), in_place.begin() + 8);
    ASSERT_TRUE(seal_frame_payload_to(host, ByteView(in_place.data() + 8, length), in_place.data()).ok());
    EXPECT_EQ(get_u64_be(in_place.data()), counter);
    ++counter;

    // Opening must follow sealing order. With in_place first, the lower counter of sealed would be
    // refused as a replay.
    for (const Bytes* body : {&*sealed, &in_place}) {
      OpenResult opened = open_frame_payload(viewer, *body);
      ASSERT_EQ(opened.status, OpenStatus::kOpened);
      EXPECT_TRUE(opened.plain == plain);
    }
    EXPECT_EQ(viewer.recv_next(), counter);
  }
}

TEST(SealTest, CounterRuleAllowsGapsAndRefusesReplays) {
  SessionCipher host(test_key(), kRoleHost);
  SessionCipher viewer(test_key(), kRoleViewer);
  std::vector<Bytes> sealed;
  for (int i = 0; i < 7; ++i) sealed.push_back(*seal_frame_payload(host, to_bytes("frame")));
  EXPECT_EQ(get_u64_be(sealed[0].data()), 0u);
  EXPECT_EQ(get_u64_be(sealed[1].data()), 1u);

  struct Step {
    // Also the frame's counter, because a new host numbers from 0. After frame 2 the viewer
    // expects at least 3, so 5 opens and raises that to 6, and 4 is then refused.
    size_t index;
    OpenStatus expected;
    uint64_t recv_next_after;
  };
  const Step steps[] = {
      {2, OpenStatus::kOpened, 3},  // a gap before 2 is fine
      {2, OpenStatus::kReplay, 3},  // the same frame again
      {5, OpenStatus::kOpened, 6},  // 5 after 2
      {4, OpenStatus::kReplay, 6},  // reordered
      {0, OpenStatus::kReplay, 6},
      {6, OpenStatus::kOpened, 7},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.index);
    EXPECT_EQ(open_frame_payload(viewer, sealed[step.index]).status, step.expected);
    EXPECT_EQ(viewer.recv_next(), step.recv_next_after);
  }
}

TEST(SealTest, MalformedBodiesAreRefusedWithoutChangingState) {
  SessionCipher host(test_key(), kRoleHost);
  SessionCipher viewer(test_key(), kRoleViewer);
  const Bytes good = *seal_frame_payload(host, to_bytes("payload"));

  Bytes flipped_tag = good;
  flipped_tag[good.size() - 1] ^= 1;
  Bytes flipped_text = good;
  // Bytes 0 to 7 are the counter, so index 9 is the second ciphertext byte.
  flipped_text[9] ^= 1;
  Bytes moved_counter = good;  // the counter is part of the nonce
  // Byte 7 is the lowest of the big-endian counter, turning 0 into 9. That is ahead of the viewer,
  // so the replay rule lets it through and the tag has to catch it.
  moved_counter[7] = 9;
  Key32 other_key = test_key();
  other_key[0] ^= 1;
  // Same role and same counter 0 as the good body, so the key is the only difference.
  SessionCipher other(other_key, kRoleHost);
  const Bytes wrong_key = *seal_frame_payload(other, to_bytes("payload"));

  struct Case {
    const char* name;
    Bytes body;
    OpenStatus expected;
  };
  // 23 bytes is one less than counter plus tag, which even an empty plaintext needs.
  const Case cases[] = {
      {"23 bytes", Bytes(23, 0), OpenStatus::kTooShort},
      {"empty", Bytes{}, OpenStatus::kTooShort},
      {"tag", flipped_tag, OpenStatus::kTagMismatch},
      {"ciphertext", flipped_text, OpenStatus::kTagMismatch},
      {"counter", moved_counter, OpenStatus::kTagMismatch},
      {"other key", wrong_key, OpenStatus::kTagMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open_frame_payload(viewer, c.body).status, c.expected);
    // A failed open must not advance the counter. If the forged 9 moved it to 10, the good body at
    // counter 0 would be refused below.
    EXPECT_EQ(viewer.recv_next(), 0u);
  }
  EXPECT_EQ(open_failure_reason(OpenStatus::kTooShort), "密文太短");
  EXPECT_EQ(open_failure_reason(OpenStatus::kReplay), "重放或乱序帧");
  EXPECT_EQ(open_failure_reason(OpenStatus::kTagMismatch), "解密失败（密钥不符或数据被篡改）");
  // The untouched body still opens afterwards.
  EXPECT_EQ(open_frame_payload(viewer, good).status, OpenStatus::kOpened);
}

TEST(SealTest, CountersNeverWrap) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  SessionCipher host(test_key(), kRoleHost);
  SessionCipher viewer(test_key(), kRoleViewer);
  // The highest counter that can still be sealed: using it moves the send counter to kMax, where
  // the next seal is refused and the counter stays put.
  host.set_counters_for_test(kMax - 1, 0);
  const Bytes last = *seal_frame_payload(host, to_bytes("last"));
  EXPECT_EQ(get_u64_be(last.data()), kMax - 1);
  auto refused = seal_frame_payload(host, to_bytes("wraps"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::kClosed);
  EXPECT_EQ(host.send_counter(), kMax);

  EXPECT_EQ(open_frame_payload(viewer, last).status, OpenStatus::kOpened);
  EXPECT_EQ(viewer.recv_next(), kMax);
  // An authentic body at counter 2^64 - 1 (made outside this code; no sealer here makes one)
  // would need recv_next to wrap: the opener reports the end of the connection instead.
  const Bytes at_max = hex("ffffffffffffffff222867808db6c5852c226e65dee3378be0eab5");
  // The counter equals recv_next, so this is no replay.
  EXPECT_EQ(open_frame_payload(viewer, at_max).status, OpenStatus::kExhausted);
  EXPECT_EQ(viewer.recv_next(), kMax);
}

TEST(SealTest, InstallingAgainResetsCounters) {
  CipherSlot slot;
  // Longer than the 24-byte minimum, so the missing cipher is the only reason to refuse it.
  Bytes unopened(30, 0);
  EXPECT_EQ(open_sealed_body(slot, unopened), OpenStatus::kNoCipher);
  install_session_cipher(slot, test_key(), kRoleViewer);
  {
    // The cipher is used directly under the slot's mutex, and the block releases it before the
    // slot is passed on.
    std::lock_guard lock(slot.mutex);
    (void)*seal_frame_payload(*slot.cipher, to_bytes("a"));
    (void)*seal_frame_payload(*slot.cipher, to_bytes("b"));
    EXPECT_EQ(slot.cipher->send_counter(), 2u);
  }
  SessionCipher host(test_key(), kRoleHost);
  Bytes sealed = *seal_frame_payload(host, to_bytes("x"));
  // The viewer's two sends do not affect receiving: the host's first frame has counter 0 and still
  // opens.
  EXPECT_EQ(open_sealed_body(slot, sealed), OpenStatus::kOpened);
  EXPECT_EQ(sealed, to_bytes("x"));  // opened in place
  // Same key and role again, yet the send counter of 2 and the receive counter of 1 must both
  // return to 0.
  install_session_cipher(slot, test_key(), kRoleViewer);
  std::lock_guard lock(slot.mutex);
  EXPECT_EQ(slot.cipher->send_counter(), 0u);
  EXPECT_EQ(slot.cipher->recv_next(), 0u);
  EXPECT_EQ(slot.cipher->role(), kRoleViewer);
}

}  // namespace
}  // namespace jx::seal_test
