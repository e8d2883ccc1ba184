#pragma once
// What the frame update does for the recent records, file transfer, and usage pages beyond
// drawing them: the rows of the transfer list and the controller of "选择文件". The App's
// own steps for these pages are its members (app_pages.cpp).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_workers.h"
#include "app/outside_feature.h"
#include "base/bytes.h"
#include "base/repaint.h"
#include "model/ui_state.h"
#include "session/file_transfer.h"
#include "session/file_transfer_picker.h"

namespace jx {

class ProcessFacilities;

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

// The file transfer page's "选择文件", an outside feature: the open-file dialog runs as this
// controller's job, one at a time, and the file chosen in it is sent to the session's peer. It
// publishes whether the dialog is up. UI thread, under the application lock.
class SendPickController final : public OutsideFeature {
 public:
  // `dialog_program` names the dialog's program at each start (a test puts a scripted one
  // there); it outlives the controller.
  explicit SendPickController(const std::string& dialog_program)
      : OutsideFeature("file-pick"), dialog_program_(dialog_program) {}

  // Sends go through the runtime's file-transfer hub.
  void attach(Runtime& runtime) override;
  // The dialog's outcome: the chosen file sent, its toast or the dialog's failure shown.
  OutsideEffects poll(const OutsideFrame& frame) override;
  void publish(ServiceRows& rows) const override { rows.file_send.picking = running(); }
  // "选择文件": the dialog opens while a session runs, else the toast kPickNeedsSessionToast.
  std::optional<OutsideEffects> run(const UiAction& action, const OutsideFrame& frame) override;

  // Opens the dialog (`program`) unless one is up; false when its thread could not start
  // (`failure` then holds the system's text).
  bool start(const std::string& program, std::shared_ptr<RepaintHandle> repaint, std::string* failure);
  // The dialog's outcome once it came, without waiting; a dialog job that ended without one is
  // forgotten.
  std::optional<PickedFile> take();
  bool running() const { return pick_.has_value(); }

 private:
  const std::string& dialog_program_;
  std::shared_ptr<ProcessFacilities> facilities_;  // the runtime's, holding the hub
  std::optional<Receiver<PickedFile>> pick_;
};

}  // namespace jx
