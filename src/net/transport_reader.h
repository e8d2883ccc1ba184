#pragma once
// The receive thread's frame cutter: cuts frames out of a byte stream as FrameCutter does (same
// frames, same close verdicts), but lets the body of a large frame be read straight into the
// buffer that is finally delivered, and keeps the 8 counter bytes of a sealed body apart, so
// that opening needs neither a copy nor a move of the body. Socket-free: the caller reads into
// the spans `read_targets` names and reports the count with `commit`. Not thread-safe; one
// receive thread owns it.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "proto/frame.h"

namespace jx {

// A frame as the reader hands it out. For a sealed kind whose body holds at least a counter and
// a tag, `split` is set, `counter` holds the counter and `frame.body` the ciphertext and the tag;
// otherwise `frame.body` is the body as received.
struct IncomingFrame {
  Frame frame;
  bool split = false;
  uint64_t counter = 0;
};

class FrameReader {
 public:
  enum class Step {
    kFrame,     // a frame was written to `out`
    kNeedMore,  // read more bytes (into read_targets)
    kClose,     // the stream is broken; close the connection silently
  };

  // Bodies at least this long and not yet complete are read straight into their own buffer.
  static constexpr size_t kDirectBodyBytes = 8 * 1024;
  // The staging area for headers and small frames.
  static constexpr size_t kStageBytes = 64 * 1024;
  // While a large body is being read, at most this many bytes of what follows it are read into
  // the staging area by the same read.
  static constexpr size_t kSpillBytes = 8 * 1024;
  // A large body is reserved whole but made usable (and so backed by memory) in steps of this
  // many bytes as its bytes arrive: a header alone cannot make the reader hold 16 MiB.
  static constexpr size_t kBodyGrowBytes = 256 * 1024;

  FrameReader();

  // Fills `out` with the spans the next read should fill, in order; returns how many (1 or 2).
  int read_targets(iovec out[2]);
  // `n` bytes were read into the spans of the last read_targets, filling them in order.
  void commit(size_t n);
  // The next complete frame, or why there is none. `out` is written only for kFrame.
  Step next(IncomingFrame& out);

 private:
  Bytes stage_;
  size_t start_ = 0;  // first unconsumed byte of stage_
  size_t end_ = 0;    // end of the bytes read into stage_
  bool closed_ = false;
  // The large frame being read straight into its body.
  bool pending_ = false;
  IncomingFrame large_;
  size_t large_size_ = 0;  // the body's final size
  size_t filled_ = 0;
};

}  // namespace jx
