/*
 * Loads a library, looks up its symbols and decides in `keep` whether it stays loaded. `failure_`
 * latches the first fault, which stops later lookups and is what `keep` reports.
 */
#include "base/runtime_library.h"

#include <dlfcn.h>

namespace jx {
namespace {

std::string loader_text(std::string_view fallback) {
  // Reading `dlerror` also clears it, so the text is fetched once and stored.
  const char* text = ::dlerror();
  return text != nullptr && text[0] != '\0' ? std::string(text) : std::string(fallback);
}

}  // namespace

RuntimeLibrary::RuntimeLibrary(const char* file) : handle_(::dlopen(file, RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr) failure_ = loader_text(file);
}

RuntimeLibrary::~RuntimeLibrary() {
  // Without a successful `keep`, pointers already resolved die with this object.
  if (handle_ != nullptr && !kept_) ::dlclose(handle_);
}

void* RuntimeLibrary::find(const char* name) {
  if (handle_ == nullptr || !failure_.empty()) return nullptr;
  void* symbol = ::dlsym(handle_, name);
  if (symbol == nullptr) failure_ = loader_text(std::string("undefined symbol: ") + name);
  return symbol;
}

Status RuntimeLibrary::keep(std::string_view failure_prefix) {
  if (handle_ == nullptr || !failure_.empty()) return Error(std::string(failure_prefix) + failure_);
  kept_ = true;
  return Ok{};
}

}  // namespace jx
