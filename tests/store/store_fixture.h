#pragma once
// A private data directory and a fake clock for one store test.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/clock.h"
#include "base/files.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace jx::testing {

class StoreTest : public ::testing::Test {
 protected:
  // Writes `text` as the file `name` of the data directory.
  void put(const std::string& name, const std::string& text) {
    ASSERT_TRUE(write_file_plain(data_dir() / name, text).ok());
  }
  // The file `name` of the data directory, or "<missing>".
  std::string get(const std::string& name) {
    auto text = read_file(data_dir() / name);
    return text.ok() ? *text : std::string("<missing>");
  }
  static unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }

  ScopedLocalAppData local_;
  FakeClock clock_;
};

}  // namespace jx::testing
