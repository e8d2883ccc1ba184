#pragma once
// One-time start-up of libsodium for every caller in the process, and the memory helpers
// that secrets need. The crypto module is the only one that talks to libsodium.

#include <cstddef>

#include "base/bytes.h"

namespace jx {

// Initialises libsodium once; safe to call from any thread, any number of times. A library
// that cannot start is unrecoverable: the program stops with a message beginning "Error: ".
void ensure_sodium();

// True when both views hold the same bytes. For equal sizes the time taken does not depend on
// the contents, so a secret compared this way leaks nothing through timing; different sizes
// give false at once.
bool constant_time_equal(ByteView a, ByteView b);

// Overwrites `size` bytes at `data` with zeros in a way the compiler cannot drop.
void wipe_memory(void* data, size_t size);

}  // namespace jx
