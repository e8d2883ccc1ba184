// The telnet server's side of the local terminal connection, socket-free: what the shell gets of
// the client's bytes, the answers to its negotiation, and the escaping of the shell's output.

#include "session/telnet_server.h"

#include "base/bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace jx::telnet_server_test {
namespace {

using namespace telnet;

// These four commands are two bytes long, IAC and the code, with no option byte after them. A
// parser that expected one would swallow the text that follows.
constexpr uint8_t kNop = 241;
constexpr uint8_t kInterrupt = 244;
constexpr uint8_t kAreYouThere = 246;
constexpr uint8_t kGoAhead = 249;
// The cases below expect a refusal when the client proposes any of these options, except linemode:
// it appears only in a WONT, which gets no answer.
constexpr uint8_t kOptionStatus = 5;
constexpr uint8_t kOptionTerminalType = 24;
constexpr uint8_t kOptionWindowSize = 31;
constexpr uint8_t kOptionLinemode = 34;


// Lets one read mix text with raw telnet bytes.
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(TelnetServer, TheGreetingOffersEchoAndSuppressGoAhead) {
  EXPECT_EQ(TelnetServer::greeting(), (Bytes{kIac, kWill, kOptionEcho, kIac, kWill, kOptionSuppressGoAhead}));
}

TEST(TelnetServer, ClientBytesSplitIntoShellInputAndAnswers) {
  struct Case {
    const char* what;
    // Where a read ends is part of the case: a pending CR, IAC or subnegotiation has to survive
    // until the next call.
    std::vector<Bytes> reads;  // as they arrive, one read each
    Bytes to_shell;
    Bytes to_client;
  };
  // Strings holding a NUL pass their length, since a plain literal would end there. In the echo
  // case the greeting's offer counts as on, so the first DONT is answered with WONT and the repeat
  // with nothing, then DO likewise with one WILL. Answering only changes keeps two ends from
  // replying to each other forever.
  const Case cases[] = {
      {"Enter as CR NUL", {to_bytes(std::string("ls\r\0", 4))}, to_bytes("ls\r"), {}},
      {"Enter as CR LF", {to_bytes("ls\r\n")}, to_bytes("ls\r"), {}},
      {"Enter cut between two reads", {to_bytes("ls\r"), to_bytes("\n"), to_bytes(std::string("pwd\r\0", 5))}, to_bytes("ls\rpwd\r"), {}},
      {"a CR before other text stays", {to_bytes("a\rb")}, to_bytes("a\rb"), {}},
      {"a bare LF passes", {to_bytes("ls\n")}, to_bytes("ls\n"), {}},
      {"the client takes the offer: nothing to answer",
       {Bytes{kIac, kDo, kOptionEcho, kIac, kDo, kOptionSuppressGoAhead}},
       {},
       {}},
      {"the client's own options are refused",
       {Bytes{kIac, kWill, kOptionWindowSize, kIac, kWill, kOptionTerminalType, kIac, kWont, kOptionLinemode}},
       {},
       Bytes{kIac, kDont, kOptionWindowSize, kIac, kDont, kOptionTerminalType}},
      {"an option this end does not have is refused",
       {Bytes{kIac, kDo, kOptionStatus, kIac, kDont, kOptionStatus}},
       {},
       Bytes{kIac, kWont, kOptionStatus}},
      {"echo turned off once, then on again",
       {Bytes{kIac, kDont, kOptionEcho, kIac, kDont, kOptionEcho, kIac, kDo, kOptionEcho, kIac, kDo, kOptionEcho}},
       {},
       Bytes{kIac, kWont, kOptionEcho, kIac, kWill, kOptionEcho}},
      {"a subnegotiation with an escaped 0xFF, cut across reads",
       {to_bytes("a"), Bytes{kIac, kSubBegin, kOptionWindowSize, 0, 80, kIac}, Bytes{kIac, 0, 24, kIac},
        join({Bytes{kSubEnd}, to_bytes("b")})},
       to_bytes("ab"),
       {}},
      {"commands between the text", {join({to_bytes("x"), Bytes{kIac, kNop, kIac, kInterrupt, kIac, kAreYouThere, kIac, kGoAhead}, to_bytes("y")})},
       to_bytes("xy"),
       {}},
      {"an escaped 0xFF is one data byte", {Bytes{'a', kIac, kIac, 'b'}}, Bytes{'a', kIac, 'b'}, {}},
      {"a negotiation cut into three reads", {Bytes{kIac}, Bytes{kDo}, Bytes{kOptionStatus, 'z'}}, to_bytes("z"),
       Bytes{kIac, kWont, kOptionStatus}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server for each case, because option and parser state carry over between calls.
    TelnetServer server;
    Bytes to_shell;
    Bytes to_client;
    // Both buffers collect over all reads, so this relies on from_client appending to them.
    for (const Bytes& read : c.reads) server.from_client(read, to_shell, to_client);
    EXPECT_EQ(to_shell, c.to_shell);
    EXPECT_EQ(to_client, c.to_client);
  }
}

TEST(TelnetServer, OutputDoublesEach0xFF) {
  // The prompt already in the buffer shows that escaping appends rather than overwrites.
  Bytes out = to_bytes("$ ");
  TelnetServer::escape_output(Bytes{'a', kIac, kIac, 'b', kIac}, out);
  // Five input bytes, three of them 0xFF, become eight after the two of the prompt. Adjacent 0xFF
  // bytes are doubled separately, or the client would take the pair for one.
  EXPECT_EQ(out, (Bytes{'$', ' ', 'a', kIac, kIac, kIac, kIac, 'b', kIac, kIac}));
}

}  // namespace
}  // namespace jx::telnet_server_test
