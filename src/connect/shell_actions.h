#pragma once
// The texts of the host's answer to an incoming request (`ConnectionManager::answer_incoming`)
// and the session-id seed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace jx {

inline constexpr std::string_view kTrustSaveFailedToast = "保存信任失败，仅允许本次连接";
inline constexpr std::string_view kAcceptedLog = "已接受连接请求，正在建立画面";
inline constexpr std::string_view kRejectedLog = "已拒绝连接请求";
inline constexpr std::string_view kAcceptAudit = "接受连接请求";
inline constexpr std::string_view kRejectAudit = "拒绝连接请求";
inline constexpr std::string_view kAcceptedToast = "已接受，正在建立画面";
inline constexpr std::string_view kHostWaitDirect = "正在建立直连";
inline constexpr std::string_view kShowWindowLog = "收到「显示主界面」外部请求（重复启动）";


// A 64-bit session id seed from `clock`'s wall time.
uint64_t clock_seed(Clock& clock);
// The same from a wall-clock reading in nanoseconds since 1970.
uint64_t clock_seed_from_wall_ns(int64_t wall_ns);

}  // namespace jx
