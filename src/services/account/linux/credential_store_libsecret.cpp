// The account token in the session's Secret Service through libsecret.

#include <libsecret/secret.h>

#include "services/account/credential_store.h"

namespace jx {
namespace {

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
Error take_error(GError* error, std::string_view fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : std::string(fallback);
  if (error != nullptr) g_error_free(error);
  return Error(std::move(text));
}

class KeyringCredentialStore final : public CredentialStore {
 public:
  Result<void> write(std::string_view target, std::string_view secret) override {
    const std::string name(target);
    const std::string label = "澄岚远程账号 " + name;
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream");
    GError* error = nullptr;
    const gboolean stored = secret_password_store_binary_sync(account_schema(), SECRET_COLLECTION_DEFAULT,
                                                              label.c_str(), value, nullptr, &error,
                                                              "target", name.c_str(), nullptr);
    secret_value_unref(value);
    if (!stored || error != nullptr) return take_error(error, "Secret Service");
    return Ok{};
  }

  Result<std::optional<std::string>> read(std::string_view target) override {
    const std::string name(target);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(account_schema(), nullptr, &error, "target", name.c_str(), nullptr);
    if (error != nullptr) {
      if (value != nullptr) secret_value_unref(value);
      return take_error(error, "Secret Service");
    }
    if (value == nullptr) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::optional<std::string> out(std::string(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0));
    secret_value_unref(value);
    return out;
  }

  Result<void> remove(std::string_view target) override {
    const std::string name(target);
    GError* error = nullptr;
    (void)secret_password_clear_sync(account_schema(), nullptr, &error, "target", name.c_str(), nullptr);
    if (error != nullptr) return take_error(error, "Secret Service");
    return Ok{};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_keyring_credential_store() {
  return std::make_shared<KeyringCredentialStore>();
}

}  // namespace jx
