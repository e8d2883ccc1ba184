// The App's steps for the recent records, file transfer and usage pages: the transfer
// rows, the status-card state and the donation texture before the drawing, the recent list's
// clear; the "选择文件" dialog as an outside feature. UI thread, under the application lock.

#include "app/app_pages.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app/app.h"
#include "base/log.h"
#include "media/picture_file.h"
#include "store/recent.h"
#include "views/chrome.h"

namespace jx {
namespace {

std::string megabytes(uint64_t bytes) {
  char text[48];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1'000'000.0);
  return text;
}

}  // namespace

std::vector<TransferRow> transfer_rows(const std::vector<TransferRecord>& records) {
  std::vector<TransferRow> rows;
  rows.reserve(records.size());
  for (const TransferRecord& r : records) {
    TransferRow row;
    row.name = r.name;
    row.progress_text = megabytes(r.bytes_done) + " / " + megabytes(r.size) + " MB" +
                        (r.direction == TransferDirection::kSend ? " · 发送" : " · 接收");
    if (r.size == 0) {
      row.fraction = r.finished && !r.failed ? 1.0f : 0.0f;
    } else {
      row.fraction = static_cast<float>(static_cast<double>(r.bytes_done) / static_cast<double>(r.size));
    }
    row.finished = r.finished;
    row.failed = r.failed;
    rows.push_back(std::move(row));
  }
  return rows;
}

void App::refresh_transfer_rows() {
  ui.transfer_rows = transfer_rows(runtime.facilities->file_transfer_hub().records().snapshot());
}

void App::prepare_pages(GuiContext& gui) {
  // The main pages stand in front of a session only while it runs.
  ui.connection = connection.status();
  if (!ui.connection.session_info) views.main_pages_in_session = false;
  views.resume_deadline_ms = connection.resume_deadline_ms();
  track_accepted_wait(ui, views);
  // The donation picture is made once, the first time the usage page shows; a failed decode
  // is tried again on the next frame.
  if (ui.page == MainPage::kUsage && !donation_texture.valid()) {
    Result<CapturedFrame> picture = decode_png_rgba(donation_png_bytes);
    if (picture.ok()) {
      CapturedFrame texture = texture_picture(picture->rgba, picture->width, picture->height, gui.max_texture_side());
      donation_texture = Texture(gui, gui.load_texture(kDonationTextureName, texture));
      views.donation = DonationPicture{reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(donation_texture.id())),
                                       static_cast<float>(picture->width), static_cast<float>(picture->height), false};
    } else {
      views.donation = DonationPicture{};
      views.donation.failed = true;
    }
  }
}

void App::clear_recent() {
  // A missing or undeletable file does not keep the list.
  std::error_code ignored;
  std::filesystem::remove(recent_file_path(), ignored);
  ui.recent_connections.clear();
  connection.set_recent_connections({});
  views.clear_recent_armed = false;
  show_toast(ui, kRecentClearedToast);
  append_audit_log(kRecentClearedAudit, "");
}

bool SendPickController::start(const std::string& program, std::shared_ptr<RepaintHandle> repaint,
                               std::string* failure) {
  if (pick_) return true;  // one dialog at a time
  Result<Receiver<PickedFile>> started = start_job<PickedFile>(
      "jx-file-pick", std::move(repaint),
      [program](const StopFlag&, JobReports<PickedFile>& reports) { reports.send(pick_open_file(program)); }, 1);
  if (!started.ok()) {
    *failure = started.error().text;
    return false;
  }
  pick_ = std::move(started).value();
  return true;
}

std::optional<PickedFile> SendPickController::take() {
  if (!pick_) return std::nullopt;
  Received<PickedFile> got = pick_->try_recv();
  if (got.status == RecvStatus::kEmpty) return std::nullopt;
  pick_.reset();
  if (!got.ok()) return std::nullopt;  // the dialog job ended without a result
  return std::move(*got.value);
}

void SendPickController::attach(Runtime& runtime) { facilities_ = runtime.facilities; }

std::optional<OutsideEffects> SendPickController::run(const UiAction& action, const OutsideFrame& frame) {
  if (!std::holds_alternative<action::PickSendFile>(action)) return std::nullopt;
  OutsideEffects effects;
  if (running() || !facilities_) return effects;  // one dialog at a time
  if (!facilities_->file_transfer_hub().has_link()) {
    effects.toasts.emplace_back(kPickNeedsSessionToast);
    return effects;
  }
  std::string failure;
  if (!start(dialog_program_, frame.repaint, &failure)) effects.toasts.push_back(std::move(failure));
  return effects;
}

OutsideEffects SendPickController::poll(const OutsideFrame& frame) {
  (void)frame;
  OutsideEffects effects;
  std::optional<PickedFile> taken = take();
  if (!taken || !facilities_) return effects;
  const PickedFile& picked = *taken;
  if (!picked.ok()) {
    effects.toasts.push_back(picked.error().text);
  } else if (const std::optional<std::filesystem::path>& path = picked.value()) {
    // Cancelled: nothing. Chosen: sent to the session's peer, which may have gone meanwhile.
    SendFileOutcome outcome = facilities_->file_transfer_hub().send_file(*path);
    if (!outcome.toast.empty()) effects.toasts.push_back(std::move(outcome.toast));
  }
  return effects;
}

}  // namespace jx
