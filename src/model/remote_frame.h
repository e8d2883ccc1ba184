#pragma once
// The records a viewer session shares with the session page and the connection manager: the
// remote picture with the host's pointer (`RemoteFrame`, one lock), the rights the host
// announced (own lock) and the session statistics (lock-free).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/rect.h"
#include "base/thread.h"
#include "proto/messages.h"

namespace jx {

// The pointer shape as the host last sent it; immutable once stored, shared by readers.
struct RemoteCursorShape {
  uint16_t width = 0;
  uint16_t height = 0;
  uint16_t hotspot_x = 0;
  uint16_t hotspot_y = 0;
  Bytes rgba;  // width * height * 4 bytes, rows top to bottom

  bool operator==(const RemoteCursorShape&) const = default;
};

// The host's pointer as last reported; all zero (and no shape) until the first accepted report.
struct RemoteCursor {
  uint64_t seq = 0;
  uint32_t x = 0;  // hot spot in the host's coordinate space
  uint32_t y = 0;
  uint32_t space_width = 0;
  uint32_t space_height = 0;
  uint8_t buttons = 0;  // bit 0 left, bit 1 middle, bit 2 right
  uint8_t visible = 0;
  std::shared_ptr<const RemoteCursorShape> shape;
  uint64_t changed_at = 0;  // picture_serial when the space or the shape last changed

  bool operator==(const RemoteCursor&) const = default;
};

// The parts of the picture written since the window last took it: a few rectangles, nothing
// (pictures were stored that changed no pixel), or the whole picture. A picture stored without
// any record counts as the whole, so that a writer which keeps none costs a full upload rather
// than a stale texture.
class PictureDamage {
 public:
  // More rectangles than this merge into their bounding box.
  static constexpr size_t kMaxRects = 16;

  // Adds a part of a picture of width × height; a part covering it makes the whole.
  void add(const PictureRect& part, uint32_t width, uint32_t height);
  void add_whole() {
    whole_ = recorded_ = true;
    rects_.clear();
  }
  // A picture was stored whose pixels equal the ones before.
  void add_nothing() { recorded_ = true; }
  // True when the whole picture must be taken (also when nothing was recorded).
  bool whole() const { return whole_ || !recorded_; }
  // True when the pictures stored since the last take changed no pixel.
  bool empty() const { return recorded_ && !whole_ && rects_.empty(); }
  // The parts, when neither whole nor empty.
  const std::vector<PictureRect>& rects() const { return rects_; }
  void clear() {
    whole_ = recorded_ = false;
    rects_.clear();
  }

 private:
  std::vector<PictureRect> rects_;
  bool whole_ = false;
  bool recorded_ = false;
};

// Steady-clock microseconds of the stages of the last completed picture, for the benchmarks'
// per-stage figures (`stage_mark_us`): all 0 while stage timing is off.
struct PictureTimes {
  int64_t received_us = 0;  // its last frame left the connection's inbound queue
  int64_t decoded_us = 0;
  int64_t stored_us = 0;  // laid into the shared picture
};

// The remote picture and pointer. Written by the receive thread, read by the session page and
// the connection manager, always under `SharedRemoteFrame`'s lock.
struct RemoteFrame {
  // RGBA, rows top to bottom, no padding. Always opaque (alpha 255): the decoders and the
  // background fill write nothing else, so the window uploads these bytes as they are.
  // Empty while the picture is held as `planes`.
  Bytes pixels;
  // A whole H.264 picture is kept as the decoder gave it, its I420 planes packed one after
  // another (luma, then both chroma planes of half the size rounded up; see packed_i420): less
  // than half the memory of RGBA. The picture is then their RGBA conversion, made by whoever
  // reads it, and `pixels` is empty. Empty while the picture is held as `pixels`.
  Bytes planes;
  uint32_t width = 0;
  uint32_t height = 0;
  int64_t last_picture_at = 0;  // monotonic milliseconds of the last completed picture
  uint64_t picture_serial = 0;
  uint64_t frames_received = 0;
  uint64_t key_frames = 0;
  PictureDamage damage;  // written since the window's last upload
  PictureTimes times;
  RemoteCursor cursor;
  bool host_draws_cursor = false;

  bool planar() const { return !planes.empty(); }
};

// A `RemoteFrame` behind its lock. The lock is held only to copy, replace or update; never
// while decoding.
class SharedRemoteFrame {
 public:
  // Runs `fn(RemoteFrame&)` with the lock held and returns its result.
  template <typename F>
  auto with(F&& fn) {
    std::lock_guard lock(mu_);
    return fn(frame_);
  }
  // The record without the lock, for the receive thread to read the pixels and the size it
  // alone writes (everyone else reads them under the lock, so these reads race with nothing).
  const RemoteFrame& writer_view() const { return frame_; }
  // A copy of the whole record (pixels included).
  RemoteFrame snapshot() const {
    std::lock_guard lock(mu_);
    return frame_;
  }

 private:
  mutable std::mutex mu_;
  RemoteFrame frame_;
};

// Independent values, each written by one thread: `last_ping_ms` by "jx-ping", the others by
// "jx-view-recv".
struct SessionStats {
  std::atomic<uint64_t> last_ping_ms{0};  // the session clock's milliseconds when the last ping left
  std::atomic<uint64_t> last_pong_ms{0};  // the same when the last pong taken for `rtt_ms` came; 0: none yet
  std::atomic<uint32_t> rtt_ms{0};
  std::atomic<uint32_t> fps_x10{0};  // completed pictures per second, times 10
  std::atomic<uint32_t> kbps{0};     // video payload kilobits per second
};

// The rights the host announced for this session; none until its HostPermissions arrives.
class PermissionSlot {
 public:
  std::optional<HostPermissions> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(const HostPermissions& permissions) {
    std::lock_guard lock(mu_);
    value_ = permissions;
  }

 private:
  mutable std::mutex mu_;
  std::optional<HostPermissions> value_;
};

// What one viewer session shares with its readers; outlives the session threads while a reader
// holds it.
struct ViewerShared {
  SharedRemoteFrame frame;
  PermissionSlot permissions;
  SessionStats stats;
  StopFlag stop = make_stop_flag();
  std::atomic<bool> peer_ended{false};  // the host sent Bye
};

}  // namespace jx
