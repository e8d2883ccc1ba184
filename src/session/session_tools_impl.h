#pragma once
// The session tools a real session uses: file transfer, the remote terminal and port-forward
// tunnels behind the handler seams of session/session_tools.h.

#include <filesystem>
#include <memory>

#include "base/thread.h"
#include "session/file_transfer_session.h"
#include "session/remote_terminal.h"
#include "session/session_tools.h"
#include "session/tunnel_host.h"

namespace jx {

// The host's tools of one session. Called from "jx-capture"; `on_session_end` drops partial
// files, closes the shell and every tunnel, and waits for their threads.
class HostTools final : public HostSessionTools {
 public:
  HostTools(StopFlag session_stop, FileTransferHub& hub, Clock& clock, std::filesystem::path downloads)
      : files_(hub, std::move(downloads)), terminal_(std::move(session_stop)), tunnels_(clock) {}

  void on_file_offer(const FileOffer& offer, const TransportSender& sender) override {
    files_.on_file_offer(offer, sender);
  }
  void on_file_chunk(const FileChunkView& chunk, const TransportSender& sender) override {
    files_.on_file_chunk(chunk, sender);
  }
  void on_file_ack(const FileAck& ack) override { files_.on_file_ack(ack); }
  void on_terminal(const TerminalMsg& message, const TransportSender& sender) override {
    terminal_.handle_terminal(message, sender);
  }
  void on_tunnel(const TunnelMsg& message, const TransportSender& sender) override {
    tunnels_.handle_tunnel(message, sender);
  }
  void on_session_end() override;

  SessionFileTransfer& files() { return files_; }
  HostTerminal& terminal() { return terminal_; }
  HostTunnels& tunnels() { return tunnels_; }

 private:
  SessionFileTransfer files_;
  HostTerminal terminal_;
  HostTunnels tunnels_;
};

// `session_stop` is the host session's stop flag (the terminal reader also ends on it); `clock`
// times the tunnels' target connections.
std::shared_ptr<HostTools> make_host_session_tools(StopFlag session_stop, FileTransferHub& hub, Clock& clock,
                                                   std::filesystem::path downloads = downloads_dir());

// The viewer's tools of one session (terminal and tunnel messages reach the connection manager
// through the session's tool channel instead).
std::shared_ptr<FileTransferViewerTools> make_viewer_session_tools(FileTransferHub& hub,
                                                                   std::filesystem::path downloads = downloads_dir());

}  // namespace jx
