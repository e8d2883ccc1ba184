#pragma once
// Fixtures for the file-transfer tests: a pump that hands one transport's messages to a
// session's file handlers, readers of the audit log and of whole files.

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/thread.h"
#include "net/transport.h"
#include "session/file_transfer_session.h"

namespace jx::testing {

// Reads `transport`'s messages on its own thread and hands kinds 27, 28 and 29 to `files`, as a
// session's receiving thread does. Stops (and joins) when destroyed.
class FilePump {
 public:
  FilePump(Transport& transport, SessionFileTransfer& files);
  ~FilePump();

 private:
  std::atomic<bool> stop_{false};
  JoinHandle thread_;
};

// Lines of "audit.log" in the data directory, each without its time of day.
std::vector<std::string> audit_entries();

Bytes read_whole(const std::filesystem::path& path);
void write_whole(const std::filesystem::path& path, ByteView bytes);
// Bytes of a repeatable pseudo-random pattern.
Bytes pattern_bytes(size_t size, uint32_t seed);
// The names in `folder`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

}  // namespace jx::testing
