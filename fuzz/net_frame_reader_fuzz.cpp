// The receive thread's frame reader against the frame cutter. The stream is handed to the reader
// the way the receive thread does it (read_targets, then a read of some size into those spans,
// then commit), in reads whose sizes come from the first four input bytes; the cutter gets the
// same stream in one piece. Both must give the same frames in the same order (a split sealed
// body is its 8 counter bytes and the rest), and the reader may close only where the cutter
// closes or holds a frame header it will close on once that frame is complete.

#include <sys/uio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/transport_reader.h"
#include "proto/frame.h"

namespace {

// Read sizes: single bytes, small pieces, a header's worth, and reads that fill whatever the
// reader offers (a large body, the staging area).
constexpr size_t kReadSizes[8] = {1, 3, 5, 64, 1000, 8192, 70'000, SIZE_MAX};

// A frame as the cutter hands it out, rebuilt from the reader's form.
jx::Frame whole_frame(const jx::IncomingFrame& in) {
  jx::Frame frame = in.frame;
  if (in.split) {
    uint8_t counter[8];
    jx::put_u64_be(counter, in.counter);
    frame.body.insert(frame.body.begin(), counter, counter + 8);
  }
  return frame;
}

// True when `rest` starts with a header the cutter closes on once its frame has arrived.
bool closing_header(jx::ByteView rest) {
  if (rest.size() < jx::kFrameHeaderSize) return false;
  return !jx::is_valid_kind(rest[4]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t* pattern = data;
  const jx::ByteView stream(data + 4, size - 4);

  std::vector<jx::Frame> cut;
  jx::FrameCutter cutter;
  cutter.feed(stream);
  jx::Frame frame;
  jx::FrameCutter::Step cut_step;
  while ((cut_step = cutter.next(frame)) == jx::FrameCutter::Step::kFrame) cut.push_back(frame);
  const bool cutter_closed = cut_step == jx::FrameCutter::Step::kClose;

  std::vector<jx::Frame> read;
  jx::FrameReader reader;
  bool reader_closed = false;
  size_t offset = 0;
  size_t reads = 0;
  while (!reader_closed) {
    jx::IncomingFrame incoming;
    jx::FrameReader::Step step;
    while ((step = reader.next(incoming)) == jx::FrameReader::Step::kFrame) read.push_back(whole_frame(incoming));
    if (step == jx::FrameReader::Step::kClose) {
      reader_closed = true;
      break;
    }
    if (offset == stream.size()) break;

    iovec spans[2];
    const int count = reader.read_targets(spans);
    if (count < 1 || count > 2) std::abort();
    size_t room = 0;
    for (int i = 0; i < count; ++i) room += spans[i].iov_len;
    // A reader that offers no room would stall the connection for ever.
    if (room == 0) std::abort();

    const uint8_t choice = pattern[reads % 4] >> (reads / 4 % 2 * 4);
    size_t n = std::min({kReadSizes[choice % 8], room, stream.size() - offset});
    ++reads;
    const size_t total = n;
    for (int i = 0; i < count && n > 0; ++i) {
      const size_t part = std::min(n, spans[i].iov_len);
      std::copy_n(stream.data() + offset, part, static_cast<uint8_t*>(spans[i].iov_base));
      offset += part;
      n -= part;
    }
    reader.commit(total);
  }

  if (read.size() > cut.size()) std::abort();
  if (!std::equal(read.begin(), read.end(), cut.begin())) std::abort();
  if (cutter_closed && !reader_closed) std::abort();
  if (!reader_closed) {
    // Everything the cutter gave must have come out of the reader too.
    if (read.size() != cut.size()) std::abort();
  } else if (!cutter_closed) {
    // The reader closed early: the cutter must be holding the frame it will close on.
    size_t consumed = 0;
    for (const jx::Frame& f : cut) consumed += jx::kFrameHeaderSize + f.body.size();
    if (read.size() != cut.size() || !closing_header(stream.subspan(consumed))) std::abort();
  } else if (read.size() != cut.size()) {
    std::abort();
  }
  return 0;
}
