#pragma once
// The host's side of the remote terminal: the user's shell on a pseudo terminal, fed by the
// viewer's `TerminalMsg` Input and streamed back as Output (kind 30) by the reader thread
// "jx-term-read".

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/channel.h"
#include "base/result.h"
#include "base/text.h"
#include "base/thread.h"
#include "net/transport.h"
#include "platform/pseudo_console.h"
#include "proto/messages.h"

namespace jx {

inline constexpr std::string_view kTerminalStartFailedLog = "终端启动失败：{}";
inline constexpr std::string_view kTerminalClosedLog = "远程终端已关闭";
inline constexpr std::string_view kTerminalEnded = "终端已结束";
inline constexpr std::string_view kSelftestNoEcho = "没拿到 shell 回显：{}";
// The viewer's input waiting for a shell that does not read passed kTerminalInputLimitBytes: the
// terminal is closed with this text (sent as Close, and logged).
inline constexpr std::string_view kTerminalInputOverflow = "终端输入积压超过 1 MiB，终端已关闭";

// Smallest terminal the host starts or resizes to.
inline constexpr uint16_t kMinTerminalColumns = 20;
inline constexpr uint16_t kMinTerminalRows = 5;
inline constexpr size_t kTerminalReadBytes = 8192;
// Input accepted for the shell and not yet written to it.
inline constexpr size_t kTerminalInputLimitBytes = 1u << 20;

struct TerminalSize {
  uint16_t columns = 0;
  uint16_t rows = 0;
  bool operator==(const TerminalSize&) const = default;
};
// At least 20 columns and 5 rows.
TerminalSize clamp_terminal_size(uint16_t columns, uint16_t rows);

// One running shell. The console is thread-safe: writes, resizes and closing never wait behind
// the reader. `stop` ends the reader.
struct PseudoTerminal {
  std::string shell;
  std::unique_ptr<PseudoConsole> console;
  StopFlag stop = make_stop_flag();

  // The text of the Close the output reader sends when it ends: "终端已结束" unless the
  // terminal was ended for a reason of its own. Any thread.
  std::string end_text() const;
  void set_end_text(std::string text);

 private:
  mutable std::mutex end_mutex_;
  std::string end_text_{kTerminalEnded};
};

// The writer of one shell's input, "jx-term-write": the session loop queues the viewer's bytes
// without ever waiting for the shell, and this thread writes them in order, waiting as long as
// the shell does not read. At most kTerminalInputLimitBytes wait (queued or being written).
class TerminalInputWriter {
 public:
  // Starts "jx-term-write" for `terminal`. Fails with the system's text when it cannot start.
  static Result<std::unique_ptr<TerminalInputWriter>> start(std::shared_ptr<PseudoTerminal> terminal);
  // Stops the writer; call after the console was closed (which frees a write in progress).
  ~TerminalInputWriter();
  TerminalInputWriter(const TerminalInputWriter&) = delete;
  TerminalInputWriter& operator=(const TerminalInputWriter&) = delete;

  // Queues `bytes` in order. Never waits. False when they would pass the limit: nothing is
  // queued then, and the caller ends the terminal (bytes are never dropped silently).
  bool enqueue(ByteView bytes);
  // Bytes queued or being written.
  size_t waiting_bytes() const;

 private:
  explicit TerminalInputWriter(std::shared_ptr<PseudoTerminal> terminal);
  void run();

  std::shared_ptr<PseudoTerminal> terminal_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  Bytes queued_;
  size_t writing_ = 0;
  bool stopping_ = false;
  JoinHandle thread_;
};

// Starts `shell` on a pseudo terminal of the given (already clamped) size.
Result<std::shared_ptr<PseudoTerminal>> spawn_pty_shell(const std::string& shell, uint16_t columns, uint16_t rows);
Status write_pseudo_console(PseudoTerminal& terminal, ByteView bytes);
Status resize_pseudo_console(PseudoTerminal& terminal, uint16_t columns, uint16_t rows);
// Sets the reader's stop flag and ends the shell; the reader then returns.
void close_pseudo_console(PseudoTerminal& terminal);

// Body of "jx-term-read": sends every piece of output as Output until the output ends, either
// stop flag is set or (for the session) a send fails; then sends Close with the terminal's end
// text ("终端已结束" unless it was ended for another reason).
void pty_output_to_peer(const TransportSender& sender, const StopFlag& session_stop,
                        const std::shared_ptr<PseudoTerminal>& terminal);
// The same reader putting each piece on `output`; sends nothing at the end.
void pty_output_to_channel(Sender<Bytes> output, const std::shared_ptr<PseudoTerminal>& terminal);

// The terminal slot of one host session: at most one shell. Called from the session loop, which
// it never holds up waiting for the shell: input goes through the shell's TerminalInputWriter,
// and input past its limit closes the terminal with Close "终端输入积压超过 1 MiB，终端已关闭".
// The destructor closes the shell and waits for its reader and writer.
class HostTerminal {
 public:
  // `session_stop` is the session's stop flag (null: the terminal's own flags only).
  explicit HostTerminal(StopFlag session_stop = nullptr);
  ~HostTerminal();
  HostTerminal(const HostTerminal&) = delete;
  HostTerminal& operator=(const HostTerminal&) = delete;

  void handle_terminal(const TerminalMsg& message, const TransportSender& sender);
  // Closes the running shell, if any, and waits for its reader.
  void close();
  bool running() const;

 private:
  void take_and_close();

  StopFlag session_stop_;
  mutable std::mutex mutex_;
  std::shared_ptr<PseudoTerminal> terminal_;
  std::unique_ptr<TerminalInputWriter> input_;
  JoinHandle reader_;
};

// Starts the user's shell at 120 × 40, resizes it to 132 × 43, types "echo jx-term-ok" and
// collects the output for up to 6 s on `clock`. Returns the collected text when it holds the
// marker, else "没拿到 shell 回显：{}" with the text quoted. Blocks.
Result<std::string> run_term_selftest(Clock& clock);

// The text in double quotes with \", \\, \n, \r, \t and other control characters escaped.
std::string quoted_escaped(std::string_view text);

}  // namespace jx
