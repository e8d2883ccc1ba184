#pragma once
// A shared library the program opens when it first needs it rather than at start, so that the
// library and everything it brings stay out of processes that never use it. The caller fills a
// table of function pointers, declared with the library's own headers, one symbol at a time.

#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"

namespace jx {

class RuntimeLibrary {
 public:
  // Opens `file` (resolving all of its symbols now, keeping them out of the global namespace).
  explicit RuntimeLibrary(const char* file);
  ~RuntimeLibrary();
  RuntimeLibrary(const RuntimeLibrary&) = delete;
  RuntimeLibrary& operator=(const RuntimeLibrary&) = delete;

  // Sets `slot` to the function `name` of the library or of the libraries it depends on. After a
  // failure (to open, or an earlier missing symbol) it does nothing.
  template <typename Function>
  void resolve(Function*& slot, const char* name) {
    static_assert(std::is_function_v<Function>);
    if (void* symbol = find(name)) slot = reinterpret_cast<Function*>(symbol);
  }

  // Ok when the library opened and every symbol was found: the library then stays loaded for the
  // life of the process. Otherwise `failure_prefix` followed by the loader's text, and the
  // library is closed when this object ends.
  Status keep(std::string_view failure_prefix);

 private:
  void* find(const char* name);

  void* handle_ = nullptr;
  std::string failure_;
  bool kept_ = false;
};

}  // namespace jx
