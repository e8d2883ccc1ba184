#pragma once
// Stand-ins for what real gateways and STUN servers never send: an SSDP responder, a gateway's
// HTTP server with scripted (also endless, dripping or oversized) answers, and STUN servers that
// answer wrongly or not at all. Each records what it received and runs one thread of its own
// until it goes away.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"

namespace jx::testing {

// Answers every SSDP search it hears on the group 239.255.255.250:1900 (joined on the interface
// with `interface_ipv4`) with `answer`.
class FakeSsdpResponder {
 public:
  FakeSsdpResponder(const std::string& interface_ipv4, std::string answer);
  ~FakeSsdpResponder();
  std::vector<std::string> searches() const;

 private:
  void serve();
  Socket socket_;
  std::string answer_;
  mutable std::mutex mutex_;
  std::vector<std::string> searches_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One scripted answer of the fake gateway, to one request in order.
struct FakeHttpReply {
  enum class Mode { kWhole, kEndless, kDrip, kSilentClose };
  Mode mode = Mode::kWhole;
  std::string bytes;  // kWhole: sent, then the connection is closed; kEndless, kDrip: repeated
};

// A gateway's HTTP server on `ipv4`:any port. The n-th request gets the n-th reply (the last
// one repeats).
class FakeHttpGateway {
 public:
  FakeHttpGateway(const std::string& ipv4, std::vector<FakeHttpReply> replies);
  ~FakeHttpGateway();
  uint16_t port() const { return port_; }
  std::string authority() const;
  std::vector<std::string> requests() const;

 private:
  void serve();
  TcpListener listener_;
  std::string ipv4_;
  uint16_t port_ = 0;
  std::vector<FakeHttpReply> replies_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A listener whose queue is full, so that the SYNs of further connects are dropped.
class SynDroppingListener {
 public:
  explicit SynDroppingListener(const std::string& ipv4);
  uint16_t port() const { return port_; }

 private:
  Socket listener_;
  Socket filler_;
  uint16_t port_ = 0;
};

// A STUN server on 127.0.0.1 (or `ipv4`).
class FakeStunServer {
 public:
  enum class Mode { kAnswer, kWrongId, kIpv6Only, kOversized, kSilent };
  explicit FakeStunServer(Mode mode, const std::string& ipv4 = "127.0.0.1");
  ~FakeStunServer();
  std::string address() const;
  int requests() const { return requests_.load(); }

 private:
  void serve();
  Socket socket_;
  Mode mode_;
  std::string ipv4_;
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace jx::testing
