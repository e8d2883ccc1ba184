#pragma once
// The viewer's dial threads. Each does all blocking work of one way to reach a host (name
// resolution, TCP connects, relay pairing, the viewer handshake) and sends exactly one
// `DialResult`; a result the poll no longer waits for (its receiver dropped) closes the
// connection. The starters return the receiver at once; a thread that cannot start leaves the
// channel closed without a result.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "connect/net_task.h"

namespace jx {

inline constexpr std::string_view kLanDialFailed = "局域网直连失败，请确认对方已打开且密码正确";
inline constexpr std::string_view kDirectDialFailed = "直连没有可用地址（或握手未通过）";
inline constexpr std::string_view kPairingStage = "配对阶段：{}";
inline constexpr std::string_view kAuthStage = "认证阶段：{}";
inline constexpr int kViewerRelayPairingSeconds = 8;
inline constexpr uint64_t kViewerRelayHandshakeWaitSeconds = 2;

// The candidate list of a direct race: the data-port reply's comma-separated pieces, then the
// answer's candidates, each trimmed, sorted stably by scope (local, public, overlay). Cut to
// what the race can use: per scope the first kMaxDirectCandidates distinct usable addresses (the
// race takes at most that many, in this order), and the race label once when present; other
// texts are left out. Linear in the input, whatever its length.
std::vector<std::string> race_candidates(const std::optional<std::string>& data_port_reply,
                                         const std::vector<AnswerCandidate>& answer_candidates);

// The candidate texts of a typed "host:port": every address the resolver gives, in its order.
// Empty when the text has no port or the name does not resolve.
std::vector<std::string> lan_candidate_texts(std::string_view address);

// Bodies of "jx-lan-connect", "jx-direct" and "jx-relay": each returns the dial's one result.
// A connection by address that a host refused fails with the host's reason (as
// `ErrorKind::kPermissionDenied`); a handshake refused through the relay fails with
// `ErrorKind::kAuthentication`.
DialResult lan_connect_thread(std::string address, std::string password, std::string own_name,
                              uint64_t session_id, Clock& clock);
DialResult direct_connect_thread(std::vector<std::string> candidates, std::string password, std::string own_name,
                                 uint64_t session_id, Clock& clock);
DialResult relay_connect_thread(std::string relay_addr, std::string relay_token, std::string password,
                                std::string own_name, uint64_t pairing_number, uint64_t session_id,
                                Clock& clock);

// Start the dial threads; none when no thread can be started. `on_result` (when given) runs on
// the dial's thread once its result can be taken (base/job.h).
std::optional<Job<DialResult>> start_lan_connect(std::string address, std::string password, std::string own_name,
                                                 uint64_t session_id, Clock& clock,
                                                 std::function<void()> on_result = {});
// The direct race over `race_candidates` of the reply and the answer's candidates, worked out
// on the dial's thread.
std::optional<Job<DialResult>> start_direct_connect(std::optional<std::string> data_port_reply,
                                                    std::vector<AnswerCandidate> answer_candidates,
                                                    std::string password, std::string own_name, uint64_t session_id,
                                                    Clock& clock, std::function<void()> on_result = {});
std::optional<Job<DialResult>> start_relay_connect(std::string relay_addr, std::string relay_token,
                                                   std::string password, std::string own_name,
                                                   uint64_t pairing_number, uint64_t session_id, Clock& clock,
                                                   std::function<void()> on_result = {});

}  // namespace jx
