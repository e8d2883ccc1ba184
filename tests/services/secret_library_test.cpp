// Opening libsecret at run time: a library that is missing, or one without libsecret's
// functions, gives an error that says what failed instead of a crash.

#include "services/account/linux/secret_library.h"

#include <gtest/gtest.h>

#include <string>

namespace jx::secret_library_test {
namespace {

TEST(SecretLibraryTest, FailuresNameTheLibraryOrTheMissingFunction) {
  struct Case {
    const char* file;
    const char* named;  // part of the loader's text
  };
  for (const Case& c :
       {Case{"libjx-absent-secret.so.0", "libjx-absent-secret.so.0"}, Case{"libc.so.6", "secret_value_new"}}) {
    SCOPED_TRACE(c.file);
    Result<SecretLibrary> lib = open_secret_library(c.file);
    ASSERT_FALSE(lib.ok());
    EXPECT_EQ(lib.error().text.rfind("无法加载 libsecret：", 0), 0u) << lib.error().text;
    EXPECT_NE(lib.error().text.find(c.named), std::string::npos) << lib.error().text;
  }
}

}  // namespace
}  // namespace jx::secret_library_test
