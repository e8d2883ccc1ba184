#pragma once
// Frame sealing with ChaCha20-Poly1305 (RFC 8439).
//
// Sealed body: counter (8 bytes, big-endian) || ciphertext (as long as the plain body) ||
// Poly1305 tag (16 bytes). Nonce: the 8 counter bytes, three zero bytes, then the direction
// byte, which is the receiver's role: a sealer writes its own role XOR 1, an opener uses its own
// role. There is no associated data. A receiver accepts any counter at or above `recv_next`.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace jx {

inline constexpr uint8_t kRoleHost = 0;
inline constexpr uint8_t kRoleViewer = 1;

// Bytes a seal adds to a plain body: counter and tag.
inline constexpr size_t kSealOverhead = 8 + 16;

inline constexpr std::string_view kDecryptFailedPrefix = "解密失败：";
inline constexpr std::string_view kReasonTooShort = "密文太短";
inline constexpr std::string_view kReasonReplay = "重放或乱序帧";
inline constexpr std::string_view kReasonTagMismatch = "解密失败（密钥不符或数据被篡改）";
// A send counter that would pass 2^64 - 1; the connection must end rather than reuse a nonce.
inline constexpr std::string_view kCounterExhausted = "会话计数已用尽";
inline constexpr std::string_view kSealFailed = "加密失败";

enum class OpenStatus : uint8_t {
  kOpened,
  kNoCipher,     // dropped without a log line
  kTooShort,     // "密文太短"
  kReplay,       // "重放或乱序帧"
  kTagMismatch,  // "解密失败（密钥不符或数据被篡改）"
  kExhausted,    // authentic, but the peer's counter reached 2^64 - 1: end the connection
};

// Per-connection sealing state. The keys are wiped when the cipher is destroyed or replaced.
// Creating one throws std::bad_alloc when the cipher contexts cannot be made.
// Not thread-safe on its own: it lives in a `CipherSlot` and is touched under the slot's lock.
class SessionCipher {
 public:
  SessionCipher(const Key32& key, uint8_t role);
  ~SessionCipher();
  SessionCipher(const SessionCipher&) = delete;
  SessionCipher& operator=(const SessionCipher&) = delete;

  uint8_t role() const { return role_; }
  uint64_t send_counter() const { return send_counter_; }
  uint64_t recv_next() const { return recv_next_; }
  // For tests of the counter limits only.
  void set_counters_for_test(uint64_t send_counter, uint64_t recv_next) {
    send_counter_ = send_counter;
    recv_next_ = recv_next;
  }

 private:
  friend Status seal_frame_payload_to(SessionCipher& cipher, ByteView body, uint8_t* out);
  friend OpenStatus open_frame_payload_in_place(SessionCipher& cipher, Bytes& body);
  friend OpenStatus open_frame_payload_split(SessionCipher& cipher, uint64_t counter, Bytes& text_and_tag);

  // One ChaCha20-Poly1305 context per direction, each holding its key (OpenSSL's libcrypto:
  // several times libsodium's speed on long bodies, the same bytes). Wiped when freed.
  struct AeadContext;
  struct AeadContextFree {
    void operator()(AeadContext* context) const;
  };
  std::unique_ptr<AeadContext, AeadContextFree> seal_context_;
  std::unique_ptr<AeadContext, AeadContextFree> open_context_;

  // Checks `counter` against recv_next, then verifies and decrypts the n bytes at `text` in
  // place (the tag follows them). Leaves recv_next alone.
  OpenStatus open_text(uint64_t counter, uint8_t* text, size_t n);
  uint64_t send_counter_ = 0;
  uint64_t recv_next_ = 0;
  uint8_t role_;
};

// The cipher slot of one connection: empty until a handshake installs a cipher. Shared by the
// connection's senders (which seal under `mutex`, after taking their send lock) and its
// receive thread (which opens under `mutex`).
struct CipherSlot {
  std::mutex mutex;
  std::optional<SessionCipher> cipher;
};
using SharedCipherSlot = std::shared_ptr<CipherSlot>;

// Under the slot's lock: wipes any installed cipher's keys, then installs a fresh cipher with
// both keys = `key`, both counters 0 and `role` (kRoleHost or kRoleViewer).
void install_session_cipher(CipherSlot& slot, const Key32& key, uint8_t role);

// Seals `body` with the next send counter into `out`, which must hold body.size() +
// kSealOverhead bytes; `body` may be out + 8 (sealing in place). Fails when the send counter
// is exhausted (nothing is written then), or with "加密失败" should the cipher library fail
// (the counter is used up then, so that its nonce is never used again). Either failure ends
// the connection. The caller holds the slot's lock.
Status seal_frame_payload_to(SessionCipher& cipher, ByteView body, uint8_t* out);
// The same, returning the sealed body.
Result<Bytes> seal_frame_payload(SessionCipher& cipher, ByteView body);


struct OpenResult {
  OpenStatus status = OpenStatus::kNoCipher;
  Bytes plain;
};

// Opens one sealed body with the cipher's receive state; on success `recv_next` becomes the
// counter + 1, on any failure it is unchanged. The caller holds the slot's lock.
OpenResult open_frame_payload(SessionCipher& cipher, ByteView sealed);
// The same without a copy: on kOpened `body` has become the plain body; on any other status
// its contents are unspecified (the frame is to be dropped).
OpenStatus open_frame_payload_in_place(SessionCipher& cipher, Bytes& body);
// Locks the slot and opens `body` in place; kNoCipher when no cipher is installed.
OpenStatus open_sealed_body(CipherSlot& slot, Bytes& body);
// As open_frame_payload_in_place for a sealed body whose 8 counter bytes were read apart (as
// `counter`): `text_and_tag` holds the ciphertext and the tag, and on kOpened has become the
// plain body without any move of its bytes. The caller holds the slot's lock.
OpenStatus open_frame_payload_split(SessionCipher& cipher, uint64_t counter, Bytes& text_and_tag);
// Locks the slot and opens a split sealed body; kNoCipher when no cipher is installed.
OpenStatus open_split_sealed_body(CipherSlot& slot, uint64_t counter, Bytes& text_and_tag);

// The reason text of a failed open (empty for kOpened and kNoCipher).
std::string_view open_failure_reason(OpenStatus status);

}  // namespace jx
