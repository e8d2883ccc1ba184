#pragma once
// A private data folder for fuzz targets that read the program's files: LOCALAPPDATA points at a
// fresh folder beside the fuzzer binary, removed again when the process ends. Call once, from
// LLVMFuzzerInitialize.

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace jx::fuzzing {

inline std::filesystem::path& fuzz_data_root() {
  static std::filesystem::path root;
  return root;
}

inline void use_private_data_dir(const char* name) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  std::string pattern = (error ? std::filesystem::current_path() : self.parent_path()).string() + "/" + name +
                        ".data-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  fuzz_data_root() = pattern;
  ::setenv("LOCALAPPDATA", pattern.c_str(), 1);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(fuzz_data_root(), ignored);
  });
}

}  // namespace jx::fuzzing
