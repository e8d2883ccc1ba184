/*
 * Runs one shell at a time on a pseudo terminal for a remote session. handle_terminal starts,
 * feeds, resizes and closes it. Input is queued by the session loop and written to the console by
 * a writer thread, while a reader thread sends the shell's output to the peer. The threads share
 * the PseudoTerminal through shared pointers, so it outlives whichever side lets go first.
 * Teardown has a fixed order: close the console, which frees blocked reads and writes, then join
 * the writer, then the reader. The self-test drives the same shell and reader loop through a
 * channel instead of a peer.
 */
#include "session/remote_terminal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "session/tunnel_stream.h"

namespace jx {

// Each side is raised on its own and there is no upper bound: 0 × 0 becomes 20 × 5, and 10 × 50
// becomes 20 × 50.
TerminalSize clamp_terminal_size(uint16_t columns, uint16_t rows) {
  return {std::max(columns, kMinTerminalColumns), std::max(rows, kMinTerminalRows)};
}

Result<std::shared_ptr<PseudoTerminal>> spawn_pty_shell(const std::string& shell, uint16_t columns, uint16_t rows) {
  JX_ASSIGN_OR_RETURN(std::unique_ptr<PseudoConsole> console, spawn_pseudo_console(shell, columns, rows));
  auto terminal = std::make_shared<PseudoTerminal>();
  terminal->shell = shell;
  terminal->console = std::move(console);
  return terminal;
}

Status write_pseudo_console(PseudoTerminal& terminal, ByteView bytes) { return terminal.console->write(bytes); }

Status resize_pseudo_console(PseudoTerminal& terminal, uint16_t columns, uint16_t rows) {
  return terminal.console->resize(columns, rows);
}

void close_pseudo_console(PseudoTerminal& terminal) {
  // The flag goes first, so a read that still returns data while the console closes is the
  // reader's last one.
  terminal.stop->store(true);
  terminal.console->close();
}

std::string PseudoTerminal::end_text() const {
  std::lock_guard lock(end_mutex_);
  return end_text_;
}

void PseudoTerminal::set_end_text(std::string text) {
  std::lock_guard lock(end_mutex_);
  end_text_ = std::move(text);
}

TerminalInputWriter::TerminalInputWriter(std::shared_ptr<PseudoTerminal> terminal) : terminal_(std::move(terminal)) {}

Result<std::unique_ptr<TerminalInputWriter>> TerminalInputWriter::start(std::shared_ptr<PseudoTerminal> terminal) {
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<TerminalInputWriter> writer(new TerminalInputWriter(std::move(terminal)));
  // The thread holds a plain pointer. It stays valid because moving the unique_ptr does not move
  // the object, and the destructor joins before any member goes away.
  JX_ASSIGN_OR_RETURN(writer->thread_, spawn_thread("jx-term-write", [raw = writer.get()] { raw->run(); }));
  return writer;
}

TerminalInputWriter::~TerminalInputWriter() {
  {
    // Set under the mutex so that run() cannot check its condition, miss the change and then sleep
    // through the notify.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool TerminalInputWriter::enqueue(ByteView bytes) {
  {
    std::lock_guard lock(mutex_);
    // The batch being written counts too. With 1,000,000 bytes in writing and 48,576 queued the
    // total is exactly the limit of 1,048,576, and one more byte is refused.
    if (queued_.size() + writing_ + bytes.size() > kTerminalInputLimitBytes) return false;
    queued_.insert(queued_.end(), bytes.begin(), bytes.end());
  }
  wake_.notify_one();
  return true;
}

size_t TerminalInputWriter::waiting_bytes() const {
  // Both parts are read under one lock, so a batch moving from queued_ to writing_ is neither
  // missed nor counted twice.
  std::lock_guard lock(mutex_);
  return queued_.size() + writing_;
}

void TerminalInputWriter::run() {
  Bytes batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // Coming back here means the previous batch was written, so its bytes stop counting against
      // the limit.
      writing_ = 0;
      wake_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
      // Stopping wins over queued input: bytes still waiting are discarded, not written to a
      // closed console.
      if (stopping_) return;
      // Swapping takes the whole queue in constant time and hands the emptied buffer back for
      // reuse. The write then runs without the lock, so enqueue() never waits for the shell.
      batch.swap(queued_);
      queued_.clear();
      writing_ = batch.size();
    }
    // Waits while the shell does not read; closing the console ends the wait. A write error
    // means the shell is gone: its reader reports the end.
    if (!write_pseudo_console(*terminal_, batch).ok()) {
      std::lock_guard lock(mutex_);
      writing_ = 0;
      return;
    }
    batch.clear();
  }
}

