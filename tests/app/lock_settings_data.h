#pragma once
// Lock settings written into a program's data folder before it starts, as earlier runs would
// have left them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "store/security.h"
#include "store/settings.h"
#include "support/fake_clock.h"

namespace jx::testing {

// Stores `password` as the security password and switches the lock on (and the lock at start
// when `lock_at_start`) in the data folder of a program started with home `home`.
inline void write_lock_settings(const std::filesystem::path& home, std::string_view password, bool lock_at_start) {
  const char* old = std::getenv("LOCALAPPDATA");
  const std::string saved = old != nullptr ? old : "";
  setenv("LOCALAPPDATA", (home / "data").c_str(), 1);
  EXPECT_TRUE(set_security_password(password, machine_clock()).ok());
  EXPECT_TRUE(write_flag_file(kFlagLockOn, true).ok());
  if (lock_at_start) {
    EXPECT_TRUE(write_flag_file(kFlagLockOnStart, true).ok());
  }
  if (old != nullptr) {
    setenv("LOCALAPPDATA", saved.c_str(), 1);
  } else {
    unsetenv("LOCALAPPDATA");
  }
}

}  // namespace jx::testing
