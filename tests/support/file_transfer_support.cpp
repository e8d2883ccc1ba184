/*
 * Feeds one transport's file messages to a session on a thread of its own, and gives tests the
 * bytes and listings to check the outcome with. The pump thread parses each frame by kind and
 * calls the matching handler, until the destructor sets the stop flag or the transport
 * disconnects. It works on references, so the transport and the file handlers must outlive the
 * pump.
 */
#include "support/file_transfer_support.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/files.h"
#include "proto/frame.h"

namespace jx::testing {

FilePump::FilePump(Transport& transport, SessionFileTransfer& files) {
  thread_ = spawn_thread("jx-test-pump", [this, &transport, &files] {
    const TransportSender sender = transport.sender();
    while (!stop_.load()) {
      // The 20 ms limit lets the loop look at the stop flag when nothing arrives; without it the
      // destructor's join could wait for ever on a silent transport.
      auto received = transport.inbound().recv_for(std::chrono::milliseconds(20));
      if (received.status == RecvStatus::kDisconnected) break;
      if (!received.ok()) continue;
      const Frame& frame = *received.value;
      switch (frame.kind) {
        case MessageKind::kFileOffer:
          // Bodies that fail to parse are dropped, here and in the two cases below.
          if (auto offer = parse_file_offer(frame.body); offer.ok()) files.on_file_offer(*offer, sender);
          break;
        case MessageKind::kFileChunk:
          if (auto chunk = parse_file_chunk_view(frame.body); chunk.ok()) files.on_file_chunk(*chunk, sender);
          break;
        case MessageKind::kFileAck:
          if (auto ack = parse_file_ack(frame.body); ack.ok()) files.on_file_ack(*ack);
          break;
        default:
          break;
      }
    }
  }).value();
}

FilePump::~FilePump() {
  stop_.store(true);
  thread_.join();
}

std::vector<std::string> audit_entries() {
  std::vector<std::string> lines;
  auto text = read_file(data_dir() / "audit.log");
  if (!text.ok()) return lines;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line.size() > 10 ? line.substr(10) : line);  // "HH:MM:SS  " dropped
  }
  return lines;
}

Bytes read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_whole(const std::filesystem::path& path, ByteView bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes pattern_bytes(size_t size, uint32_t seed) {
  Bytes bytes(size);
  // Adding 1 makes seed 0 start from state 1; from 0 the xorshift steps below would give only
  // zeros.
  uint32_t state = seed * 2654435761u + 1;
  for (uint8_t& b : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    b = static_cast<uint8_t>(state);
  }
  return bytes;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // A folder that cannot be opened sets the error code and gives an empty list.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace jx::testing
