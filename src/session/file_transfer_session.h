#pragma once
// File transfer as one session's tools see it: the session's incoming files and the process's
// sending state, behind the handler seams of session/session_tools.h.

#include <filesystem>
#include <memory>

#include "base/thread_checker.h"
#include "net/transport.h"
#include "proto/messages.h"
#include "session/file_transfer.h"
#include "session/file_transfer_receive.h"
#include "session/session_tools.h"

namespace jx {

// The file handlers of one session, either side. Created when the session starts; called from
// one thread of the session only (the viewer's receiving thread, the host's capture loop). The
// session's unfinished incoming files are dropped by `on_session_end` or, at the latest, when
// the object goes.
class SessionFileTransfer {
 public:
  explicit SessionFileTransfer(FileTransferHub& hub, std::filesystem::path downloads = downloads_dir())
      : hub_(hub), incoming_(hub.records(), std::move(downloads)) {}

  void on_file_offer(const FileOffer& offer, const TransportSender& sender) {
    JX_CHECK_THREAD(receiving_thread_);
    incoming_.on_file_offer(offer, sender);
  }
  void on_file_chunk(const FileChunkView& chunk, const TransportSender& sender) {
    JX_CHECK_THREAD(receiving_thread_);
    incoming_.on_file_chunk(chunk, sender);
  }
  void on_file_ack(const FileAck& ack) {
    JX_CHECK_THREAD(receiving_thread_);
    hub_.on_file_ack(ack);
  }
  void on_session_end() { incoming_.drop_incoming_files(); }

  IncomingFiles& incoming() { return incoming_; }

 private:
  ThreadChecker receiving_thread_;  // binds to the first thread that hands it a message
  FileTransferHub& hub_;
  IncomingFiles incoming_;
};

// Session tools that serve only file transfer, on either side (`Tools` is HostSessionTools or
// ViewerSessionTools; the host's terminal and tunnel messages keep the do-nothing defaults).
// Called from the session's receiving thread.
template <typename Tools>
class FileTransferTools : public Tools {
 public:
  explicit FileTransferTools(FileTransferHub& hub, std::filesystem::path downloads = downloads_dir())
      : files_(hub, std::move(downloads)) {}

  void on_file_offer(const FileOffer& offer, const TransportSender& sender) override {
    files_.on_file_offer(offer, sender);
  }
  void on_file_chunk(const FileChunkView& chunk, const TransportSender& sender) override {
    files_.on_file_chunk(chunk, sender);
  }
  void on_file_ack(const FileAck& ack) override { files_.on_file_ack(ack); }
  void on_session_end() override { files_.on_session_end(); }

  SessionFileTransfer& files() { return files_; }

 private:
  SessionFileTransfer files_;
};

// Called from "jx-capture".
using FileTransferHostTools = FileTransferTools<HostSessionTools>;
// Called from "jx-view-recv".
using FileTransferViewerTools = FileTransferTools<ViewerSessionTools>;

}  // namespace jx
