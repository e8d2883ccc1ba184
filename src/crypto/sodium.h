#pragma once
// One-time start-up of libsodium for every caller in the process.

namespace jx {

// Initialises libsodium once; safe to call from any thread, any number of times. A library
// that cannot start is unrecoverable: the program stops with a message beginning "Error: ".
void ensure_sodium();

}  // namespace jx
