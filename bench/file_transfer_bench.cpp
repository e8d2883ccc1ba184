// Sending one 64 MiB file through a session over 127.0.0.1 (offer, windowed chunks,
// acknowledgements, sealing, part file, flush and move into place) beside a plain
// TCP copy of the same file (read in 64 KiB pieces, written at the far end, flushed). The ratios
// are printed after the runs.

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "media_ratio.h"
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "support/file_transfer_support.h"
#include "net/socket.h"
#include "net/transport.h"
#include "session/file_transfer_session.h"
#include "support/loopback.h"
#include "support/require.h"

namespace jx {
namespace {

namespace fs = std::filesystem;

// 64 << 20 is 67,108,864 bytes. The source file is made from this size, the plain copy stops
// receiving at it, and both rates are computed from it, so all three must keep using the one
// constant.
constexpr size_t kFileBytes = 64 << 20;

// The static's initialiser runs once, so every caller gets the same directory. mkdtemp replaces
// the X's inside the string it is given, hence the mutable pattern. main calls this before the
// benchmarks run, so the environment is changed before either of them starts its threads.
fs::path bench_root() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "jx-file-bench-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    fs::path path = made ? fs::path(made) : fs::temp_directory_path() / "jx-file-bench";
    ::setenv("LOCALAPPDATA", path.c_str(), 1);  // the audit log goes here, not to the user's
    return path;
  }();
  return root;
}

// Written on the first call only. Both benchmarks call it ahead of their loops, so creating the
// file is never timed.
fs::path source_file() {
  static const fs::path path = [] {
    fs::path file = bench_root() / "source.bin";
    testing::write_whole(file, testing::pattern_bytes(kFileBytes, 11));
    return file;
  }();
  return path;
}

// A record that is not there yet counts as unfinished and is polled again. False means either a
// failed transfer or 60 seconds without an end.
bool wait_finished(FileTransferHub& hub, uint64_t id, TransferDirection direction) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto r = hub.records().find(id, direction); r && r->finished) return !r->failed;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // cheap beside a transfer of 100 ms or more
  }
  return false;
}

void BM_SessionFileTransfer(benchmark::State& state) {
  const fs::path source = source_file();
  const fs::path downloads = bench_root() / "downloads";
  // Session messages of these kinds travel only sealed.
  testing::LoopbackTransports link = testing::require(testing::sealed_loopback_transports(), "loopback transports");
  Transport& viewer = link.viewer;
  Transport& host = link.host;
  FileTransferHub viewer_hub{machine_clock()};
  FileTransferHub host_hub{machine_clock()};
  SessionFileTransfer viewer_files{viewer_hub, bench_root() / "unused"};
  SessionFileTransfer host_files{host_hub, downloads};
  testing::FilePump viewer_pump{viewer, viewer_files};
  testing::FilePump host_pump{host, host_files};
  viewer_hub.set_link(viewer.sender());

  for (auto _ : state) {
    const SendFileOutcome sent = viewer_hub.send_file(source);
    // The receiving end is awaited first, then the sender's own record, so an iteration lasts
    // until both sides are done. A send that did not start is not waited for.
    if (!sent.started || !wait_finished(host_hub, sent.file_id, TransferDirection::kReceive) ||
        !wait_finished(viewer_hub, sent.file_id, TransferDirection::kSend)) {
      state.SkipWithError("transfer failed");
      break;
    }
    // Each iteration sends the same file name, so the received copy is removed, untimed, before
    // the next one arrives.
    state.PauseTiming();
    fs::remove(downloads / source.filename());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_PlainTcpFileCopy(benchmark::State& state) {
  const fs::path source = source_file();
  const fs::path target = bench_root() / "plain-copy.bin";
  testing::SocketPair pair = testing::require(testing::loopback_socket_pair(), "loopback pair");
  set_no_delay(pair.dialled.fd());
  set_no_delay(pair.accepted.fd());
  Bytes read_buffer(65536);
  Bytes write_buffer(65536);
  for (auto _ : state) {
    // The writer uses only read_buffer and this thread only write_buffer, so the two need no lock.
    std::thread writer([&] {
      const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
      for (;;) {
        const ssize_t n = ::read(in, read_buffer.data(), read_buffer.size());
        if (n <= 0 || !send_all(pair.dialled.fd(), ByteView(read_buffer.data(), static_cast<size_t>(n)))) break;
      }
      ::close(in);
    });
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The connection stays open across iterations, so no end of stream marks the end of a file;
    // the bytes are counted down instead. After a first recv of 40,000, left is 67,068,864 and the
    // next write goes to offset 40,000.
    size_t left = kFileBytes;
    off_t at = 0;
    while (left > 0) {
      const ssize_t n = ::recv(pair.accepted.fd(), write_buffer.data(), std::min(left, write_buffer.size()), 0);
      if (n <= 0 || ::pwrite(out, write_buffer.data(), static_cast<size_t>(n), at) != n) {
        state.SkipWithError("plain copy failed");
        break;
      }
      left -= static_cast<size_t>(n);
      at += n;
    }
    ::fsync(out);
    ::close(out);
    writer.join();
    state.PauseTiming();
    fs::remove(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// Wall time is used because much of the work runs on threads other than the benchmark's own.
BENCHMARK(BM_SessionFileTransfer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PlainTcpFileCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);


}  // namespace
}  // namespace jx

int main(int argc, char** argv) {
  jx::bench::act_like_a_session_process();
  std::vector<char*> args = jx::bench::with_media_defaults(argc, argv, "5");
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  jx::bench_root();
  jx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nThroughput ratios, medians of interleaved repetitions (ours / reference; time ratio = 1 / this):\n");
  // The names must equal the registered functions' names, the reporter's keys. If a filter leaves
  // one out, no ratio is printed.
  reporter.print_ratio("session transfer / plain TCP copy", "BM_SessionFileTransfer", "BM_PlainTcpFileCopy");
  // The error_code overload does not throw, so a failed clean-up leaves the results and exit
  // status alone.
  std::error_code ignored;
  std::filesystem::remove_all(jx::bench_root(), ignored);
  benchmark::Shutdown();
  return 0;
}
