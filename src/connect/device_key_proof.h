#pragma once
// The host's check that a trusted viewer holds its device key: a fresh challenge over the
// encrypted session connection, answered with an Ed25519 signature over a digest that binds the
// challenge, the session id and this host's device ID. Runs between the handshake and the
// host session start; no host thread reads the connection meanwhile.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "connect/connection_manager.h"
#include "connect/net_task.h"
#include "model/connection_status.h"
#include "net/transport.h"

namespace jx {

inline constexpr std::string_view kKeyBoundAudit = "已绑定可信设备密钥";
inline constexpr std::string_view kKeyRejectedAudit = "拒绝设备密钥验证失败的连接";
inline constexpr std::string_view kKeyRejectedToast = "可信设备密钥验证失败，已拒绝连接";
inline constexpr std::string_view kProofThreadLostLog = "设备密钥验证线程异常退出";
inline constexpr std::string_view kResumeUnprovenLog = "恢复的连接未能证明是原访客，重新请求批准";
inline constexpr std::string_view kResumeUnprovenAudit = "恢复的连接未通过原访客验证";
// Shown after the requester's name in the approval dialog of such a connection.
inline constexpr std::string_view kResumeUnprovenKindLabel = "会话恢复，未能验证原设备";

// How long the viewer has to answer the challenge, from the moment it was queued.
inline constexpr int64_t kDeviceProofWaitMs = 2'000;
// Larger kind-25 bodies are ignored while waiting for the proof.
inline constexpr size_t kMaxProofControlBytes = 256;

// The proof thread's body: sends the challenge, waits (on `clock`, at most 2 s) for the viewer's
// `DeviceProof` and verifies it. The viewer's end message, a closed connection or the deadline
// end the wait unverified. The other control messages that came meanwhile stay on the
// connection, in order, for the host session; frames of other kinds are dropped. Blocks.
ProofResult run_device_key_proof(Transport transport, std::string_view own_id, uint64_t session_id, uint8_t codec,
                                 Clock& clock);

}  // namespace jx
