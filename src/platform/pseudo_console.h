#pragma once
// A shell on a pseudo terminal, for the remote terminal.
//
// The host's session loop writes, resizes and closes; one reader thread reads. Writing,
// resizing and closing never wait behind a read in progress, and the terminal's descriptor is
// released only after the reader has left it.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace jx {

inline constexpr std::string_view kConsoleClosedError = "终端已关闭";

class PseudoConsole {
 public:
  virtual ~PseudoConsole() = default;  // closes
  // The program that was started.
  virtual const std::string& shell() const = 0;
  // The shell's process id (also its process group and session).
  virtual int64_t process_id() const = 0;
  // Writes every byte to the shell's input; fails with the system's text, or with
  // kConsoleClosedError once closed.
  virtual Status write(ByteView bytes) = 0;
  virtual Status resize(uint16_t columns, uint16_t rows) = 0;
  // Waits for output and returns how many bytes were stored in `buffer`; 0 when the shell's
  // output has ended or the console was closed. One reader at a time.
  virtual Result<size_t> read(std::span<uint8_t> buffer) = 0;
  // Ends the shell (hang-up to its process group, a kill if it lingers), reaps it, wakes the
  // reader and, once no call is inside, releases the terminal. Repeated calls do nothing.
  virtual void close() = 0;
};

// The user's shell: SHELL when set, non-empty and valid UTF-8, else "/bin/sh".
std::string default_shell_path();

// Starts the program at path `shell` (without arguments or a shell's parsing) as the leader
// of a new session whose controlling terminal is a new pseudo terminal of columns × rows.
// Failures: "打开伪终端失败：{}", "创建子进程失败：{}", "启动 {} 失败：{}" (the shell and the
// system's text).
Result<std::unique_ptr<PseudoConsole>> spawn_pseudo_console(const std::string& shell, uint16_t columns, uint16_t rows);

}  // namespace jx
