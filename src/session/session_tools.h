#pragma once
// The seams through which a session hands file transfer, remote terminal and port-forward
// messages to the tools that serve them.
//
// The session engine decodes each message, checks the session's rights and then calls one
// handler; the handlers decide everything else. Every default does nothing, so a session
// without tools drops these messages after the rights check.
//
// Refusals that depend only on the rights stay in the engine and never reach a handler: on the
// host a FileOffer without the `files` right is answered with FileAck {id, 0, false} by the
// receive thread; file chunks and acknowledgements, terminal and tunnel messages without their
// right are dropped there. The viewer checks no right before its file handlers: a host sends
// files only in a session it granted the `files` right.

#include <memory>

#include "net/transport.h"
#include "proto/messages.h"

namespace jx {

// The file handlers both sides' tools share. Every call comes from the session's receiving
// thread, in the order the messages arrived, and must not block for long (a handler that needs
// to wait starts its own thread). `sender` is the session's sending handle; a handler may keep a
// copy for replies sent from its own threads.
class SessionFileHandlers {
 public:
  virtual ~SessionFileHandlers() = default;

  // Kind 27: the peer offers a file.
  virtual void on_file_offer(const FileOffer& offer, const TransportSender& sender) {
    (void)offer;
    (void)sender;
  }
  // Kind 28: one piece of a file the peer offered, viewing the received body.
  virtual void on_file_chunk(const FileChunkView& chunk, const TransportSender& sender) {
    (void)chunk;
    (void)sender;
  }
  // Kind 29: the peer acknowledges (or refuses) a file this side offered.
  virtual void on_file_ack(const FileAck& ack) { (void)ack; }
  // The session's receiving side has ended (its stop flag is set): drop partial files and close
  // whatever else the tools own. Called once, from the receiving thread.
  virtual void on_session_end() {}
};

// The host side of one session's tools. Created once per host session; every call comes from
// the capture thread "jx-capture". The file handlers are reached only with the `files` right.
class HostSessionTools : public SessionFileHandlers {
 public:
  // Kind 30: opening, input, resize and closing of the remote terminal. Reached only with the
  // `terminal` right.
  virtual void on_terminal(const TerminalMsg& message, const TransportSender& sender) {
    (void)message;
    (void)sender;
  }
  // Kind 31: opening, data and closing of forwarded connections. Reached only with the
  // `port_forward` right.
  virtual void on_tunnel(const TunnelMsg& message, const TransportSender& sender) {
    (void)message;
    (void)sender;
  }
};

// The viewer side of one session's tools (terminal and tunnel messages go to the connection
// manager instead). Every call comes from the viewer's receive thread "jx-view-recv";
// `on_session_end` follows the end of its loop, the connection already closed.
class ViewerSessionTools : public SessionFileHandlers {};

// The do-nothing tools, for sessions started without any.
inline std::shared_ptr<HostSessionTools> make_null_host_tools() { return std::make_shared<HostSessionTools>(); }
inline std::shared_ptr<ViewerSessionTools> make_null_viewer_tools() {
  return std::make_shared<ViewerSessionTools>();
}

}  // namespace jx
