#pragma once
// One running instance per user. The first start holds an exclusive lock on "instance.lock" in
// a private (0700) folder and listens on "wake.sock" beside it; a later start finds the lock
// held, connects to the socket to ask the first instance to show its window, and exits.

#include <filesystem>
#include <functional>
#include <memory>

#include "base/result.h"
#include "base/thread.h"

namespace jx {

inline constexpr std::string_view kSecondInstanceLog = "已有实例在运行，唤醒它的主窗口后退出";
inline constexpr std::string_view kWakeSentLog = "已向运行中的实例发出显示请求";
inline constexpr std::string_view kAlreadyRunningCaption = "澄岚远程";
inline constexpr std::string_view kAlreadyRunningText =
    "澄岚远程已经在运行。\n\n如果看不到界面，请在右下角托盘图标上右键 →「显示主界面」。";

inline constexpr std::string_view kRuntimeDirNotPrivateLog =
    "运行时文件夹 {} 不是本用户独有（属于其他用户或其他用户可写），单实例锁改放在数据文件夹";

// "$XDG_RUNTIME_DIR/chenglan-remote" when the variable names an absolute path and that place is
// this user's alone (see runtime_place_is_private), else the data directory (logged when the
// variable was set: another user could hold the lock there, or answer on the socket, and so
// keep the program from starting).
std::filesystem::path instance_dir();
// True when `runtime` is a folder of this user that no one else may write, and its
// "chenglan-remote" folder, with the lock and socket in it, is missing or this user's too (not a
// link, not writable by others).
bool runtime_place_is_private(const std::filesystem::path& runtime);

class InstanceLock {
 public:
  enum class Outcome { kAcquired, kHeldElsewhere };
  // Creates `dir` (0700) and tries the lock without waiting. An error means the check cannot be
  // made (the caller runs without it), as when the lock file is a link or another user's.
  static Result<std::unique_ptr<InstanceLock>> acquire(const std::filesystem::path& dir, Outcome* outcome);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Starts "jx-instance-wake": every connection to the wake socket calls `on_wake` on that
  // thread. Returns an error when the socket cannot be opened. The thread ends with the lock
  // object or with `stop_wake_listener`.
  Status start_wake_listener(std::function<void()> on_wake);
  // Ends the listener thread at once (its socket is shut down) and joins it.
  void stop_wake_listener();

 private:
  InstanceLock(std::filesystem::path dir, int fd) : dir_(std::move(dir)), fd_(fd) {}
  std::filesystem::path dir_;
  int fd_ = -1;
  StopFlag stop_ = make_stop_flag();
  int listen_fd_ = -1;  // the wake socket while the listener runs (the thread closes it)
  JoinHandle listener_;
};

// Asks the instance holding the lock in `dir` to show its window, retrying every 50 ms until
// `timeout_ms` passed. True when the request was delivered to a process of this user: a socket
// another user listens on is never taken for our running instance.
bool wake_first_instance(const std::filesystem::path& dir, int timeout_ms);

}  // namespace jx
