#pragma once
// The program's one clipboard, capture exclusion and file-transfer hub, and the counts of the
// signal layer's node dials and directory fetches. The runtime owns them and
// hands them to the connection manager (`NetTask::facilities`) and the application; nothing
// below this module reaches them: sessions, tools and capturers get them passed in. A
// connection manager built on its own (tests, harnesses) has its own set.

#include <functional>
#include <memory>
#include <mutex>

#include "platform/capture_exclusion.h"
#include "platform/clipboard.h"
#include "session/file_transfer.h"
#include "signal/dial.h"
#include "signal/directory.h"

namespace jx {

class ProcessFacilities {
 public:
  // `clock` names the clock the hub's waits read, at each reading.
  explicit ProcessFacilities(std::function<Clock&()> clock)
      : file_transfer_hub_(std::make_unique<FileTransferHub>(std::move(clock))) {}

  // The clipboard every session shares (it keeps serving its text to other programs while the
  // owner lives). A machine without a usable clipboard gets a NullClipboard, and the next call
  // tries again. Any thread.
  std::shared_ptr<Clipboard> clipboard();
  // The windows of this program that host captures blank. Any thread.
  const std::shared_ptr<CaptureExclusion>& capture_exclusion() const { return capture_exclusion_; }
  // The file-transfer hub. The shipped program never destroys its runtime (the exit ends the
  // process), so sending threads still running while it exits keep a live hub. Any thread.
  FileTransferHub& file_transfer_hub() { return *file_transfer_hub_; }
  // The program's running node dials (capped together) and directory fetches (which the exit
  // waits for). Any thread.
  const std::shared_ptr<NodeDialThreads>& node_dial_threads() const { return node_dial_threads_; }
  const std::shared_ptr<DirectoryFetchCount>& directory_fetches() const { return directory_fetches_; }

 private:
  std::mutex mutex_;
  std::shared_ptr<Clipboard> clipboard_;
  const std::shared_ptr<CaptureExclusion> capture_exclusion_ = std::make_shared<CaptureExclusion>();
  const std::unique_ptr<FileTransferHub> file_transfer_hub_;
  const std::shared_ptr<NodeDialThreads> node_dial_threads_ = std::make_shared<NodeDialThreads>();
  const std::shared_ptr<DirectoryFetchCount> directory_fetches_ = std::make_shared<DirectoryFetchCount>();
};

}  // namespace jx
