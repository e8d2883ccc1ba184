#pragma once
// Where the account token is kept: one secret per target name in the system keyring. The
// texts of failures are the system's own; the account client adds its prefixes. A store is
// shared between the GUI and the account worker; every call is blocking and thread-safe.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"

namespace jx {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Creates or replaces the secret of `target` with exactly `secret`'s bytes.
  virtual Result<void> write(std::string_view target, std::string_view secret) = 0;
  // The secret's bytes; none, without error, when `target` holds no secret.
  virtual Result<std::optional<std::string>> read(std::string_view target) = 0;
  // Removes the secret; a missing secret counts as success.
  virtual Result<void> remove(std::string_view target) = 0;
};

// The session's Secret Service (libsecret): one schema, the attribute "target", the default
// (persistent) collection. No fallback of any kind when the service fails.
std::shared_ptr<CredentialStore> make_keyring_credential_store();

// A store in this process's memory, for tests: failures can be set per operation.
class MemoryCredentialStore final : public CredentialStore {
 public:
  Result<void> write(std::string_view target, std::string_view secret) override;
  Result<std::optional<std::string>> read(std::string_view target) override;
  Result<void> remove(std::string_view target) override;

  // Every later call of that kind fails with `text` (none: works again).
  void fail_writes(std::optional<std::string> text);
  void fail_reads(std::optional<std::string> text);
  void fail_removes(std::optional<std::string> text);
  // Direct access to what is stored (no failure applies).
  void put(std::string_view target, std::string_view secret);
  std::optional<std::string> get(std::string_view target) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> secrets_;
  std::optional<std::string> write_error_;
  std::optional<std::string> read_error_;
  std::optional<std::string> remove_error_;
};

}  // namespace jx
