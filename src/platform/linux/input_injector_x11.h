#pragma once
// Input injection on X11 through the XTest extension. Buttons Left, Right and Middle are X
// buttons 1, 3 and 2; one wheel notch is one click of button 4 (away from the user) or 5.
// Keys and characters without a key in the current keyboard map are typed through a spare
// key code that is remapped to the wanted keysym; spare codes are reused round-robin and
// restored to no symbol when the injector goes away.

#include <memory>
#include <string>

#include "base/result.h"
#include "platform/input_injector.h"

namespace jx {

inline constexpr std::string_view kXTestMissingError = "X 服务器不支持 XTest";
inline constexpr std::string_view kXTestFailedError = "XTest 注入失败";

Result<std::unique_ptr<InputInjector>> create_x11_injector(const std::string& display = {});

}  // namespace jx
