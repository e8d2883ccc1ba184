#pragma once
// The pointer on X11: position and buttons from XQueryPointer, the shape and its serial from
// XFixes. Shape changes arrive as XFixes cursor events, so `state` costs one round trip; moves
// and buttons arrive as XInput 2 raw events, which end `wait_for_change`.

#include <memory>
#include <string>

#include "base/result.h"
#include "platform/cursor_source.h"

namespace jx {

inline constexpr std::string_view kXFixesMissingError = "X 服务器不支持 XFixes";

Result<std::unique_ptr<CursorSource>> create_x11_cursor_source(const std::string& display = {});

}  // namespace jx
