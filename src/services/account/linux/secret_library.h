#pragma once
// libsecret, and the GLib it brings, opened the first time the keyring is used: processes that
// never touch the account token never map them or set up GLib's type system. The store compiles
// against <libsecret/secret.h> for its types and calls through this table.

#include <libsecret/secret.h>

#include "base/result.h"

namespace jx {

struct SecretLibrary {
  decltype(&::secret_value_new) value_new = nullptr;
  decltype(&::secret_value_get) value_get = nullptr;
  decltype(&::secret_value_unref) value_unref = nullptr;
  // Variadic: the attribute names and values, ending with nullptr.
  decltype(&::secret_password_store_binary_sync) password_store_binary_sync = nullptr;
  decltype(&::secret_password_lookup_binary_sync) password_lookup_binary_sync = nullptr;
  decltype(&::secret_password_clear_sync) password_clear_sync = nullptr;
  decltype(&::g_error_free) error_free = nullptr;  // GLib's, found through libsecret
};

// The process's libsecret ("libsecret-1.so.0"), opened by the first call; later calls return the
// same table, or the same error when it could not be opened. Any thread.
Result<const SecretLibrary*> secret_library();

// Opens `file` and resolves every function of the table; the error names the file or the
// missing function.
Result<SecretLibrary> open_secret_library(const char* file);

}  // namespace jx
