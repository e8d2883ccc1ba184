// The node-profile panel's effects: the import jobs (clipboard, picture file, JSON file, screen
// scan) and the export through the save dialog as the profile jobs' feature; applying a profile,
// the invitation link on the clipboard and the QR code texture as the application's own steps.
// UI thread, under the application lock; the jobs run on the profile controller's workers and
// report through channels taken in once per frame.

#include <imgui.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "app/app_profiles.h"

#include "app/app.h"
#include "app/runtime.h"
#include "base/thread.h"
#include "platform/clipboard.h"
#include "platform/screen_capturer.h"
#include "services/node_profile_io.h"
#include "store/node_profiles.h"
#include "views/node_profile_panel.h"

namespace jx {
namespace {

// Moves node profiles in and out of the application. Clicks start at most one import and one
// export at a time, each on a worker that sends a single report; the poll takes reports in without
// waiting and turns them into numbered notices, which stay published until the panel has
// acknowledged their numbers. Applying a profile, copying its link and showing its QR code happen
// directly on the UI thread and write to the panel's state.
constexpr std::string_view kQrTextureName = "node-profile-qr";

// For sources without a file dialog: only the result is set, and the dialog's fields keep their
// defaults.
ProfileImportOutcome import_result(Result<NodeProfile> result) {
  ProfileImportOutcome outcome;
  outcome.result = std::move(result);
  return outcome;
}

// Opens the dialog and runs `import` on the chosen path.
ProfileImportOutcome import_picked(const std::string& program,
                                   const std::function<Result<NodeProfile>(const std::filesystem::path&)>& import) {
  // Waits for the user, so this has to run inside a job and not on the UI thread.
  PickedFile picked = pick_open_file(program);
  ProfileImportOutcome outcome;
  if (!picked.ok()) {
    outcome.dialog_error = picked.error().text;
  } else if (!picked->has_value()) {
    // A cancelled dialog carries neither an error nor a result, so `take_reports` ends the import
    // without a notice.
    outcome.cancelled = true;
  } else {
    outcome.result = import(**picked);
  }
  return outcome;
}

}  // namespace

void App::reset_profile_panel() {
  reset_node_profile_panel(views.profile_panel);
  // Without this, an import begun before the reset could still deliver its profile into the fresh
  // panel.
  profile_jobs.drop_import();
  profile_qr_texture.reset();
}

void App::apply_profile(const NodeProfile& profile) {
  NodeProfilePanel& panel = views.profile_panel;
  Status saved = save_node_profile(profile);
  // A failed save returns early, keeping the loaded list and the panel's input as they were.
  if (!saved.ok()) {
    panel.message = saved.error().text;
    return;
  }
  // The list is read back from the store instead of being edited in memory; if that read fails, it
  // becomes empty.
  Result<std::vector<NodeProfile>> profiles = load_node_profiles();
  ui.node_profiles = profiles.ok() ? std::move(profiles.value()) : std::vector<NodeProfile>{};
  panel.message = profiles.ok() ? std::string() : profiles.error().text;
  reset_profile_panel();
  steps.profiles_reload = true;
}

void App::copy_profile_link(const NodeProfile& profile) {
  NodeProfilePanel& panel = views.profile_panel;
  Result<std::string> link = profile_share_link(profile);
  if (!link.ok()) {
    panel.message = link.error().text;
    return;
  }
  // ImGui's clipboard call needs a current context, which may be absent when no window is drawn.
  if (ImGui::GetCurrentContext() != nullptr) ImGui::SetClipboardText(link->c_str());
  panel.message = std::string(kLinkCopied);
}

void App::toggle_profile_qr(GuiContext& gui, const NodeProfile& profile) {
  NodeProfilePanel& panel = views.profile_panel;
  // A valid texture means the code is showing, so this click hides it. The panel holds only the
  // texture's id, which must be cleared together with the texture that owns it.
  if (profile_qr_texture.valid()) {
    profile_qr_texture.reset();
    panel.qr_texture.reset();
    panel.qr_side = 0;
    return;
  }
  Result<QrPicture> qr = profile_qr_picture(profile);
  if (!qr.ok()) {
    panel.message = qr.error().text;
    return;
  }
  CapturedFrame picture{std::move(qr->rgba), qr->side, qr->side};
  // Nearest sampling keeps the edges of the code's modules sharp when the picture is scaled.
  profile_qr_texture = Texture(gui, gui.load_texture_nearest(kQrTextureName, picture));
  panel.qr_texture = profile_qr_texture.id();
  panel.qr_side = qr->side;
}

void ProfileJobsController::attach(Runtime& runtime) { clock_ = runtime.clock; }

std::optional<OutsideEffects> ProfileJobsController::run(const UiAction& action, const OutsideFrame& frame) {
  if (const auto* import = std::get_if<action::ImportProfile>(&action)) {
    // Before `attach` there is no clock and nothing starts, yet the action still counts as
    // handled.
    if (clock_ != nullptr) start_import(import->source, dialog_program_, frame.repaint, *clock_);
    return OutsideEffects{};
  }
  if (const auto* exported = std::get_if<action::ExportProfile>(&action)) {
    start_export(exported->profile, dialog_program_, frame.repaint);
    return OutsideEffects{};
  }
  return std::nullopt;
}

OutsideEffects ProfileJobsController::poll(const OutsideFrame& frame) {
  if (frame.views != nullptr) {
    const uint64_t taken = frame.views->profile_panel.notices_taken;
    // Drops what the panel has already taken: with serials 4, 5 and 6 and `notices_taken` at 5,
    // only 6 remains.
    std::erase_if(report_.notices, [taken](const ProfileJobNotice& notice) { return notice.serial <= taken; });
  }
  take_reports();
  return {};
}

void ProfileJobsController::notify(ProfileJobNotice notice) {
  // Serials only grow, which lets the panel acknowledge everything up to a number with a single
  // value.
  notice.serial = ++last_serial_;
  report_.notices.push_back(std::move(notice));
}

void ProfileJobsController::notify_message(std::string message) {
  ProfileJobNotice notice;
  notice.message = std::move(message);
  notify(std::move(notice));
}

void ProfileJobsController::start_import(action::ProfileImportSource source, const std::string& program,
                                         std::shared_ptr<RepaintHandle> repaint, Clock& clock) {
  if (import_) return;  // one import at a time
  std::function<ProfileImportOutcome()> body;
  switch (source) {
    case action::ProfileImportSource::kClipboard:
      // The clipboard object is created within the job, on the thread that uses it.
      body = [] {
        std::shared_ptr<Clipboard> clipboard = create_clipboard();
        return import_result(import_profile_clipboard(*clipboard));
      };
      break;
    case action::ProfileImportSource::kPictureFile:
      // The program name is copied, but the clock is captured by pointer and must outlive the job.
      body = [program, clock = &clock] {
        return import_picked(program, [clock](const std::filesystem::path& path) { return import_profile_picture(path, *clock); });
      };
      break;
    case action::ProfileImportSource::kJsonFile:
      body = [program] { return import_picked(program, &import_profile_json_file); };
      break;
    case action::ProfileImportSource::kScreen:
      body = [clock = &clock] {
        std::unique_ptr<ScreenCapturer> capturer = create_screen_capturer();
        return import_result(scan_screen_for_profile(*capturer, *clock));
      };
      break;
  }
  Result<Receiver<ProfileImportOutcome>> started = start_job<ProfileImportOutcome>(
      "jx-profile-import", std::move(repaint),
      [body](const StopFlag&, JobReports<ProfileImportOutcome>& reports) { reports.send(body()); });
  // `import_` is still empty here, so the next click can try again.
  if (!started.ok()) {
    notify_message(started.error().text);
    return;
  }
  hold_import(std::move(started).value(), source == action::ProfileImportSource::kScreen);
}

// The receiver and the two published flags change together; a scan sets both flags, any other
// import only the first.
void ProfileJobsController::hold_import(Receiver<ProfileImportOutcome> receiver, bool scan) {
  import_ = std::move(receiver);
  report_.import_running = true;
  report_.scan_running = scan;
}

void ProfileJobsController::drop_import() {
  import_.reset();
  report_.import_running = false;
  report_.scan_running = false;
  // Notices not yet taken must not act on the panel after the drop: an imported profile becomes a
  // message with empty text, while a failed import keeps its text as a plain message.
  for (ProfileJobNotice& notice : report_.notices) {
    if (notice.kind == ProfileJobNotice::Kind::kImported) notice.message.clear();
    notice.kind = ProfileJobNotice::Kind::kMessage;
  }
}

void ProfileJobsController::start_export(const NodeProfile& profile, const std::string& program,
                                         std::shared_ptr<RepaintHandle> repaint) {
  if (export_) return;
  Result<Receiver<PickedFile>> started = start_job<PickedFile>(
      "jx-file-pick", std::move(repaint), [program](const StopFlag&, JobReports<PickedFile>& reports) {
        reports.send(pick_save_file(kProfileExportName, "json", program));
      });
  if (!started.ok()) {
    notify_message(started.error().text);
    return;
  }
  // The profile is copied at the click, so edits made while the save dialog is open do not reach
  // the exported file. The job only picks the path; `take_reports` writes the file.
  export_profile_ = profile;
  export_ = std::move(started).value();
  report_.export_running = true;
}

void ProfileJobsController::take_reports() {
  if (import_) {
    Received<ProfileImportOutcome> got = import_->try_recv();
    // Anything but empty ends the import, whether a report came or the job finished without one.
    // The receiver is released first, so a new import can start whatever the outcome was.
    if (got.status != RecvStatus::kEmpty) {
      import_.reset();
      report_.import_running = false;
      report_.scan_running = false;
      if (!got.ok()) {
        notify_message(std::string(kScanInterrupted));
      } else if (got.value->dialog_error) {
        notify_message(*got.value->dialog_error);
      } else if (got.value->result) {
        Result<NodeProfile>& result = *got.value->result;
        ProfileJobNotice notice;
        if (result.ok()) {
          notice.kind = ProfileJobNotice::Kind::kImported;
          notice.profile = std::move(result.value());
        } else {
          notice.kind = ProfileJobNotice::Kind::kImportFailed;
          notice.message = result.error().text;
        }
        notify(std::move(notice));
      }
    }
  }
  if (export_) {
    Received<PickedFile> got = export_->try_recv();
    if (got.status != RecvStatus::kEmpty) {
      export_.reset();
      report_.export_running = false;
      // Takes the copy out in every case, so no profile is left behind after a cancelled or failed
      // dialog.
      std::optional<NodeProfile> profile = std::exchange(export_profile_, std::nullopt);
      if (!got.ok()) return;
      if (!got.value->ok()) {
        // An empty path means the dialog was cancelled: nothing is written and no notice appears.
        notify_message(got.value->error().text);
      } else if (got.value->value() && profile) {
        Status written = export_profile_file(*profile, *got.value->value());
        notify_message(written.ok() ? std::string(kProfileExported) : written.error().text);
      }
    }
  }
}

}  // namespace jx
