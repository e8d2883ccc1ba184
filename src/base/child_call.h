#pragma once
// Work that can run far too long inside a library this program cannot interrupt (a QR code
// reader given a crafted picture) runs in a forked copy of this process, which can be ended at
// any moment. The copy runs one function on data it already holds, hands its bytes back through
// a pipe and exits; it never touches the program's windows, sockets or files. It dies with the
// thread that started it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/thread.h"

namespace jx {

enum class ChildCallEnd : uint8_t {
  kDone,       // the function returned; `output` holds what it returned
  kTimedOut,   // the time limit passed first: the copy was killed
  kCancelled,  // `cancel` was raised first: the copy was killed
  kFailed,     // no copy could be made, it died, threw or returned more than allowed
};

struct ChildCallResult {
  ChildCallEnd end = ChildCallEnd::kFailed;
  std::string output;
};

// A copy's time limit counts the processor time it used, which is what a crafted input costs:
// on a busy machine an honest copy waits for a processor and is not given up for that. A copy
// that uses little processor time is still ended once this many times its limit passed.
inline constexpr int64_t kChildCallWallFactor = 4;

// Runs `work` in a forked copy of this process and waits, in slices of 20 ms, until it
// returned, used `time_limit_ms` of processor time (or `time_limit_ms` × kChildCallWallFactor
// passed on `clock`, or `time_limit_ms` did where its processor time cannot be read) or `cancel`
// (may be empty) was raised; a copy that has not finished by then is killed and reaped before
// the call returns. Output longer than `max_output_bytes` counts as a failure. Blocks the
// calling thread; any thread.
ChildCallResult call_in_child(const std::function<std::string()>& work, int64_t time_limit_ms,
                              size_t max_output_bytes, const StopFlag& cancel, Clock& clock);

}  // namespace jx
