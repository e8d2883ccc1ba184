// A whole host session (its receive thread's filtering and the capture loop's handling of the
// viewer's messages, with the file and tunnel tools behind them) fed an arbitrary sequence of
// messages by a viewer over a sealed connection on 127.0.0.1.
//
// Input: one byte of granted rights (bit 0 input, 1 clipboard, 2 files, 3 terminal, 4 port
// forwarding), then messages, each a kind byte, a 16-bit length (big-endian) and that many body
// bytes, sent as the viewer sends them (sealed where the kind is).
//
// Never crashes; when the viewer's connection ends every host thread ends, and every tunnel is
// closed with its thread. The terminal's messages reach a handler that starts nothing (no shell
// runs fuzz input), and every tunnel's target is replaced by a port on 127.0.0.1 where nothing
// listens, after the real target checks ran on the given one.


#include <algorithm>
#include <atomic>
#include <optional>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/thread.h"
#include "fuzz_data_dir.h"
#include "fuzz_pieces.h"
#include "net/send.h"
#include "net/socket.h"
#include "net/transport.h"
#include "platform/clipboard.h"
#include "platform/cursor_source.h"
#include "platform/input_injector.h"
#include "platform/screen_capturer.h"
#include "proto/messages.h"
#include "session/file_transfer.h"
#include "session/host_session.h"
#include "session/session_tools_impl.h"
#include "session/tunnel_host.h"
#include "support/loopback.h"

namespace {

using jx::fuzzing::check;
using jx::fuzzing::next_piece;
using jx::fuzzing::Piece;

uint16_t g_closed_port = 0;

class FuzzTools final : public jx::HostSessionTools {
 public:
  FuzzTools(jx::StopFlag stop, jx::FileTransferHub& hub, std::filesystem::path downloads)
      : inner_(std::move(stop), hub, jx::machine_clock(), std::move(downloads)) {}

  void on_file_offer(const jx::FileOffer& offer, const jx::TransportSender& sender) override {
    inner_.on_file_offer(offer, sender);
  }
  void on_file_chunk(const jx::FileChunkView& chunk, const jx::TransportSender& sender) override {
    inner_.on_file_chunk(chunk, sender);
  }
  void on_file_ack(const jx::FileAck& ack) override { inner_.on_file_ack(ack); }
  void on_terminal(const jx::TerminalMsg&, const jx::TransportSender&) override {}
  void on_tunnel(const jx::TunnelMsg& message, const jx::TransportSender& sender) override {
    if (const auto* open = std::get_if<jx::TunnelMsg::Open>(&message.value)) {
      (void)jx::parse_forward_target(open->target_host, open->target_port);
      const uint16_t port = jx::is_sunshine_reserved_port(open->target_port) ? open->target_port : g_closed_port;
      inner_.on_tunnel(jx::TunnelMsg{jx::TunnelMsg::Open{open->tunnel_id, "127.0.0.1", port}}, sender);
      return;
    }
    inner_.on_tunnel(message, sender);
  }
  void on_session_end() override { inner_.on_session_end(); }

  jx::HostTools& inner() { return inner_; }

 private:
  jx::HostTools inner_;
};

// Waits for `condition` for at most `limit_ms` of the machine's time.
template <typename F>
bool wait_for(F condition, int limit_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  jx::fuzzing::use_private_data_dir("host_dispatch");
  jx::Result<jx::TcpListener> listener = jx::TcpListener::bind(*jx::SocketAddress::from_ip("127.0.0.1", 0));
  if (!listener.ok()) std::abort();
  g_closed_port = listener->local_address().port();
  return 0;  // the listener closes here: nothing listens on the port
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  jx::HostPermissions rights;
  rights.input = (data[0] & 1) != 0;
  rights.clipboard = (data[0] & 2) != 0;
  rights.files = (data[0] & 4) != 0;
  rights.terminal = (data[0] & 8) != 0;
  rights.port_forward = (data[0] & 16) != 0;
  const uint8_t* rest = data + 1;
  size_t left = size - 1;

  jx::Result<jx::testing::LoopbackTransports> links = jx::testing::sealed_loopback_transports();
  if (!links.ok()) return 0;
  static jx::FileTransferHub hub(jx::machine_clock());
  jx::StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  auto tools = std::make_shared<FuzzTools>(stop, hub, jx::fuzzing::fuzz_data_root() / "downloads");
  jx::HostEnvironment environment;
  environment.make_capturer = [] { return std::make_unique<jx::TestPatternCapturer>(160, 120); };
  environment.make_injector = [] { return std::make_unique<jx::NullInjector>(); };
  environment.make_cursor_source = [] { return std::make_unique<jx::NullCursorSource>(); };
  environment.clipboard = std::make_shared<jx::MemoryClipboard>();
  environment.tools = tools;
  environment.running_threads = std::make_shared<std::atomic<int>>(0);
  const auto running = environment.running_threads;
  jx::HostSession session =
      jx::spawn_host_session_threads(std::move(links->host), jx::kCodecJpegTiles, stop, rights, environment);

  const jx::TransportSender viewer = links->viewer.sender();
  for (std::optional<Piece> piece; (piece = next_piece(rest, left));) {
    if (!jx::send_payload(viewer, piece->kind, piece->body).ok()) break;
  }
  // Everything is written before the viewer goes.
  (void)wait_for([&] { return viewer.queued_frames() == 0 || viewer.closed(); }, 10'000);
  links->viewer.close();

  check(wait_for([&] { return running->load() == 0; }, 30'000));
  check(stop->load());
  check(tools->inner().tunnels().open_tunnels() == 0);
  check(tools->inner().tunnels().running_tunnels() == 0);
  // The session's end drops what the connection manager drops: the session with its handles on
  // the connection (whose sending thread ends once the last one goes), its tools and the file link.
  session = jx::HostSession{};
  tools.reset();
  hub.clear_link();
  check(jx::wait_background_threads(30'000));
  return 0;
}
