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
// right are dropped there.

#include <memory>

#include "net/transport.h"
#include "proto/messages.h"

namespace jx {

// The host side of one session's tools. Created once per host session; every call comes from
// the capture thread "jx-capture", in the order the messages arrived, and must not block for
// long (a handler that needs to wait starts its own thread). `sender` is the session's sending
// handle; a handler may keep a copy for replies sent from its own threads.
class HostSessionTools {
 public:
  virtual ~HostSessionTools() = default;

  // Kind 27: the viewer offers a file. Reached only with the `files` right.
  virtual void on_file_offer(const FileOffer& offer, const TransportSender& sender) {
    (void)offer;
    (void)sender;
  }
  // Kind 28: one piece of an offered file. Reached only with the `files` right.
  virtual void on_file_chunk(const FileChunk& chunk, const TransportSender& sender) {
    (void)chunk;
    (void)sender;
  }
  // Kind 29: the viewer acknowledges a file the host sent. Reached only with the `files` right.
  virtual void on_file_ack(const FileAck& ack) { (void)ack; }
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
  // The capture loop is ending (the session's stop flag is set): drop partial files, close the
  // terminal and every tunnel. Called once, from "jx-capture".
  virtual void on_session_end() {}
};

// The viewer side of one session's tools. Every call comes from the viewer's receive thread
// "jx-view-recv" and must not block for long.
class ViewerSessionTools {
 public:
  virtual ~ViewerSessionTools() = default;

  // Kind 29: the host acknowledges (or refuses) a file this viewer offered.
  virtual void on_file_ack(const FileAck& ack) { (void)ack; }
};

// The do-nothing tools, for sessions started without any.
inline std::shared_ptr<HostSessionTools> make_null_host_tools() { return std::make_shared<HostSessionTools>(); }
inline std::shared_ptr<ViewerSessionTools> make_null_viewer_tools() {
  return std::make_shared<ViewerSessionTools>();
}

}  // namespace jx
