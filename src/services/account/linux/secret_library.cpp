/*
 * Loads libsecret at run time and fills the table of function pointers that the keyring store
 * calls through. The opened table, or the error, stays in a static for the life of the process, so
 * a failed open is not tried again.
 */
#include "services/account/linux/secret_library.h"

#include "base/runtime_library.h"

namespace jx {

Result<SecretLibrary> open_secret_library(const char* file) {
  RuntimeLibrary library(file);
  SecretLibrary lib;
  library.resolve(lib.value_new, "secret_value_new");
  library.resolve(lib.value_get, "secret_value_get");
  library.resolve(lib.value_unref, "secret_value_unref");
  library.resolve(lib.password_store_binary_sync, "secret_password_store_binary_sync");
  library.resolve(lib.password_lookup_binary_sync, "secret_password_lookup_binary_sync");
  library.resolve(lib.password_clear_sync, "secret_password_clear_sync");
  library.resolve(lib.error_free, "g_error_free");
  // The single check for the steps above: a failed open or lookup surfaces here, before the table
  // can be returned.
  JX_TRY(library.keep("无法加载 libsecret："));
  return lib;
}

Result<const SecretLibrary*> secret_library() {
  // A function-local static: the first caller opens it, any others wait.
  static const Result<SecretLibrary> loaded = open_secret_library("libsecret-1.so.0");
  if (!loaded.ok()) return loaded.error();
  return &loaded.value();
}

}  // namespace jx
