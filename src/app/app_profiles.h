#pragma once
// The node-profile jobs, an outside feature: the imports (clipboard, picture file, JSON file,
// screen scan) and the export's save dialog, one of each at a time, run on the controller's
// workers; their outcomes become notices in the report it publishes for the profile panel
// (`ProfileJobsRow`), which the panel takes in when drawn. Applying a profile, its QR code and
// the invitation link stay with the application (the store, the GUI and the clipboard). UI
// thread, under the application lock.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app_workers.h"
#include "app/outside_feature.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/repaint.h"
#include "model/outside_services.h"
#include "proto/node_profile.h"
#include "session/file_transfer_picker.h"
#include "views/ui_action.h"

namespace jx {

// One node-profile import job's outcome: a cancelled dialog, a dialog failure (its text) or
// an import result.
struct ProfileImportOutcome {
  bool cancelled = false;
  std::optional<std::string> dialog_error;
  std::optional<Result<NodeProfile>> result;
};

class ProfileJobsController final : public OutsideFeature {
 public:
  // `dialog_program` names the file dialog's program at each start (a test puts a scripted one
  // there); it outlives the controller.
  explicit ProfileJobsController(const std::string& dialog_program)
      : OutsideFeature("profile-imports"), dialog_program_(dialog_program) {}

  // The picture and screen imports run on the runtime's clock.
  void attach(Runtime& runtime) override;
  // Drops the notices the frame's panel has taken in, then takes in the jobs' outcomes.
  OutsideEffects poll(const OutsideFrame& frame) override;
  void publish(ServiceRows& rows) const override { rows.profile_jobs = report_; }
  // The panel's imports and "导出文件".
  std::optional<OutsideEffects> run(const UiAction& action, const OutsideFrame& frame) override;

  // Starts an import from `source` unless one runs (`program` is the file dialog's program);
  // `clock` must outlive the controller's workers.
  void start_import(action::ProfileImportSource source, const std::string& program,
                    std::shared_ptr<RepaintHandle> repaint, Clock& clock);
  // Asks for a file name and, once chosen, writes `profile`'s JSON there; one dialog at a time.
  void start_export(const NodeProfile& profile, const std::string& program, std::shared_ptr<RepaintHandle> repaint);
  // Takes the import's and the export's outcomes into the report without waiting.
  void take_reports();
  // Forgets a running import and the imported profiles not yet shown, as a reset panel no longer
  // waits for them (the message line keeps what they would have left on it); the job still ends
  // on its own.
  void drop_import();
  bool import_running() const { return import_.has_value(); }
  // The report as the panel shows it; only this controller writes it.
  const ProfileJobsRow& report() const { return report_; }
  // For a test: an import's report channel as a stand-in job hands it over (`scan`: a screen
  // scan).
  void adopt_import_for_testing(Receiver<ProfileImportOutcome> receiver, bool scan) {
    hold_import(std::move(receiver), scan);
  }

 private:
  void hold_import(Receiver<ProfileImportOutcome> receiver, bool scan);
  void notify(ProfileJobNotice notice);
  void notify_message(std::string message);

  const std::string& dialog_program_;
  Clock* clock_ = nullptr;  // the runtime's
  ProfileJobsRow report_;
  uint64_t last_serial_ = 0;
  std::optional<Receiver<ProfileImportOutcome>> import_;
  std::optional<Receiver<PickedFile>> export_;
  std::optional<NodeProfile> export_profile_;
};

}  // namespace jx
