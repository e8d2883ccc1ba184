#pragma once
// The viewer's resume of a session whose data channel broke: the 15-s window opens with the
// session's end, and the resume request goes out through the node that carried the request. A
// lost node link does not lose the resume: the request waits for the new registration and goes
// out once a link is back, and a step of the resume that fails for want of the host (the node
// refused the relay, nobody came to the relay, the node link went away meanwhile) is asked for
// again while the window lasts, since the host may itself be registering again. A refusal by the
// host itself (the handshake at the relay) ends the attempt. Runs in the network poll under the
// application lock; never waits.

#include <cstdint>
#include <string_view>

namespace jx {

// The least time between two resume requests of one window.
inline constexpr int64_t kResumeAskPauseMs = 2'000;

inline constexpr std::string_view kResumeAskedAgainLog = "再次请求恢复原会话（会话 {}）";
inline constexpr std::string_view kResumeNotYetLog = "原会话恢复未成：{}，窗口内将再次请求";
inline constexpr std::string_view kResumeAwaitsNodeLog = "信令节点未连接，原会话恢复请求待重新注册后发出";

}  // namespace jx
