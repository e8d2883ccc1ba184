/*
 * Builds each side's session tools as shared objects and ends the host's set in order: file
 * transfer, then the terminal, then the tunnels.
 */
#include "session/session_tools_impl.h"

namespace jx {

void HostTools::on_session_end() {
  files_.on_session_end();
  terminal_.close();
  tunnels_.close_all();
}

std::shared_ptr<HostTools> make_host_session_tools(StopFlag session_stop, FileTransferHub& hub, Clock& clock,
                                                   std::filesystem::path downloads) {
  // The stop flag goes to the terminal, the clock to the tunnels, the hub and path to file
  // transfer.
  return std::make_shared<HostTools>(std::move(session_stop), hub, clock, std::move(downloads));
}

std::shared_ptr<FileTransferViewerTools> make_viewer_session_tools(FileTransferHub& hub,
                                                                   std::filesystem::path downloads) {
  return std::make_shared<FileTransferViewerTools>(hub, std::move(downloads));
}

}  // namespace jx
