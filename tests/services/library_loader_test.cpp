// The libraries the program opens on first use (libcurl, libsecret): a library that is missing,
// or one without the functions asked for, gives an error that says what failed instead of a
// crash.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "net/curl_library.h"
#include "services/account/linux/secret_library.h"

namespace jx::library_loader_test {
namespace {

template <typename Table>
std::function<std::string(const char*)> failure_of(Result<Table> (*open)(const char*)) {
  return [open](const char* file) {
    Result<Table> table = open(file);
    return table.ok() ? std::string("opened") : table.error().text;
  };
}

TEST(LibraryLoaderTest, FailuresNameTheLibraryOrTheMissingFunction) {
  struct Case {
    std::function<std::string(const char*)> open;
    const char* file;
    const char* prefix;
    const char* named;  // part of the loader's text
  };
  const Case cases[] = {
      {failure_of(&open_curl_library), "libjx-absent-curl.so.4", "无法加载 libcurl：", "libjx-absent-curl.so.4"},
      {failure_of(&open_curl_library), "libc.so.6", "无法加载 libcurl：", "curl_global_init"},
      {failure_of(&open_secret_library), "libjx-absent-secret.so.0", "无法加载 libsecret：",
       "libjx-absent-secret.so.0"},
      {failure_of(&open_secret_library), "libc.so.6", "无法加载 libsecret：", "secret_value_new"},
  };
  for (const Case& c : cases) {
    const std::string text = c.open(c.file);
    SCOPED_TRACE(std::string(c.prefix) + c.file);
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
    EXPECT_NE(text.find(c.named), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace jx::library_loader_test
