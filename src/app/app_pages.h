#pragma once
// What the frame update does for the recent records, file transfer, and usage pages beyond
// drawing them: the rows of the transfer list. The App's
// own steps for these pages are its members (app_pages.cpp).

#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "model/ui_state.h"
#include "session/file_transfer.h"

namespace jx {

inline constexpr std::string_view kRecentClearedToast = "最近连接已清空";
inline constexpr std::string_view kRecentClearedAudit = "清空最近连接";
inline constexpr std::string_view kPickNeedsSessionToast = "请先连接设备，再选择文件";
inline constexpr std::string_view kDonationTextureName = "donation-qr";

// One page row per transfer record, in list order: its name; "{done} / {size} MB · 发送" (or
// " · 接收") with one decimal of decimal megabytes; done / size, or for an empty file 1.0 once
// finished without failure and 0.0 otherwise; the finished and failed flags.
std::vector<TransferRow> transfer_rows(const std::vector<TransferRecord>& records);

// The built-in donation picture (a PNG).
ByteView donation_png();

}  // namespace jx
