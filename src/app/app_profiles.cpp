// The node-profile panel's effects: applying a profile, the import jobs (clipboard, picture
// file, JSON file, screen scan), the invitation link on the clipboard, the QR code texture and
// the export through the save dialog. UI thread, under the application lock; the jobs run on
// their own threads and report through channels polled once per frame.

#include <imgui.h>

#include <memory>

#include "app/app.h"
#include "base/thread.h"
#include "platform/clipboard.h"
#include "platform/screen_capturer.h"
#include "services/node_profile_io.h"
#include "store/node_profiles.h"
#include "views/node_profile_panel.h"

namespace jx {
namespace {

constexpr std::string_view kQrTextureName = "node-profile-qr";

ProfileImportOutcome import_result(Result<NodeProfile> result) {
  ProfileImportOutcome outcome;
  outcome.result = std::move(result);
  return outcome;
}

// Opens the dialog and runs `import` on the chosen path.
ProfileImportOutcome import_picked(const std::string& program,
                                   Result<NodeProfile> (*import)(const std::filesystem::path&)) {
  PickedFile picked = pick_open_file(program);
  ProfileImportOutcome outcome;
  if (!picked.ok()) {
    outcome.dialog_error = picked.error().text;
  } else if (!picked->has_value()) {
    outcome.cancelled = true;
  } else {
    outcome.result = import(**picked);
  }
  return outcome;
}

}  // namespace

void App::reset_profile_panel() {
  reset_node_profile_panel(views.profile_panel);
  profile_import_rx.reset();
  profile_qr_texture.reset();
}

void App::apply_profile(const NodeProfile& profile) {
  NodeProfilePanel& panel = views.profile_panel;
  Status saved = save_node_profile(profile);
  if (!saved.ok()) {
    panel.message = saved.error().text;
    return;
  }
  Result<std::vector<NodeProfile>> profiles = load_node_profiles();
  ui.node_profiles = profiles.ok() ? std::move(profiles.value()) : std::vector<NodeProfile>{};
  panel.message = profiles.ok() ? std::string() : profiles.error().text;
  reset_profile_panel();
  steps.profiles_reload = true;
}

void App::start_profile_import(action::ProfileImportSource source) {
  NodeProfilePanel& panel = views.profile_panel;
  if (profile_import_rx) return;  // one import at a time
  auto [sender, receiver] = make_channel<ProfileImportOutcome>(0);
  auto shared_sender = std::make_shared<Sender<ProfileImportOutcome>>(std::move(sender));
  std::function<ProfileImportOutcome()> body;
  const std::string program = file_dialog_program;
  switch (source) {
    case action::ProfileImportSource::kClipboard:
      body = [] {
        std::shared_ptr<Clipboard> clipboard = create_clipboard();
        return import_result(import_profile_clipboard(*clipboard));
      };
      break;
    case action::ProfileImportSource::kPictureFile:
      body = [program] { return import_picked(program, &import_profile_picture); };
      break;
    case action::ProfileImportSource::kJsonFile:
      body = [program] { return import_picked(program, &import_profile_json_file); };
      break;
    case action::ProfileImportSource::kScreen:
      body = [] {
        std::unique_ptr<ScreenCapturer> capturer = create_screen_capturer();
        return import_result(scan_screen_for_profile(*capturer));
      };
      break;
  }
  std::shared_ptr<RepaintHandle> repaint = repaint_handle;
  Status started = profile_workers->start("jx-profile-import", [shared_sender, body, repaint](const StopFlag&) {
    (void)shared_sender->try_send(body());
    if (repaint) repaint->request_repaint_after(0);
  });
  if (!started.ok()) {
    panel.import_running = false;
    panel.scan_running = false;
    panel.message = started.error().text;
    return;
  }
  panel.import_running = true;
  panel.scan_running = source == action::ProfileImportSource::kScreen;
  profile_import_rx = std::move(receiver);
}

void App::copy_profile_link(const NodeProfile& profile) {
  NodeProfilePanel& panel = views.profile_panel;
  Result<std::string> link = profile_share_link(profile);
  if (!link.ok()) {
    panel.message = link.error().text;
    return;
  }
  if (ImGui::GetCurrentContext() != nullptr) ImGui::SetClipboardText(link->c_str());
  panel.message = std::string(kLinkCopied);
}

void App::toggle_profile_qr(GuiContext& gui, const NodeProfile& profile) {
  NodeProfilePanel& panel = views.profile_panel;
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
  profile_qr_texture = Texture(gui, gui.load_texture_nearest(kQrTextureName, picture));
  panel.qr_texture = profile_qr_texture.id();
  panel.qr_side = qr->side;
}

void App::start_profile_export(const NodeProfile& profile) {
  NodeProfilePanel& panel = views.profile_panel;
  if (profile_export_rx) return;
  profile_export = profile;
  profile_export_rx = start_pick_save_file(kProfileExportName, "json", file_dialog_program, repaint_handle);
  panel.export_running = true;
}

void App::poll_profile_jobs() {
  NodeProfilePanel& panel = views.profile_panel;
  if (profile_import_rx) {
    Received<ProfileImportOutcome> got = profile_import_rx->try_recv();
    if (got.status != RecvStatus::kEmpty) {
      profile_import_rx.reset();
      panel.import_running = false;
      panel.scan_running = false;
      if (!got.ok()) {
        panel.message = std::string(kScanInterrupted);
      } else if (got.value->dialog_error) {
        panel.message = *got.value->dialog_error;
      } else if (got.value->result) {
        load_profile_into_form(panel, std::move(*got.value->result));
      }
    }
  }
  if (profile_export_rx) {
    Received<PickedFile> got = profile_export_rx->try_recv();
    if (got.status != RecvStatus::kEmpty) {
      profile_export_rx.reset();
      panel.export_running = false;
      std::optional<NodeProfile> profile = std::exchange(profile_export, std::nullopt);
      if (!got.ok()) return;
      if (!got.value->ok()) {
        panel.message = got.value->error().text;
      } else if (got.value->value() && profile) {
        Status written = export_profile_file(*profile, *got.value->value());
        panel.message = written.ok() ? std::string(kProfileExported) : written.error().text;
      }
    }
  }
}

}  // namespace jx
