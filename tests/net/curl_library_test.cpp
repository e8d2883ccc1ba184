// Opening libcurl at run time: a library that is missing, or one without libcurl's functions,
// gives an error that says what failed instead of a crash.

#include "net/curl_library.h"

#include <gtest/gtest.h>

#include <string>

namespace jx::curl_library_test {
namespace {

TEST(CurlLibraryTest, FailuresNameTheLibraryOrTheMissingFunction) {
  struct Case {
    const char* file;
    const char* named;  // part of the loader's text
  };
  for (const Case& c :
       {Case{"libjx-absent-curl.so.4", "libjx-absent-curl.so.4"}, Case{"libc.so.6", "curl_global_init"}}) {
    SCOPED_TRACE(c.file);
    Result<CurlLibrary> lib = open_curl_library(c.file);
    ASSERT_FALSE(lib.ok());
    EXPECT_EQ(lib.error().text.rfind("无法加载 libcurl：", 0), 0u) << lib.error().text;
    EXPECT_NE(lib.error().text.find(c.named), std::string::npos) << lib.error().text;
  }
}

}  // namespace
}  // namespace jx::curl_library_test
