// Fuzzes the readers of the signed node directory. The first byte picks the reader; the rest is
// the input: a manifest (signed here, so that the manifest reader and the address rules are
// reached), a whole document, or a source file. Readers must never crash; an accepted manifest
// must keep the window and list rules.

#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "signal/directory.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

struct Signer {
  jx::Key32 public_key{};
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  Signer() {
    check(sodium_init() >= 0);
    unsigned char seed[crypto_sign_SEEDBYTES] = {42};
    crypto_sign_seed_keypair(public_key.data(), secret_key, seed);
  }
};

void check_manifest(const jx::Result<jx::DirectoryManifest>& manifest) {
  if (!manifest.ok()) return;
  check(manifest->sequence != 0);
  check(manifest->issued_at < manifest->expires_at);
  check(manifest->expires_at - manifest->issued_at <= jx::kDirectoryMaxWindowSecs);
  check(manifest->signals.size() <= jx::kDirectoryMaxSignals);
  check(manifest->relays.size() <= jx::kDirectoryMaxRelays);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Signer signer;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      unsigned char signature[crypto_sign_BYTES];
      crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                           signer.secret_key);
      const std::string document = "{\"payload\":\"" + jx::to_hex(jx::as_bytes(text)) + "\",\"signature\":\"" +
                                   jx::to_hex(jx::ByteView(signature, sizeof signature)) + "\"}";
      check_manifest(jx::verify_signed_directory(document, signer.public_key));
      break;
    }
    case 1:
      check_manifest(jx::verify_signed_directory(text, signer.public_key));
      break;
    case 2:
      (void)jx::read_directory_source(text);
      break;
  }
  return 0;
}
