#pragma once
// Watching processes from a test: whether an outside one has ended, a small process group to
// watch, and the names of this process's own threads.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/eventually.h"

namespace jx::testing {

// True when `pid` has ended: no such process, or a zombie waiting for its reaper (a process
// whose parent died is reaped by whoever adopts it, which may take a while).
inline bool process_ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// The processes this process started that still run (a zombie has ended: it only waits to be
// reaped).
inline std::vector<pid_t> running_children() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return children;
  while (dirent* entry = readdir(dir)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.size() <= close + 2) continue;
    char state = 0;
    long parent = 0;
    std::istringstream(stat.substr(close + 2)) >> state >> parent;
    if (parent == self && state != 'Z') children.push_back(pid);
  }
  closedir(dir);
  return children;
}

// The shell text of a process group's leader that starts one child of its own, writes its own
// id and the child's to "group.pid" in its working folder (whole: renamed into place) and waits.
inline constexpr const char* kGroupWithChildScript =
    "sleep 600 & echo $$ $! > group.pid.part && mv group.pid.part group.pid; wait";

// The ids the script above wrote in `folder`; zeros until it has.
struct GroupIds {
  pid_t leader = 0;
  pid_t child = 0;
};
inline GroupIds written_group_ids(const std::filesystem::path& folder) {
  GroupIds ids;
  std::ifstream(folder / "group.pid") >> ids.leader >> ids.child;
  return ids;
}

// The OS names of this process's threads.
inline std::multiset<std::string> thread_names() {
  std::multiset<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(in, name);
    names.insert(name);
  }
  closedir(dir);
  return names;
}

// Which of `names` this process still lists, after waiting for none to be listed. A joined
// thread can stay listed for a moment: the kernel wakes its joiner as the thread lets go of the
// process's memory, before it takes the thread out of the process. A thread that still runs
// stays listed for the whole wait.
inline std::multiset<std::string> threads_still_listed(const std::set<std::string>& names) {
  std::multiset<std::string> listed;
  eventually([&] {
    listed.clear();
    for (const std::string& name : thread_names()) {
      if (names.count(name) != 0) listed.insert(name);
    }
    return listed.empty();
  });
  return listed;
}

}  // namespace jx::testing
