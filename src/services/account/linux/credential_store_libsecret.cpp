// The account token in the session's Secret Service through libsecret.

#include "services/account/credential_store.h"
#include "services/account/linux/secret_library.h"

namespace jx {
namespace {

// One static schema serves store, lookup and clear, so all of them search under the same name and
// attribute. The null name ends the attribute list.
const SecretSchema* account_schema() {
  static const SecretSchema schema = {
      "org.chenglan.Remote.Account",
      SECRET_SCHEMA_NONE,
      {
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// The GError's message, freeing it.
Error take_error(const SecretLibrary& lib, GError* error, std::string_view fallback) {
  // The message belongs to the GError, so it is copied before the error is freed. The fallback
  // covers a failure reported without an error or without a message.
  std::string text = error != nullptr && error->message != nullptr ? error->message : std::string(fallback);
  if (error != nullptr) lib.error_free(error);
  return Error(std::move(text));
}

// Holds no state: each operation asks for the library table itself, so a libsecret that cannot be
// opened comes back as that operation's error.
class KeyringCredentialStore final : public CredentialStore {
 public:
  Result<void> write(std::string_view target, std::string_view secret) override {
    JX_ASSIGN_OR_RETURN(const SecretLibrary* lib, secret_library());
    // A string_view need not end with a zero byte, and the variadic call reads a C string.
    const std::string name(target);
    const std::string label = "澄岚远程账号 " + name;
    // The explicit length keeps secrets with zero bytes whole.
    SecretValue* value = lib->value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream");
    GError* error = nullptr;
    const gboolean stored = lib->password_store_binary_sync(account_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                            value, nullptr, &error, "target", name.c_str(), nullptr);
    // Released before the outcome is examined, so success and failure both drop the reference
    // exactly once.
    lib->value_unref(value);
    if (!stored || error != nullptr) return take_error(*lib, error, "Secret Service");
    return Ok{};
  }

  Result<std::optional<std::string>> read(std::string_view target) override {
    JX_ASSIGN_OR_RETURN(const SecretLibrary* lib, secret_library());
    const std::string name(target);
    GError* error = nullptr;
    SecretValue* value =
        lib->password_lookup_binary_sync(account_schema(), nullptr, &error, "target", name.c_str(), nullptr);
    // A null value means either failure or no match; only the error tells them apart, so it is
    // tested first.
    if (error != nullptr) {
      if (value != nullptr) lib->value_unref(value);
      return take_error(*lib, error, "Secret Service");
    }
    if (value == nullptr) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = lib->value_get(value, &length);
    // The bytes belong to the value, so they are copied by length before it is released.
    std::optional<std::string> out(std::string(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0));
    lib->value_unref(value);
    return out;
  }

  Result<void> remove(std::string_view target) override {
    JX_ASSIGN_OR_RETURN(const SecretLibrary* lib, secret_library());
    const std::string name(target);
    GError* error = nullptr;
    (void)lib->password_clear_sync(account_schema(), nullptr, &error, "target", name.c_str(), nullptr);
    // The call's boolean is also false when nothing matched, so only the error counts as failure.
    if (error != nullptr) return take_error(*lib, error, "Secret Service");
    return Ok{};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_keyring_credential_store() {
  return std::make_shared<KeyringCredentialStore>();
}

}  // namespace jx
