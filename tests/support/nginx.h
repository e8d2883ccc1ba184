#pragma once
// A private nginx serving HTTPS on 127.0.0.1 and 127.0.0.2 (one port) with a certificate of a
// test authority made by the openssl command-line tool. The leaf certificate names localhost
// and 127.0.0.1 only, so https://127.0.0.2 fails host verification. Fixed paths:
//   /missing  answers 404;  /moved  answers 301 to /directory.json;
//   /slow     sends "big.json" at one byte per second;
//   anything else is a file of the served folder (`put`).
// Starting clears the proxy variables of the test process, so requests go straight to it.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "support/test_env.h"

namespace jx::testing {

// Where the server listens and what it does with paths other than the fixed ones: `port` 0
// picks a free port; a non-zero `proxy_port` passes them, headers, bodies and redirects
// unchanged and unbuffered, to http://127.0.0.1:proxy_port instead of serving files.
struct NginxOptions {
  uint16_t port = 0;
  uint16_t proxy_port = 0;
};

class NginxServer {
 public:
  // Makes the authority and certificates, writes the configuration and starts nginx; returns
  // once both addresses accept connections.
  static Result<std::unique_ptr<NginxServer>> start(NginxOptions options = {});
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // "https://{host}:{port}/{path}" (path without its leading slash).
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;
  uint16_t port() const { return port_; }
  // PEM of the test authority, and of the server's own (leaf) certificate.
  std::filesystem::path ca_file() const { return dir_.path() / "ca.pem"; }
  std::filesystem::path leaf_file() const { return dir_.path() / "leaf.pem"; }
  // Replaces the served file `name` with `bytes`.
  void put(std::string_view name, std::string_view bytes) const;
  // Stops nginx and waits for it; the destructor does the same.
  void stop();

 private:
  NginxServer() = default;
  TempDir dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace jx::testing
