#pragma once
// What the frame update does for the recent records, file transfer, and usage pages beyond
// drawing them: the rows of the transfer list. The App's
// own steps for these pages are its members (app_pages.cpp).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_workers.h"
#include "base/bytes.h"
#include "base/repaint.h"
#include "model/ui_state.h"
#include "session/file_transfer.h"
#include "session/file_transfer_picker.h"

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

// The file transfer page's "选择文件": the open-file dialog runs as this controller's job, one at
// a time. UI thread, under the application lock.
class SendPickController : public FeatureController {
 public:
  SendPickController() : FeatureController("file-pick") {}

  // Opens the dialog (`program`) unless one is up; false when its thread could not start
  // (`failure` then holds the system's text).
  bool start(const std::string& program, std::shared_ptr<RepaintHandle> repaint, std::string* failure);
  // The dialog's outcome once it came, without waiting; a dialog job that ended without one is
  // forgotten.
  std::optional<PickedFile> take();
  bool running() const { return pick_.has_value(); }

 private:
  std::optional<Receiver<PickedFile>> pick_;
};

}  // namespace jx
