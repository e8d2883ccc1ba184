#include "crypto/seal.h"

#include <sodium.h>

#include <limits>

#include "crypto/sodium.h"

namespace jx {
namespace {

using Nonce = std::array<uint8_t, crypto_aead_chacha20poly1305_IETF_NPUBBYTES>;
static_assert(crypto_aead_chacha20poly1305_IETF_NPUBBYTES == 12);
static_assert(crypto_aead_chacha20poly1305_IETF_ABYTES == 16);

Nonce make_nonce(uint64_t counter, uint8_t direction) {
  Nonce nonce{};
  put_u64_be(nonce.data(), counter);
  nonce[11] = direction;
  return nonce;
}

}  // namespace

SessionCipher::SessionCipher(const Key32& key, uint8_t role) : send_key_(key), recv_key_(key), role_(role) {
  ensure_sodium();
}

SessionCipher::~SessionCipher() {
  sodium_memzero(send_key_.data(), send_key_.size());
  sodium_memzero(recv_key_.data(), recv_key_.size());
}

void install_session_cipher(CipherSlot& slot, const Key32& key, uint8_t role) {
  std::lock_guard lock(slot.mutex);
  slot.cipher.reset();  // the destructor wipes the old keys
  slot.cipher.emplace(key, role);
}

Status seal_frame_payload_to(SessionCipher& cipher, ByteView body, uint8_t* out) {
  if (cipher.send_counter_ == std::numeric_limits<uint64_t>::max()) {
    return Error(kCounterExhausted, ErrorKind::kClosed);
  }
  const uint64_t counter = cipher.send_counter_++;
  const Nonce nonce = make_nonce(counter, static_cast<uint8_t>(cipher.role_ ^ 1));
  put_u64_be(out, counter);
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out + 8, out + 8 + body.size(), nullptr, body.data(),
                                                     body.size(), nullptr, 0, nullptr, nonce.data(),
                                                     cipher.send_key_.data());
  return Ok{};
}

Result<Bytes> seal_frame_payload(SessionCipher& cipher, ByteView body) {
  Bytes sealed(body.size() + kSealOverhead);
  JX_TRY(seal_frame_payload_to(cipher, body, sealed.data()));
  return sealed;
}

namespace {

// Checks the counter, then verifies and decrypts the n bytes at `text` in place (tag after them).
OpenStatus open_detached(uint64_t counter, uint64_t recv_next, const Key32& key, uint8_t role, uint8_t* text,
                         size_t n) {
  if (counter < recv_next) return OpenStatus::kReplay;
  const Nonce nonce = make_nonce(counter, role);
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(text, nullptr, text, n, text + n, nullptr, 0, nonce.data(),
                                                         key.data()) != 0) {
    return OpenStatus::kTagMismatch;
  }
  if (counter == std::numeric_limits<uint64_t>::max()) return OpenStatus::kExhausted;
  return OpenStatus::kOpened;
}

}  // namespace

OpenStatus open_frame_payload_in_place(SessionCipher& cipher, Bytes& body) {
  if (body.size() < kSealOverhead) return OpenStatus::kTooShort;
  const uint64_t counter = get_u64_be(body.data());
  const size_t n = body.size() - kSealOverhead;
  const OpenStatus status =
      open_detached(counter, cipher.recv_next_, cipher.recv_key_, cipher.role_, body.data() + 8, n);
  if (status != OpenStatus::kOpened) return status;
  cipher.recv_next_ = counter + 1;
  body.erase(body.begin(), body.begin() + 8);
  body.resize(n);
  return OpenStatus::kOpened;
}

OpenStatus open_frame_payload_split(SessionCipher& cipher, uint64_t counter, Bytes& text_and_tag) {
  if (text_and_tag.size() < kSealOverhead - 8) return OpenStatus::kTooShort;
  const size_t n = text_and_tag.size() - (kSealOverhead - 8);
  const OpenStatus status =
      open_detached(counter, cipher.recv_next_, cipher.recv_key_, cipher.role_, text_and_tag.data(), n);
  if (status != OpenStatus::kOpened) return status;
  cipher.recv_next_ = counter + 1;
  text_and_tag.resize(n);
  return OpenStatus::kOpened;
}

OpenStatus open_split_sealed_body(CipherSlot& slot, uint64_t counter, Bytes& text_and_tag) {
  std::lock_guard lock(slot.mutex);
  if (!slot.cipher) return OpenStatus::kNoCipher;
  return open_frame_payload_split(*slot.cipher, counter, text_and_tag);
}

OpenResult open_frame_payload(SessionCipher& cipher, ByteView sealed) {
  OpenResult result;
  result.plain.assign(sealed.begin(), sealed.end());
  result.status = open_frame_payload_in_place(cipher, result.plain);
  if (result.status != OpenStatus::kOpened) result.plain.clear();
  return result;
}

OpenStatus open_sealed_body(CipherSlot& slot, Bytes& body) {
  std::lock_guard lock(slot.mutex);
  if (!slot.cipher) return OpenStatus::kNoCipher;
  return open_frame_payload_in_place(*slot.cipher, body);
}

std::string_view open_failure_reason(OpenStatus status) {
  switch (status) {
    case OpenStatus::kTooShort:
      return kReasonTooShort;
    case OpenStatus::kReplay:
      return kReasonReplay;
    case OpenStatus::kTagMismatch:
      return kReasonTagMismatch;
    case OpenStatus::kExhausted:
      return kCounterExhausted;
    case OpenStatus::kOpened:
    case OpenStatus::kNoCipher:
      break;
  }
  return {};
}

}  // namespace jx
