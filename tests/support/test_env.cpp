#include "support/test_env.h"

#include <stdlib.h>

#include <system_error>

namespace jx::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "jx-test-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  path_ = made ? std::filesystem::path(made) : std::filesystem::path(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedLocalAppData::ScopedLocalAppData() {
  if (const char* v = std::getenv("LOCALAPPDATA")) {
    old_ = v;
    had_old_ = true;
  }
  ::setenv("LOCALAPPDATA", dir_.path().c_str(), 1);
}

ScopedLocalAppData::~ScopedLocalAppData() {
  if (had_old_) {
    ::setenv("LOCALAPPDATA", old_.c_str(), 1);
  } else {
    ::unsetenv("LOCALAPPDATA");
  }
}

}  // namespace jx::testing
