#include "session/telnet_server.h"

#include <algorithm>

namespace jx {

using namespace telnet;

Bytes TelnetServer::greeting() { return {kIac, kWill, kOptionEcho, kIac, kWill, kOptionSuppressGoAhead}; }

bool* TelnetServer::own_option(uint8_t option) {
  if (option == kOptionEcho) return &echo_;
  if (option == kOptionSuppressGoAhead) return &suppress_go_ahead_;
  return nullptr;
}

// Answers only what changes a state (RFC 854: a request for the mode in effect is not
// acknowledged), so that two ends never answer each other in a loop.
void TelnetServer::negotiate(uint8_t option, Bytes& to_client) {
  bool* own = own_option(option);
  auto answer = [&](uint8_t verb) { to_client.insert(to_client.end(), {kIac, verb, option}); };
  switch (verb_) {
    case kDo:  // the client asks this end to use `option`
      if (own == nullptr) {
        answer(kWont);
      } else if (!*own) {
        *own = true;
        answer(kWill);
      }
      break;
    case kDont:
      if (own != nullptr && *own) {
        *own = false;
        answer(kWont);
      }
      break;
    case kWill:  // the client offers an option of its own: none is wanted
      answer(kDont);
      break;
    default:  // kWont: the client's options are off already
      break;
  }
}

void TelnetServer::from_client(ByteView bytes, Bytes& to_shell, Bytes& to_client) {
  for (const uint8_t byte : bytes) {
    switch (state_) {
      case State::kAfterCr:
        state_ = State::kData;
        if (byte == '\n' || byte == '\0') break;
        [[fallthrough]];
      case State::kData:
        if (byte == kIac) {
          state_ = State::kCommand;
        } else {
          to_shell.push_back(byte);
          if (byte == '\r') state_ = State::kAfterCr;
        }
        break;
      case State::kCommand:
        if (byte == kIac) {  // an escaped 0xFF
          to_shell.push_back(kIac);
          state_ = State::kData;
        } else if (byte >= kWill) {
          verb_ = byte;
          state_ = State::kOption;
        } else if (byte == kSubBegin) {
          state_ = State::kSub;
        } else {  // NOP, data mark, break, interrupt, go-ahead and the rest: nothing for the shell
          state_ = State::kData;
        }
        break;
      case State::kOption:
        negotiate(byte, to_client);
        state_ = State::kData;
        break;
      case State::kSub:
        if (byte == kIac) state_ = State::kSubIac;
        break;
      case State::kSubIac:
        state_ = byte == kSubEnd ? State::kData : State::kSub;
        break;
    }
  }
}

void TelnetServer::escape_output(ByteView output, Bytes& out) {
  out.reserve(out.size() + output.size() + static_cast<size_t>(std::count(output.begin(), output.end(), kIac)));
  for (const uint8_t byte : output) {
    out.push_back(byte);
    if (byte == kIac) out.push_back(kIac);
  }
}

}  // namespace jx
