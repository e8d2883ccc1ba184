/*
 * Runs a real nginx as a child process that serves HTTPS on two loopback addresses with a
 * certificate made for the occasion. start() puts everything into a temporary directory, from keys
 * and certificates to the configuration, then forks nginx and waits until both addresses accept
 * connections. put() adds files under the served root and url() builds their addresses, while
 * stop() or the destructor ends the process. A negative pid_ means that there is no process left
 * to signal or reap.
 */
#include "support/nginx.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/test_env.h"

namespace jx::testing {
namespace {

// How long stop() gives SIGTERM before it turns to SIGKILL.
constexpr int kStopWaitMs = 10'000;

// Runs `argv` with its output going to `log`; true when it exits with 0.
bool run(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit() skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be written twice. The status 127 makes run() return false.
    _exit(127);
  }
  int status = 0;
  // A signal handler can interrupt the wait before `status` is filled in, so it is repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The port is left at 0, so bind() makes the kernel pick a free one and getsockname() reads it
// back. The socket is closed again so that nginx can bind the port itself.
Result<uint16_t> free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    return Error(std::string("bind: ") + std::strerror(errno));
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// Checks the TCP connect alone, with no TLS handshake, so it shows that something listens and not
// that the certificate works.
bool accepts(const char* ip, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, ip, &address.sin_addr);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::string nginx_binary() {
  for (const char* path : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "nginx";
}

}  // namespace

Result<std::unique_ptr<NginxServer>> NginxServer::start(NginxOptions options) {
  // A client that honours these variables would send its requests to a proxy instead of to
  // loopback. The change affects the whole test process and is not undone, so no other thread
  // should be using the environment meanwhile.
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    unsetenv(name);
  }
  std::unique_ptr<NginxServer> server(new NginxServer());
  const std::filesystem::path dir = server->dir_.path();
  const std::filesystem::path log = dir / "setup.log";
  const std::string d = dir.string() + "/";

  // Each step reads files written by earlier ones: the CA key signs the CA certificate, the leaf
  // key signs a request, and the CA turns that request into leaf.pem. A client has to trust ca.pem
  // to accept the server.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", d + "ca.key"},
      {"openssl", "req", "-x509", "-new", "-key", d + "ca.key", "-sha256", "-days", "3650", "-subj",
       "/CN=Test Authority", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
       "keyUsage=critical,keyCertSign,cRLSign", "-out", d + "ca.pem"},
      {"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", d + "leaf.key"},
      {"openssl", "req", "-new", "-key", d + "leaf.key", "-subj", "/CN=localhost", "-out", d + "leaf.csr"},
      {"openssl", "x509", "-req", "-in", d + "leaf.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
       "-CAcreateserial", "-days", "3650", "-sha256", "-extfile", d + "leaf.ext", "-out", d + "leaf.pem"},
  };
  write_text(dir / "leaf.ext",
             "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
             "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
  for (const auto& step : steps) {
    if (!run(step, log)) return Error("openssl failed, see " + log.string());
  }

  if (options.port != 0) {
    server->port_ = options.port;
  } else {
    JX_ASSIGN_OR_RETURN(server->port_, free_port());
  }
  const std::string port = std::to_string(server->port_);
  std::filesystem::create_directories(dir / "www");
  std::filesystem::create_directories(dir / "temp");
  write_text(dir / "big.json", std::string(4096, ' '));
  std::string conf;
  // With both settings off nginx stays a single foreground process, so the forked pid is the
  // server itself and kill() and waitpid() act on it directly.
  conf += "user root root;\ndaemon off;\nmaster_process off;\n";
  conf += "pid " + d + "nginx.pid;\nerror_log stderr;\n";
  conf += "events { worker_connections 64; }\n";
  conf += "http {\n  access_log off;\n  default_type application/json;\n";
  // Keeps nginx's scratch files in the temporary directory instead of the paths compiled into the
  // binary.
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf += "  " + std::string(temp) + "_temp_path " + d + "temp/" + temp + ";\n";
  }
  conf += "  server {\n";
  conf += "    listen 127.0.0.1:" + port + " ssl;\n    listen 127.0.0.2:" + port + " ssl;\n";
  conf += "    ssl_certificate " + d + "leaf.pem;\n    ssl_certificate_key " + d + "leaf.key;\n";
  conf += "    root " + d + "www;\n";
  conf += "    location = /missing { return 404; }\n";
  conf += "    location = /moved { return 301 https://127.0.0.1:" + port + "/directory.json; }\n";
  // The limit is one byte per second, so the 4096 bytes would take about 68 minutes: the answer
  // starts but does not finish within a test's patience.
  conf += "    location = /slow { limit_rate 1; alias " + d + "big.json; }\n";
  // Exact locations win over the prefix "/", so the three above keep their answers. Everything
  // else then goes to the proxy, including names stored with put().
  if (options.proxy_port != 0) {
    conf += "    location / {\n      proxy_pass http://127.0.0.1:" + std::to_string(options.proxy_port) +
            ";\n      proxy_redirect off;\n      proxy_buffering off;\n      proxy_set_header Host $http_host;\n    }\n";
  }
  conf += "  }\n}\n";
  write_text(dir / "nginx.conf", conf);

  const std::string binary = nginx_binary();
  const std::filesystem::path nginx_log = dir / "nginx.log";
  const pid_t pid = fork();
  if (pid < 0) return Error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    const int fd = ::open(nginx_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    const std::string prefix = d;
    const std::string config = d + "nginx.conf";
    // "-e stderr" sends even the messages from before the configuration is read to the log opened
    // above.
    execl(binary.c_str(), binary.c_str(), "-e", "stderr", "-p", prefix.c_str(), "-c", config.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  server->pid_ = pid;
  // The wait also ends when nginx has exited, so a bad configuration fails at once instead of
  // running out the time. That waitpid() has reaped the child, and setting pid_ to -1 keeps stop()
  // from signalling a pid that may be reused.
  const bool ready = eventually([&] {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      server->pid_ = -1;
      return true;
    }
    return accepts("127.0.0.1", server->port_) && accepts("127.0.0.2", server->port_);
  });
  // Tells the outcomes apart: no answer in time, or an early exit. In the first case destroying
  // `server` stops the process that is still running.
  if (!ready || server->pid_ < 0) return Error("nginx did not start, see " + nginx_log.string());
  return server;
}

NginxServer::~NginxServer() { stop(); }

// Can be called again, or before nginx was started: pid_ is negative then and nothing happens.
void NginxServer::stop() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  // Polls without blocking, and a successful waitpid() has already reaped the child, so the
  // SIGKILL branch runs only for a process that is still there.
  const bool ended = eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, kStopWaitMs);
  if (!ended) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

std::string NginxServer::url(std::string_view path, std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(port_) + "/" + std::string(path);
}

// nginx looks files up at each request, so a file stored while the server runs is served without a
// restart.
void NginxServer::put(std::string_view name, std::string_view bytes) const {
  write_text(dir_.path() / "www" / std::string(name), bytes);
}

}  // namespace jx::testing
