// The password handshake on either side, fed an arbitrary sequence of frames by its peer over a
// real connection on 127.0.0.1.
//
// Input: one byte of choices, then frames, each a kind byte, a 16-bit length (big-endian) and
// that many body bytes. Choices: bit 0 the side (0 host, 1 viewer); bit 1 whether the host checks
// the session id; bit 2 whether each `Auth` body that decodes gets the genuine digest of its
// session id (so the host's accepting path is reached with arbitrary names and codecs).
//
// The handshake ends (the peer's stream ends after the frames), never crashes, and what it
// accepts is sane: a codec the session knows, a device name with no control character.

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/thread.h"
#include "fuzz_data_dir.h"
#include "fuzz_pieces.h"
#include "crypto/derive.h"
#include "net/socket.h"
#include "net/transport.h"
#include "proto/frame.h"
#include "proto/messages.h"
#include "session/handshake.h"
#include "support/loopback.h"

namespace {

constexpr std::string_view kPassword = "fuzz-password";
constexpr uint64_t kSessionId = 0x1122334455667788ULL;

using jx::fuzzing::check;
using jx::fuzzing::next_piece;
using jx::fuzzing::Piece;

// Moves on with every reading, so that a wait on it ends even when the peer stays silent.
class SteppingClock final : public jx::Clock {
 public:
  int64_t monotonic_ms() override { return now_ms_.fetch_add(50); }
  int64_t wall_ns() override { return 1'700'000'000'000'000'000 + monotonic_ms() * 1'000'000; }

 private:
  std::atomic<int64_t> now_ms_{0};
};

SteppingClock& stepping_clock() {
  static SteppingClock* shared = new SteppingClock;  // outlives the connections' threads
  return *shared;
}

bool has_control_character(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

// The handshake writes its start-up log lines under the data folder: a private one, gone at exit.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  jx::fuzzing::use_private_data_dir("handshake_frames");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  const uint8_t choices = data[0];
  const uint8_t* rest = data + 1;
  size_t left = size - 1;
  std::vector<jx::Bytes> wire;
  for (std::optional<Piece> piece; wire.size() < 32 && (piece = next_piece(rest, left));) {
    if ((choices & 4) != 0 && piece->kind == static_cast<uint8_t>(jx::MessageKind::kAuth)) {
      if (jx::Result<jx::Auth> auth = jx::parse_auth(piece->body); auth.ok()) {
        auth->digest = jx::derive_auth_digest(kPassword, auth->session_id);
        piece->body = jx::auth_to_bytes(*auth);
      }
    }
    wire.push_back(jx::build_frame(piece->kind, piece->body));
  }

  jx::Result<jx::testing::SocketPair> pair = jx::testing::loopback_socket_pair();
  if (!pair.ok()) return 0;
  jx::Result<jx::Transport> opened = jx::open_transport(std::move(pair->accepted), jx::RouteTag::kLocal, stepping_clock());
  if (!opened.ok()) return 0;
  jx::Transport transport = std::move(opened).value();
  // The peer says all it has to say and ends its stream; what this side sends stays unread in
  // the socket (a handful of small frames).
  for (const jx::Bytes& frame : wire) {
    if (!jx::send_all(pair->dialled.fd(), frame)) break;
  }
  ::shutdown(pair->dialled.fd(), SHUT_WR);

  if ((choices & 1) == 0) {
    jx::Result<jx::HostHandshakeResult> host = jx::host_handshake(transport, (choices & 2) != 0, kSessionId, kPassword,
                                                                  1920, 1080, 1, stepping_clock());
    if (host.ok()) {
      check(host->codec == jx::kCodecH264 || host->codec == jx::kCodecJpegTiles);
      check(!has_control_character(host->auth.device_name));
      check((choices & 2) == 0 || host->auth.session_id == kSessionId);
    } else {
      check(!host.error().text.empty());
    }
  } else {
    jx::Result<jx::ViewerHandshakeResult> viewer =
        jx::client_handshake(transport, kSessionId, kPassword, "fuzz", 1, stepping_clock());
    if (viewer.ok()) {
      check(viewer->codec == jx::kCodecH264 || viewer->codec == jx::kCodecJpegTiles);
    } else {
      check(!viewer.error().text.empty());
      check(!has_control_character(viewer.error().text));
    }
  }
  transport.close();
  // The connection's threads are gone before the next input.
  check(jx::wait_background_threads(10'000));
  return 0;
}
