/*
 * Seals and opens frame bodies with ChaCha20-Poly1305 through OpenSSL, one keyed context for each
 * direction. A sealed body is an 8-byte counter, the ciphertext and a 16-byte tag, and the counter
 * also forms the nonce. Sealing uses up a counter per call, while opening accepts only counters at
 * or above the next expected one and moves that mark after the tag has verified. The slot
 * functions take the slot's mutex around the cipher; the others leave locking to the caller.
 */
#include "crypto/seal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <limits>
#include <new>

namespace jx {
namespace {

constexpr size_t kNonceBytes = 12;
constexpr int kTagBytes = 16;
static_assert(kSealOverhead == 8 + kTagBytes);
using Nonce = std::array<uint8_t, kNonceBytes>;

// Bytes 0 to 7 hold the counter, 8 to 10 stay zero and 11 holds the direction: counter 5 with
// direction 1 gives seven zeros, 5, three zeros, 1. The direction byte keeps the two ends, which
// share one key, from ever using the same nonce.
Nonce make_nonce(uint64_t counter, uint8_t direction) {
  Nonce nonce{};
  put_u64_be(nonce.data(), counter);
  nonce[11] = direction;
  return nonce;
}

// OpenSSL reads its configuration on its first use, in whichever thread that is, and gives that
// thread an error-state block during the read that a short-lived worker can leave behind when it
// ends. Reading it here, on the main thread while the program starts, keeps it off the workers.
[[maybe_unused]] const bool kOpenSslConfigRead = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;

// Bodies are at most a frame long (16 MiB), far below what one EVP call takes.
int evp_length(size_t n) { return n > static_cast<size_t>(INT_MAX) ? -1 : static_cast<int>(n); }

}  // namespace

struct SessionCipher::AeadContext {
  EVP_CIPHER_CTX* evp = nullptr;
};

void SessionCipher::AeadContextFree::operator()(AeadContext* context) const {
  EVP_CIPHER_CTX_free(context->evp);  // cleanses the key schedule
  delete context;
}

namespace {

// A context of `cipher` keyed with `key` for sealing (`encrypt`) or opening; the nonce is set
// for each body.
EVP_CIPHER_CTX* keyed_context(const Key32& key, bool encrypt) {
  EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
  if (evp == nullptr) throw std::bad_alloc();
  // Key and cipher are set once here; later init calls pass null for both and change only the
  // nonce, which avoids repeating the key setup for each body.
  if (EVP_CipherInit_ex(evp, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(evp, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1) {
    EVP_CIPHER_CTX_free(evp);
    throw std::bad_alloc();
  }
  return evp;
}

}  // namespace

SessionCipher::SessionCipher(const Key32& key, uint8_t role) : role_(role) {
  seal_context_.reset(new AeadContext{keyed_context(key, true)});
  open_context_.reset(new AeadContext{keyed_context(key, false)});
}

SessionCipher::~SessionCipher() = default;

// Swaps the cipher under the slot's mutex, so no slot open runs on a half-replaced one. If
// building the new cipher throws, the slot stays empty and opens report kNoCipher.
void install_session_cipher(CipherSlot& slot, const Key32& key, uint8_t role) {
  std::lock_guard lock(slot.mutex);
  slot.cipher.reset();  // the destructor wipes the old keys
  slot.cipher.emplace(key, role);
}

// `out` must have room for the body plus 24 bytes: for a 100-byte body the counter fills 0 to 7,
// the ciphertext 8 to 107 and the tag 108 to 123.
Status seal_frame_payload_to(SessionCipher& cipher, ByteView body, uint8_t* out) {
  if (cipher.send_counter_ == std::numeric_limits<uint64_t>::max()) {
    return Error(kCounterExhausted, ErrorKind::kClosed);
  }
  // The counter is used up even if sealing then fails, so no nonce is ever used twice under this
  // key.
  const uint64_t counter = cipher.send_counter_++;
  // Sealing uses the peer's role as direction and opening uses its own: role 0 seals with 1, which
  // is what role 1 opens with.
  const Nonce nonce = make_nonce(counter, static_cast<uint8_t>(cipher.role_ ^ 1));
  EVP_CIPHER_CTX* evp = cipher.seal_context_->evp;
  const int length = evp_length(body.size());
  uint8_t* text = out + 8;
  int written = 0;
  int final_written = 0;
  if (length < 0 || EVP_EncryptInit_ex(evp, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_EncryptUpdate(evp, text, &written, body.data(), length) != 1 ||
      EVP_EncryptFinal_ex(evp, text + written, &final_written) != 1 || written + final_written != length ||
      EVP_CIPHER_CTX_ctrl(evp, EVP_CTRL_AEAD_GET_TAG, kTagBytes, text + body.size()) != 1) {
    return Error(kSealFailed, ErrorKind::kClosed);
  }
  put_u64_be(out, counter);
  return Ok{};
}

Result<Bytes> seal_frame_payload(SessionCipher& cipher, ByteView body) {
  Bytes sealed(body.size() + kSealOverhead);
  JX_TRY(seal_frame_payload_to(cipher, body, sealed.data()));
  return sealed;
}

// Decrypts in place, expecting the tag right behind the `n` bytes of text. It leaves recv_next_
// alone; the callers advance it, and only on kOpened.
OpenStatus SessionCipher::open_text(uint64_t counter, uint8_t* text, size_t n) {
  // Gaps are accepted but nothing goes back: with 5 expected, 4 is a replay, while 9 may open and
  // then shuts out 5 to 8.
  if (counter < recv_next_) return OpenStatus::kReplay;
  const Nonce nonce = make_nonce(counter, role_);
  EVP_CIPHER_CTX* evp = open_context_->evp;
  const int length = evp_length(n);
  int written = 0;
  int final_written = 0;
  // The text is decrypted before the tag is checked; on a mismatch the caller drops it.
  if (length < 0 || EVP_DecryptInit_ex(evp, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_CIPHER_CTX_ctrl(evp, EVP_CTRL_AEAD_SET_TAG, kTagBytes, text + n) != 1 ||
      EVP_DecryptUpdate(evp, text, &written, text, length) != 1 ||
      EVP_DecryptFinal_ex(evp, text + written, &final_written) != 1 || written + final_written != length) {
    return OpenStatus::kTagMismatch;
  }
  // Accepting the largest counter would wrap recv_next_ to 0 and let old frames in again. Checked
  // after the tag, so a forged counter reports a mismatch instead.
  if (counter == std::numeric_limits<uint64_t>::max()) return OpenStatus::kExhausted;
  return OpenStatus::kOpened;
}

// On success `body` shrinks to the plain text. After a tag mismatch it keeps its full size but its
// text may already be overwritten, so it cannot be tried again.
OpenStatus open_frame_payload_in_place(SessionCipher& cipher, Bytes& body) {
  if (body.size() < kSealOverhead) return OpenStatus::kTooShort;
  const uint64_t counter = get_u64_be(body.data());
  const size_t n = body.size() - kSealOverhead;
  const OpenStatus status = cipher.open_text(counter, body.data() + 8, n);
  if (status != OpenStatus::kOpened) return status;
  cipher.recv_next_ = counter + 1;
  body.erase(body.begin(), body.begin() + 8);
  body.resize(n);
  return OpenStatus::kOpened;
}

// For a counter that was read separately: the buffer holds only text and tag, so 16 bytes is the
// minimum and means an empty text. Nothing has to be shifted afterwards.
OpenStatus open_frame_payload_split(SessionCipher& cipher, uint64_t counter, Bytes& text_and_tag) {
  if (text_and_tag.size() < kSealOverhead - 8) return OpenStatus::kTooShort;
  const size_t n = text_and_tag.size() - (kSealOverhead - 8);
  const OpenStatus status = cipher.open_text(counter, text_and_tag.data(), n);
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
  // Drops whatever was decrypted before the tag failed, so callers never see unauthenticated text.
  if (result.status != OpenStatus::kOpened) result.plain.clear();
  return result;
}

OpenStatus open_sealed_body(CipherSlot& slot, Bytes& body) {
  std::lock_guard lock(slot.mutex);
  if (!slot.cipher) return OpenStatus::kNoCipher;
  return open_frame_payload_in_place(*slot.cipher, body);
}

// Gives an empty view for kOpened and kNoCipher, so an empty reason alone does not mean success.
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
