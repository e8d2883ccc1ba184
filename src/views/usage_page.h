#pragma once
// The usage and donation page ("用量与捐赠"): the relay traffic the server recorded for this
// device (`UiState::services`, as the relay usage controller published it) and the donation picture (`ViewState::donation`, decoded by the
// frame update). Main thread only.

#include <string>
#include <string_view>

#include "model/ui_state.h"
#include "views/view_state.h"

namespace jx {

inline constexpr std::string_view kRelayUsageWaiting = "连接服务器后同步中继用量";
inline constexpr std::string_view kDonationLoadFailed = "捐赠二维码加载失败";

// "已记录的中继流量：{:.2} GB" with `trial_used` in decimal gigabytes once a report arrived,
// else the waiting text.
std::string relay_usage_line(const RelayUsageReport& report);
// The side of the square the donation picture must fit in: the available width below 300,
// else 300.
float donation_picture_limit(float available_width);

void usage_page(const UiState& ui, ViewState& vs);

}  // namespace jx