namespace {

// Reads until the output ends, a stop flag is set or `deliver` refuses.
template <typename Deliver>
void read_terminal_output(PseudoTerminal& terminal, const StopFlag& session_stop, Deliver deliver) {
  // The view passed to `deliver` points into this buffer and is overwritten by the next read, so
  // both callers copy the bytes.
  uint8_t buffer[kTerminalReadBytes];
  while (!terminal.stop->load()) {
    Result<size_t> n = terminal.console->read(buffer);
    // A read error and a read of zero bytes both count as the end of the output.
    if (!n.ok() || *n == 0) return;
    if (!deliver(ByteView(buffer, *n))) return;
    // May be null. It is checked after delivery, so the piece already read is still handed on.
    if (session_stop && session_stop->load()) return;
  }
}

}  // namespace

void pty_output_to_peer(const TransportSender& sender, const StopFlag& session_stop,
                        const std::shared_ptr<PseudoTerminal>& terminal) {
  // The callback always returns true, so the end of the output or a stop flag ends this loop. The
  // Close after it reads the end text only then, which is why a special reason must be set before
  // the console is closed.
  read_terminal_output(*terminal, session_stop, [&](ByteView bytes) {
    (void)send_terminal_message(sender, TerminalMsg::Output{Bytes(bytes.begin(), bytes.end())});
    return true;
  });
  (void)send_terminal_message(sender, TerminalMsg::Close{terminal->end_text()});
}

void pty_output_to_channel(Sender<Bytes> output, const std::shared_ptr<PseudoTerminal>& terminal) {
  read_terminal_output(*terminal, nullptr, [&](ByteView bytes) {
    // Only a closed channel ends the reader; any other send status lets it read on.
    return output.try_send(Bytes(bytes.begin(), bytes.end())) != SendStatus::kClosed;
  });
}

HostTerminal::HostTerminal(StopFlag session_stop) : session_stop_(std::move(session_stop)) {}

HostTerminal::~HostTerminal() { close(); }

// Tells whether the slot is filled. A shell that exited by itself still counts until a Close, a
// new Open or close() empties the slot.
bool HostTerminal::running() const {
  std::lock_guard lock(mutex_);
  return terminal_ != nullptr;
}

void HostTerminal::take_and_close() {
  std::shared_ptr<PseudoTerminal> terminal;
  std::unique_ptr<TerminalInputWriter> input;
  JoinHandle reader;
  {
    // The members are moved out under the lock and torn down after it, so running() does not wait
    // for the joins. A second call finds the slot empty.
    std::lock_guard lock(mutex_);
    terminal = std::move(terminal_);
    input = std::move(input_);
    reader = std::move(reader_);
  }
  // Must come before the joins: the writer may be blocked in a write and the reader in a read, and
  // closing the console is what ends both.
  if (terminal) close_pseudo_console(*terminal);
  input.reset();  // a write in progress ended with the console
  // The reader has been woken; waiting keeps its final Close ahead of a new terminal's output.
  reader.join();
}

void HostTerminal::close() { take_and_close(); }

