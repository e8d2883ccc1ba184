#pragma once
// CPU time of processes and their threads, read from /proc, for the benchmarks that measure
// whole programs or a window loop.

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace jx::bench {

// CPU seconds (user and system) from a /proc/<pid>/stat or /proc/<pid>/task/<tid>/stat file.
inline double stat_cpu_seconds(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return 0;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14 || index == 15) ticks += std::stod(field);
    if (index == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of a process's threads by name, the trailing numbers of numbered workers left
// out so that they add up ("llvmpipe-0", "llvmpipe-1": "llvmpipe"). `process` is "self" or a
// process id.
inline std::map<std::string, double> thread_cpu(const std::string& process) {
  std::map<std::string, double> groups;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + process + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == '-')) {
      name.pop_back();
    }
    groups[name.empty() ? "?" : name] += stat_cpu_seconds((it->path() / "stat").string());
  }
  return groups;
}

}  // namespace jx::bench
