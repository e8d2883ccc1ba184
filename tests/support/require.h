#pragma once
// Set-up steps that a test, benchmark or tool cannot go on without.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace jx::testing {

// The value of a set-up step. When the step failed, prints "set-up failed: {what}: {error}" to
// standard error and stops the process, so that nothing runs on a half-made fixture (ctest
// reports the test as failed).
template <typename T>
T require(Result<T> result, std::string_view what) {
  if (!result.ok()) {
    std::fprintf(stderr, "set-up failed: %s: %s\n", std::string(what).c_str(), result.error().text.c_str());
    std::abort();
  }
  return std::move(result).value();
}

}  // namespace jx::testing
