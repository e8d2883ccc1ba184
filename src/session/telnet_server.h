#pragma once
// The server's side of telnet (RFC 854, 857, 858) on the local terminal program's connection.
//
// The program opens that connection with `telnet 127.0.0.1 PORT`. Left alone, telnet echoes each
// line itself while the remote shell's terminal echoes it too, so every line shows twice. This
// end therefore offers, as telnet servers do, to echo (WILL ECHO) and to suppress go-ahead
// (WILL SUPPRESS-GO-AHEAD): telnet then stops echoing and sends each key as it is typed. Every
// other option is refused. The client's commands and negotiation never reach the shell; its
// Enter (CR LF or CR NUL) reaches it as one CR. A raw client such as nc sees the six bytes of
// the offer before the shell's first output.
//
// Socket-free. One `TelnetServer` per connection, used by the thread that reads it.

#include <cstdint>

#include "base/bytes.h"

namespace jx {

namespace telnet {
inline constexpr uint8_t kIac = 255;
inline constexpr uint8_t kDont = 254;
inline constexpr uint8_t kDo = 253;
inline constexpr uint8_t kWont = 252;
inline constexpr uint8_t kWill = 251;
inline constexpr uint8_t kSubBegin = 250;
inline constexpr uint8_t kSubEnd = 240;
inline constexpr uint8_t kOptionEcho = 1;
inline constexpr uint8_t kOptionSuppressGoAhead = 3;
}  // namespace telnet

class TelnetServer {
 public:
  // What the client is sent as soon as it connects: IAC WILL ECHO, IAC WILL SUPPRESS-GO-AHEAD.
  static Bytes greeting();

  // The client's bytes split into what the shell gets (appended to `to_shell`) and the answers
  // to the client's negotiation (appended to `to_client`). A command cut between two reads is
  // completed by the next.
  void from_client(ByteView bytes, Bytes& to_shell, Bytes& to_client);

  // The shell's output as the client reads it: each 0xFF doubled (IAC IAC), appended to `out`.
  static void escape_output(ByteView output, Bytes& out);

 private:
  enum class State : uint8_t {
    kData,
    kAfterCr,   // a CR went to the shell: a following LF or NUL is the rest of the client's Enter
    kCommand,   // after IAC
    kOption,    // after IAC and a negotiation verb (`verb_`)
    kSub,       // inside IAC SB … IAC SE
    kSubIac,    // after IAC inside a subnegotiation
  };

  void negotiate(uint8_t option, Bytes& to_client);
  // Whether this end's `option` (echo or suppress-go-ahead) is on; null for any other option.
  bool* own_option(uint8_t option);

  State state_ = State::kData;
  uint8_t verb_ = 0;
  // Offered in the greeting; the client may turn them off and on again.
  bool echo_ = true;
  bool suppress_go_ahead_ = true;
};

}  // namespace jx