void HostTerminal::handle_terminal(const TerminalMsg& message, const TransportSender& sender) {
  if (const auto* open = std::get_if<TerminalMsg::Open>(&message.value)) {
    // An Open replaces the running shell. The old one is fully gone before the new one starts, and
    // if the start then fails the slot stays empty.
    take_and_close();
    TerminalSize size = clamp_terminal_size(open->cols, open->rows);
    Result<std::shared_ptr<PseudoTerminal>> started = spawn_pty_shell(default_shell_path(), size.columns, size.rows);
    if (!started.ok()) {
      log_line(format_text(kTerminalStartFailedLog, {started.error().text}));
      (void)send_terminal_message(sender, TerminalMsg::Opened{false, started.error().text, ""});
      return;
    }
    std::shared_ptr<PseudoTerminal> terminal = std::move(started).value();
    Result<std::unique_ptr<TerminalInputWriter>> writer = TerminalInputWriter::start(terminal);
    // A failed writer start is carried into `reader`, so one check below covers both threads. The
    // lambda owns copies of all it uses and never touches this HostTerminal.
    Result<JoinHandle> reader = writer.ok() ? spawn_thread("jx-term-read", [sender, stop = session_stop_, terminal] {
      pty_output_to_peer(sender, stop, terminal);
    })
                                            : Result<JoinHandle>(writer.error());
    if (!reader.ok()) {
      // Closes the console before the return destroys `writer`, whose destructor joins its thread.
      close_pseudo_console(*terminal);
      log_line(format_text(kTerminalStartFailedLog, {reader.error().text}));
      (void)send_terminal_message(sender, TerminalMsg::Opened{false, reader.error().text, ""});
      return;
    }
    // The slot is filled only once both threads run, so it never holds a half-started terminal.
    std::lock_guard lock(mutex_);
    terminal_ = std::move(terminal);
    input_ = std::move(writer).value();
    reader_ = std::move(reader).value();
  } else if (const auto* input = std::get_if<TerminalMsg::Input>(&message.value)) {
    std::shared_ptr<PseudoTerminal> terminal;
    // Stays true when there is no terminal, so input without a shell is ignored and not taken for
    // an overflow.
    bool queued = true;
    {
      std::lock_guard lock(mutex_);
      terminal = terminal_;
      if (input_) queued = input_->enqueue(input->data);
    }
    // Handled after the lock is released, because take_and_close() locks the same mutex. The end
    // text is set before closing so that the reader's final Close carries it.
    if (terminal && !queued) {
      // The shell stopped reading and the viewer keeps typing: end the terminal and say why.
      terminal->set_end_text(std::string(kTerminalInputOverflow));
      log_line(kTerminalInputOverflow);
      take_and_close();
    }
  } else if (const auto* resize = std::get_if<TerminalMsg::Resize>(&message.value)) {
    std::shared_ptr<PseudoTerminal> terminal;
    {
      std::lock_guard lock(mutex_);
      terminal = terminal_;
    }
    TerminalSize size = clamp_terminal_size(resize->cols, resize->rows);
    // Works on a copy of the pointer outside the lock; the copy keeps the terminal alive during
    // the call.
    if (terminal) (void)resize_pseudo_console(*terminal, size.columns, size.rows);
  } else if (std::holds_alternative<TerminalMsg::Close>(message.value)) {
    take_and_close();
    log_line(kTerminalClosedLog);
  }
  // Opened and Output from the viewer mean nothing here.
}

std::string quoted_escaped(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

Result<std::string> run_term_selftest(Clock& clock) {
  JX_ASSIGN_OR_RETURN(std::shared_ptr<PseudoTerminal> terminal, spawn_pty_shell(default_shell_path(), 120, 40));
  auto [output_tx, output_rx] = make_channel<Bytes>();
  // The sender moves into the thread, so the channel disconnects when the reader returns and the
  // loop below can notice it.
  Result<JoinHandle> started = spawn_thread("jx-term-read", [output_tx = std::move(output_tx), terminal]() mutable {
    pty_output_to_channel(std::move(output_tx), terminal);
  });
  if (!started.ok()) {
    close_pseudo_console(*terminal);
    return std::move(started).error();
  }
  JoinHandle reader = std::move(started).value();
  // Every return after the reader has started goes through this: close first to wake the reader,
  // then join it.
  auto finish = [&] {
    close_pseudo_console(*terminal);
    reader.join();
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  (void)resize_pseudo_console(*terminal, 132, 43);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  if (Status written = write_pseudo_console(*terminal, as_bytes("echo jx-term-ok\r\n")); !written.ok()) {
    finish();
    return std::move(written).error();
  }
  Bytes collected;
  std::string text;
  const int64_t deadline = clock.monotonic_ms() + 6000;
  while (clock.monotonic_ms() < deadline) {
    // The short wait lets the loop look at the deadline again, so it overruns by about 250 ms at
    // most.
    Received<Bytes> piece = output_rx.recv_for(std::chrono::milliseconds(250));
    if (piece.ok()) {
      collected.insert(collected.end(), piece.value->begin(), piece.value->end());
      // Decodes everything collected so far, not just the new piece, because a UTF-8 character can
      // be split between two reads.
      text = utf8_lossy(collected);
      if (text.find("43 132") != std::string::npos) break;
    } else if (piece.status == RecvStatus::kDisconnected) {
      break;  // the shell's output ended
    }
  }
  finish();
  if (text.find("jx-term-ok") != std::string::npos) return text;
  return Error(format_text(kSelftestNoEcho, {quoted_escaped(text)}));
}

}  // namespace jx
