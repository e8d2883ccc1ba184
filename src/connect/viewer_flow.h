#pragma once
// The viewer's road from a connect request to a running picture: the connect dispatch, the
// connection by address, the answer of the host and the choice of route, the direct race, the
// start of the viewer session, its per-pass upkeep (video request, first picture, time-outs),
// its end with resume or failure, and the stage time-out. Runs inside the connection manager's poll and the
// frame update, under the application lock; never waits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "connect/connection_manager.h"
#include "connect/net_task.h"
#include "model/connection_status.h"

namespace jx {

// Stage texts shown to the user.
inline constexpr std::string_view kStageContacting = "正在联系对方";
inline constexpr std::string_view kStageLanDirect = "正在通过局域网直连";
inline constexpr std::string_view kStageP2p = "P2P 直连中";
inline constexpr std::string_view kStageDesignatedRelay = "指定中继分配";
inline constexpr std::string_view kStageSwitchToRelay = "直连不通，切换到中继";
inline constexpr std::string_view kStageResume = "原会话恢复";

// Route diagnostics stage labels.
inline constexpr std::string_view kRouteRememberedRelay = "上次成功中继配对";
inline constexpr std::string_view kRouteDesignatedRelay = "指定中继分配";
inline constexpr std::string_view kRouteDirectHandshake = "直连握手";
inline constexpr std::string_view kRouteDeviceQuery = "设备查询";
inline constexpr std::string_view kRouteDeviceApproval = "设备授权";
inline constexpr std::string_view kRouteRelayAllocation = "中继分配";
inline constexpr std::string_view kRouteRelayDial = "中继拨号与配对";
inline constexpr std::string_view kRouteRelayAuth = "中继身份认证";
inline constexpr std::string_view kRouteFirstFrame = "接收首帧";
inline constexpr std::string_view kRouteFirstFrameReceived = "已收到首帧";
inline constexpr std::string_view kRouteResume = "原会话恢复";
inline constexpr std::string_view kRouteLanApproval = "局域网授权或首帧";
inline constexpr std::string_view kRouteLockedPolicy = "锁定策略";
inline constexpr std::string_view kRouteLanHandshake = "局域网握手";
inline constexpr std::string_view kRouteProfile = "节点配置";

// Failure and end texts.
inline constexpr std::string_view kAnswerRefused = "对方拒绝了连接";
inline constexpr std::string_view kNotEstablishedLog = "连接未建立：{}";
inline constexpr std::string_view kRelayFailed = "中继连接失败：{}";
inline constexpr std::string_view kLanFailed = "局域网连接失败：{}";
inline constexpr std::string_view kDialThreadDied = "连接线程异常退出";
inline constexpr std::string_view kConnectTimedOut = "连接超时，请确认对方在线";
inline constexpr std::string_view kResumeWindowClosed = "原会话恢复窗口已关闭";
inline constexpr std::string_view kDataChannelLost = "数据通道已断开";
inline constexpr std::string_view kDirectNoPicture = "直连已建立但收不到画面，切换中继";
inline constexpr std::string_view kRelayNoPicture = "中继已连接但收不到画面";
inline constexpr std::string_view kLanNoPicture = "局域网连接未收到画面，请确认被控端是否批准及屏幕共享状态";
inline constexpr std::string_view kLockedNeedsId = "锁定路线需要设备 ID";
inline constexpr std::string_view kBadDirectAddress = "直连地址须填写主机名或 IP 及端口，例如 desktop:21118";
inline constexpr std::string_view kDataChannelUpLog = "数据通道已接通（{} {}×{}，{}）";
inline constexpr std::string_view kPictureReceiveLog = "远程画面接收启动";
inline constexpr std::string_view kConnectAudit = "连接到设备";

// Time limits, in milliseconds.
inline constexpr int64_t kRaceWaitMs = 400;
inline constexpr int64_t kFirstFrameLimitMs = 10'000;
inline constexpr int64_t kAddressFirstFrameLimitMs = 190'000;
inline constexpr int64_t kStageLimitMs = 18'000;
inline constexpr int64_t kResumeWindowMs = 15'000;
inline constexpr int kPictureRepaintMs = 16;

// Whether the viewer's session tools are in use: a terminal bridge, a port forward or a file
// transfer under way.
bool session_tools_in_use(NetTask& net);

// What a viewer session whose data channel ended says: the host's Bye while a connection by
// address still waits for the host's user (no rights announced yet) is the user's decline
// ("对方拒绝了连接"), any other Bye the host's end of the session ("对方已断开"); without a Bye
// the channel was lost ("数据通道已断开").
std::string_view viewer_channel_end_reason(bool host_said_bye, bool awaiting_approval);

// Whether a refusal text from the node or the host speaks of the peer being online or not
// (the route diagnostics then record the device query rather than the approval as the stage).
// Outside text is read here once; the flow branches on the answer.
bool refusal_names_presence(std::string_view reason);

}  // namespace jx
