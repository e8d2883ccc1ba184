/*
 * Splits a process's resident memory by kind of mapping and keeps the largest split seen while a
 * background thread polls. In the smaps text a header line sets the current kind, and the Rss line
 * below it adds to that kind's sum. The sampling thread and stop() share the peaks under a mutex;
 * stop() joins the thread before it samples a last time, and the destructor takes the same path.
 */
#include "side_by_side/memory_map.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace jx::bench {

const char* memory_kind_name(MemoryKind kind) {
  switch (kind) {
    case MemoryKind::kHeap: return "heap";
    case MemoryKind::kAnonymous: return "other anonymous (large blocks, stacks)";
    case MemoryKind::kLlvm: return "libLLVM";
    case MemoryKind::kGlDriver: return "Mesa driver";
    case MemoryKind::kSharedMemory: return "shared memory (X images)";
    case MemoryKind::kOtherFiles: return "program and other libraries";
    case MemoryKind::kCount: break;
  }
  return "?";
}

double MemoryReading::total_kib() const {
  double total = 0;
  for (double value : kib) total += value;
  return total;
}

// The first match wins, so the order of the tests matters. Library names are looked for anywhere
// in the path, the shared-memory prefixes only at its start.
MemoryKind memory_kind_of(const std::string& name) {
  if (name.empty()) return MemoryKind::kAnonymous;
  if (name == "[heap]") return MemoryKind::kHeap;
  if (name.find("libLLVM") != std::string::npos) return MemoryKind::kLlvm;
  if (name.find("_dri.so") != std::string::npos) return MemoryKind::kGlDriver;
  if (name.rfind("/SYSV", 0) == 0 || name.rfind("/dev/shm/", 0) == 0 || name.rfind("/memfd:", 0) == 0) {
    return MemoryKind::kSharedMemory;
  }
  // [stack], [vdso], [vvar]: the main thread's stack counts with the others.
  if (name.front() == '[') return MemoryKind::kAnonymous;
  return MemoryKind::kOtherFiles;
}

namespace {

// A mapping's header line: "start-end perms offset dev inode [name]".
bool is_header(const std::string& line) {
  // Only hex digits may stand before the first dash: "7f00-7f10 r-xp" passes, while "Rss: 12 kB"
  // has no dash and fails.
  const size_t dash = line.find('-');
  if (dash == 0 || dash == std::string::npos) return false;
  for (size_t i = 0; i < dash; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(line[i]))) return false;
  }
  return true;
}

std::string name_of(const std::string& header) {
  std::istringstream fields(header);
  std::string field;
  // Skips the five fixed fields; getline then takes the whole rest, so a name with spaces stays in
  // one piece.
  for (int i = 0; i < 5 && fields >> field; ++i) {
  }
  std::string name;
  std::getline(fields, name);
  const size_t start = name.find_first_not_of(' ');
  return start == std::string::npos ? "" : name.substr(start);
}

}  // namespace

MemoryReading parse_smaps(const std::string& text) {
  MemoryReading reading;
  std::istringstream lines(text);
  std::string line;
  MemoryKind kind = MemoryKind::kAnonymous;
  while (std::getline(lines, line)) {
    if (is_header(line)) {
      kind = memory_kind_of(name_of(line));
      ++reading.mappings;
    } else if (line.rfind("Rss:", 0) == 0) {
      // "Rss:   132 kB" adds 132: strtod skips the padding and stops at the unit.
      reading.kib[static_cast<size_t>(kind)] += std::strtod(line.c_str() + 4, nullptr);
    }
  }
  return reading;
}

MemoryReading read_memory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::stringstream text;
  text << in.rdbuf();
  return parse_smaps(text.str());
}

MemorySampler::MemorySampler(std::vector<pid_t> pids, int interval_ms)
    : pids_(std::move(pids)), peaks_(pids_.size()), interval_ms_(interval_ms) {
  // Started in the body because interval_ms_ is declared after thread_ and would not yet be set in
  // the initializer list.
  thread_ = std::thread([this] {
    while (!stopping_.load()) {
      sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms_));
    }
  });
}

MemorySampler::~MemorySampler() { stop(); }

void MemorySampler::sample() {
  for (size_t i = 0; i < pids_.size(); ++i) {
    const MemoryReading reading = read_memory(pids_[i]);
    // Locked only after the slow /proc read.
    std::lock_guard lock(mutex_);
    // The whole reading is replaced, so its kinds belong to one moment. An empty reading from a
    // process that is gone totals 0 and never displaces a peak.
    if (reading.total_kib() > peaks_[i].total_kib()) peaks_[i] = reading;
  }
}

std::vector<MemoryReading> MemorySampler::stop() {
  // False after the first call, so a later stop() or the destructor only copies the peaks.
  if (thread_.joinable()) {
    stopping_ = true;
    thread_.join();
    sample();
  }
  std::lock_guard lock(mutex_);
  return peaks_;
}

}  // namespace jx::bench
