// Sealing and opening beside raw libsodium ChaCha20-Poly1305 on the same buffers, and the
// transport moving sealed 64 KiB video-sized frames over 127.0.0.1 beside its fair floor: a
// plain socket pair whose writer seals with raw libsodium and whose reader opens the same
// frames. The ratios are printed after the runs.

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "media_ratio.h"
#include <sodium.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "crypto/seal.h"
#include "crypto/sodium.h"
#include "net/send.h"
#include "net/socket.h"
#include "net/transport.h"
#include "support/loopback.h"
#include "support/require.h"

namespace jx {
namespace {

constexpr size_t kVideoBody = 64 * 1024;

Key32 bench_key() {
  Key32 key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7);
  return key;
}

void BM_SealFramePayload(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  SessionCipher cipher(bench_key(), kRoleViewer);
  const Bytes body(size, 0x42);
  Bytes out(size + kSealOverhead);
  for (auto _ : state) {
    Status sealed = seal_frame_payload_to(cipher, body, out.data());
    benchmark::DoNotOptimize(sealed);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_RawSodiumSeal(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  ensure_sodium();
  const Key32 key = bench_key();
  const Bytes body(size, 0x42);
  Bytes out(size + kSealOverhead);
  uint8_t nonce[12] = {};
  uint64_t counter = 0;
  for (auto _ : state) {
    put_u64_be(nonce, counter++);
    put_u64_be(out.data(), counter);
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data() + 8, out.data() + 8 + size, nullptr, body.data(),
                                                       size, nullptr, 0, nullptr, nonce, key.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_OpenFramePayload(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  SessionCipher sealer(bench_key(), kRoleHost);
  SessionCipher opener(bench_key(), kRoleViewer);
  const Bytes sealed = *seal_frame_payload(sealer, Bytes(size, 0x42));
  for (auto _ : state) {
    opener.set_counters_for_test(0, 0);  // the same body again is otherwise a replay
    OpenResult opened = open_frame_payload(opener, sealed);
    benchmark::DoNotOptimize(opened.plain.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_RawSodiumOpen(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  SessionCipher sealer(bench_key(), kRoleHost);
  const Bytes sealed = *seal_frame_payload(sealer, Bytes(size, 0x42));
  const Key32 key = bench_key();
  uint8_t nonce[12] = {};
  nonce[11] = 1;  // sealed by the host: the direction byte is the viewer's role
  for (auto _ : state) {
    Bytes plain(size);  // the opener hands out a fresh body each time as well
    const int rc = crypto_aead_chacha20poly1305_ietf_decrypt_detached(plain.data(), nullptr, sealed.data() + 8, size,
                                                                      sealed.data() + 8 + size, nullptr, 0, nonce,
                                                                      key.data());
    if (rc != 0) state.SkipWithError("raw open failed");
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK(BM_SealFramePayload)->Arg(1024)->Arg(kVideoBody);
BENCHMARK(BM_RawSodiumSeal)->Arg(1024)->Arg(kVideoBody);
BENCHMARK(BM_OpenFramePayload)->Arg(1024)->Arg(kVideoBody);
BENCHMARK(BM_RawSodiumOpen)->Arg(1024)->Arg(kVideoBody);

// Frames per iteration of the throughput runs: 64 MiB of bodies.
constexpr int kFramesPerRound = 1024;
// Queued frames at which the writer of the throughput run holds back, and how long it waits then.
constexpr uint64_t kCongestedFrames = 16;
constexpr auto kHoldBack = std::chrono::microseconds(500);

void BM_TransportSealedVideo(benchmark::State& state) {
  testing::LoopbackTransports link = testing::require(testing::sealed_loopback_transports(), "loopback transports");
  Transport& sender = link.host;
  Transport& receiver = link.viewer;
  const Bytes body(kVideoBody, 0x17);
  const auto video = static_cast<uint8_t>(MessageKind::kVideo);
  for (auto _ : state) {
    std::thread writer([&] {
      for (int i = 0; i < kFramesPerRound; ++i) {
        // Like the host's session loop, hold back while the connection is congested.
        while (sender.sender().queued_frames() >= kCongestedFrames) std::this_thread::sleep_for(kHoldBack);
        if (!send_payload(sender.sender(), video, body).ok()) return;
      }
    });
    for (int i = 0; i < kFramesPerRound; ++i) {
      auto got = receiver.inbound().recv_for(std::chrono::seconds(10));
      if (!got.ok() || got.value->body.size() != kVideoBody) {
        state.SkipWithError("transport lost a frame");
        break;
      }
    }
    writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFramesPerRound * kVideoBody));
}

// The fair floor for the transport: one TCP connection over 127.0.0.1 whose writer seals each
// body with raw libsodium into a reused frame buffer and writes it, and whose reader takes each
// frame (header, then the rest) into a reused buffer and opens it in place. Same bytes on the
// wire as the transport, no queues and no extra threads.
void BM_SealedSocketPair(benchmark::State& state) {
  testing::SocketPair pair = testing::require(testing::loopback_socket_pair(), "loopback pair");
  set_no_delay(pair.dialled.fd());
  set_no_delay(pair.accepted.fd());
  ensure_sodium();
  const Key32 key = bench_key();
  const Bytes body(kVideoBody, 0x17);
  const size_t sealed_size = kVideoBody + kSealOverhead;
  for (auto _ : state) {
    std::thread writer([&] {
      Bytes frame(kFrameHeaderSize + sealed_size);
      uint8_t nonce[12] = {};
      nonce[11] = 1;
      for (int i = 0; i < kFramesPerRound; ++i) {
        put_u32_be(frame.data(), static_cast<uint32_t>(sealed_size + 1));
        frame[4] = static_cast<uint8_t>(MessageKind::kVideo);
        put_u64_be(nonce, static_cast<uint64_t>(i));
        put_u64_be(frame.data() + kFrameHeaderSize, static_cast<uint64_t>(i));
        uint8_t* text = frame.data() + kFrameHeaderSize + 8;
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(text, text + kVideoBody, nullptr, body.data(), kVideoBody,
                                                           nullptr, 0, nullptr, nonce, key.data());
        if (!send_all(pair.dialled.fd(), frame)) return;
      }
    });
    Bytes header(kFrameHeaderSize);
    Bytes sealed(sealed_size);
    uint8_t nonce[12] = {};
    nonce[11] = 1;
    for (int i = 0; i < kFramesPerRound; ++i) {
      if (::recv(pair.accepted.fd(), header.data(), header.size(), MSG_WAITALL) != static_cast<ssize_t>(header.size()) ||
          get_u32_be(header.data()) != sealed_size + 1 ||
          ::recv(pair.accepted.fd(), sealed.data(), sealed.size(), MSG_WAITALL) != static_cast<ssize_t>(sealed.size())) {
        state.SkipWithError("socket pair failed");
        break;
      }
      std::copy_n(sealed.data(), 8, nonce);
      uint8_t* text = sealed.data() + 8;
      if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(text, nullptr, text, kVideoBody, text + kVideoBody,
                                                             nullptr, 0, nonce, key.data()) != 0) {
        state.SkipWithError("raw open failed");
        break;
      }
      benchmark::DoNotOptimize(sealed.data());
    }
    writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFramesPerRound * kVideoBody));
}

BENCHMARK(BM_TransportSealedVideo)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_SealedSocketPair)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);


}  // namespace
}  // namespace jx

int main(int argc, char** argv) {
  jx::bench::act_like_a_session_process();
  std::vector<char*> args = jx::bench::with_media_defaults(argc, argv, "7");
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  jx::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nThroughput ratios, medians of interleaved repetitions (ours / reference):\n");
  for (const char* size : {"1024", "65536"}) {
    reporter.print_ratio(std::string("seal ") + size + " B / raw libsodium", std::string("BM_SealFramePayload/") + size,
                         std::string("BM_RawSodiumSeal/") + size);
    reporter.print_ratio(std::string("open ") + size + " B / raw libsodium", std::string("BM_OpenFramePayload/") + size,
                         std::string("BM_RawSodiumOpen/") + size);
  }
  reporter.print_ratio("sealed transport / sealed socket pair", "BM_TransportSealedVideo", "BM_SealedSocketPair");
  benchmark::Shutdown();
  return 0;
}
