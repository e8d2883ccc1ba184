#pragma once
// Where a process's resident memory goes, read from /proc/PID/smaps: sampled through a session
// by a thread of its own, the reading with the most resident memory is kept per process.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace jx::bench {

// The kinds of mapping a reading is split into.
enum class MemoryKind {
  kHeap,          // [heap]: the allocator's main arena
  kAnonymous,     // other anonymous mappings: the allocator's large blocks, Mesa's, thread stacks
  kLlvm,          // libLLVM (Mesa's software GL compiles its shaders with it)
  kGlDriver,      // the Mesa driver (…_dri.so)
  kSharedMemory,  // SysV shared memory (X images) and other shared-memory files
  kOtherFiles,    // every other file: the program and its other libraries
  kCount,
};
inline constexpr size_t kMemoryKinds = static_cast<size_t>(MemoryKind::kCount);
const char* memory_kind_name(MemoryKind kind);

// One reading of a process's resident memory, in KiB per kind.
struct MemoryReading {
  std::array<double, kMemoryKinds> kib{};
  size_t mappings = 0;
  double total_kib() const;
};

// The kind of a mapping by the name smaps gives it (empty for anonymous memory).
MemoryKind memory_kind_of(const std::string& name);
// Splits the text of a /proc/PID/smaps file; an empty reading when the text holds none.
MemoryReading parse_smaps(const std::string& text);
// Reads /proc/`pid`/smaps; empty when the process is gone.
MemoryReading read_memory(pid_t pid);

// Samples the processes every `interval_ms` until stopped, keeping each one's largest reading.
class MemorySampler {
 public:
  MemorySampler(std::vector<pid_t> pids, int interval_ms);
  ~MemorySampler();
  MemorySampler(const MemorySampler&) = delete;
  MemorySampler& operator=(const MemorySampler&) = delete;
  // Stops sampling (after one last reading) and returns the largest reading per process, in the
  // order of the pids given.
  std::vector<MemoryReading> stop();

 private:
  void sample();

  std::vector<pid_t> pids_;
  std::vector<MemoryReading> peaks_;
  std::mutex mutex_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  int interval_ms_;
};

}  // namespace jx::bench
