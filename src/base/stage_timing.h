#pragma once
// Time marks along the picture's way from the network to the screen, for the benchmarks'
// per-stage figures. Off unless a benchmark turns them on; while off a mark costs one relaxed
// atomic load and reads 0. Any thread.

#include <cstdint>

namespace jx {

void set_stage_timing(bool on);
bool stage_timing_on();

// Microseconds on the steady clock while stage timing is on; 0 otherwise.
int64_t stage_mark_us();

}  // namespace jx
