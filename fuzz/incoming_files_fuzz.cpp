// The receiving side of file transfer driven by a peer: any series of offers, chunks and session
// ends, with any names, sizes, offsets and IDs, on a disk whose free space the input sets.
//
// Whatever arrives, the downloads folder holds only regular files: finished files under names
// the sanitiser gives back unchanged, and exactly one part file per file still being received;
// no more than kMaxIncomingFiles are received at once, the files being received never were
// promised more than the disk has beyond its reserve, and a session's end leaves no part file.

#include <fuzzer/FuzzedDataProvider.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_data_dir.h"
#include "net/transport.h"
#include "proto/messages.h"
#include "session/file_transfer.h"
#include "session/file_transfer_receive.h"

namespace {

namespace fs = std::filesystem;

void check(bool condition) {
  if (!condition) std::abort();
}

// Checks the folder; returns how many part files it holds.
size_t check_folder(const fs::path& folder) {
  size_t parts = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    struct stat st {};
    check(::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode));
    const std::string name = entry.path().filename().string();
    if (jx::is_part_file_name(name)) {
      ++parts;
    } else {
      check(jx::sanitize_file_name(name) == name);
    }
  }
  return parts;
}

// The files still coming in were promised no more than the disk has beyond its reserve.
void check_promises(const jx::TransferRecords& records, uint64_t free_bytes) {
  unsigned __int128 promised = 0;
  for (const jx::TransferRecord& record : records.snapshot()) {
    if (record.direction != jx::TransferDirection::kReceive || record.finished) continue;
    check(record.bytes_done <= record.size);
    promised += record.size - record.bytes_done;
  }
  check(promised == 0 || promised + jx::kFreeSpaceReserveBytes <= free_bytes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  jx::fuzzing::use_private_data_dir("incoming_files");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const fs::path folder = jx::downloads_dir();
  std::error_code ignored;
  fs::remove_all(folder, ignored);

  // Free space: from nothing to far beyond any offer, or unknown.
  const uint64_t free_bytes = input.ConsumeBool() ? input.ConsumeIntegral<uint64_t>()
                                                  : jx::kFreeSpaceReserveBytes + input.ConsumeIntegral<uint32_t>();
  const bool known = input.ConsumeIntegralInRange<int>(0, 7) != 0;
  jx::TransferRecords records;
  const jx::TransportSender closed;  // replies go nowhere
  {
    jx::IncomingFiles incoming(records, folder, [&](const fs::path&) {
      return known ? std::optional<uint64_t>(free_bytes) : std::nullopt;
    });
    std::vector<uint64_t> sizes(64, 0);  // offered sizes by ID, for the chunks
    for (int step = 0; step < 256 && input.remaining_bytes() > 0; ++step) {
      const uint64_t id = input.ConsumeIntegralInRange<uint64_t>(0, 63);
      switch (input.ConsumeIntegralInRange<int>(0, 7)) {
        case 0:
        case 1: {
          // Mostly small files that can be finished, sometimes any size at all.
          const uint64_t offered = input.ConsumeBool() ? input.ConsumeIntegralInRange<uint64_t>(0, 4096)
                                                       : input.ConsumeIntegral<uint64_t>();
          const std::string name = input.ConsumeRandomLengthString(300);
          incoming.on_file_offer(jx::FileOffer{id, name, offered}, closed);
          sizes[id] = offered;
          break;
        }
        case 7:
          incoming.drop_incoming_files();
          check(check_folder(folder) == 0);
          break;
        default: {
          // Chunks mostly where the file is, sometimes anywhere.
          const uint64_t offset = input.ConsumeBool() ? input.ConsumeIntegralInRange<uint64_t>(0, sizes[id])
                                                      : input.ConsumeIntegral<uint64_t>();
          const std::vector<uint8_t> bytes = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 1024));
          incoming.on_file_chunk(jx::FileChunkView(id, offset, bytes), closed);
          break;
        }
      }
      check(incoming.unfinished() <= jx::kMaxIncomingFiles);
      check(check_folder(folder) == incoming.unfinished());
      if (known) check_promises(records, free_bytes);
    }
  }
  // The session ended with the object: nothing unfinished is left.
  check(check_folder(folder) == 0);
  return 0;
}
