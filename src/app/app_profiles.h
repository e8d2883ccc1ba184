#pragma once
// The node-profile controller: the import jobs (clipboard, picture file, JSON file, screen scan)
// and the export's save dialog, one of each at a time, with their outcomes taken into the panel.
// UI thread, under the application lock; the jobs run on the controller's workers.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app_workers.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/repaint.h"
#include "proto/node_profile.h"
#include "session/file_transfer_picker.h"
#include "views/node_profile_panel.h"
#include "views/ui_action.h"

namespace jx {

// One node-profile import job's outcome: a cancelled dialog, a dialog failure (its text) or
// an import result.
struct ProfileImportOutcome {
  bool cancelled = false;
  std::optional<std::string> dialog_error;
  std::optional<Result<NodeProfile>> result;
};

class ProfileJobsController : public FeatureController {
 public:
  ProfileJobsController() : FeatureController("profile-imports") {}

  // Starts an import from `source` unless one runs (`program` is the file dialog's program).
  void start_import(NodeProfilePanel& panel, action::ProfileImportSource source, const std::string& program,
                    std::shared_ptr<RepaintHandle> repaint, Clock& clock);
  // Asks for a file name and, once chosen, writes `profile`'s JSON there; one dialog at a time.
  void start_export(NodeProfilePanel& panel, const NodeProfile& profile, const std::string& program,
                    std::shared_ptr<RepaintHandle> repaint);
  // Takes the import's and the export's outcomes into `panel` without waiting.
  void take_reports(NodeProfilePanel& panel);
  // Forgets a running import (the panel was reset); its job still ends on its own.
  void drop_import() { import_.reset(); }
  bool import_running() const { return import_.has_value(); }
  // For a test: an import's report channel as a stand-in job hands it over.
  void adopt_import_for_testing(Receiver<ProfileImportOutcome> receiver) { import_ = std::move(receiver); }

 private:
  std::optional<Receiver<ProfileImportOutcome>> import_;
  std::optional<Receiver<PickedFile>> export_;
  std::optional<NodeProfile> export_profile_;
};

}  // namespace jx
