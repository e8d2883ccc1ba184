#pragma once
// The stand-in Sunshine (tools/test_sunshine) as a child process of the test, and the "moonlight"
// script through which the program starts the stand-in Moonlight (tools/test_moonlight). A test
// binary that includes this header defines JX_TEST_SUNSHINE_PATH and JX_TEST_MOONLIGHT_PATH.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/result.h"
#include "support/tool_process.h"

namespace jx::testing {

class StandInSunshine : public ToolProcess {
 public:
  // Starts the stand-in with `args` and waits until it listens. Error: its "error ..." line.
  static Result<std::unique_ptr<StandInSunshine>> start(std::vector<std::string> args) {
    auto sunshine = std::make_unique<StandInSunshine>();
    args.insert(args.begin(), {JX_TEST_SUNSHINE_PATH, "--quit-on-eof"});
    JX_TRY(sunshine->spawn(std::move(args)));
    const auto first = sunshine->wait_event([](std::string_view line) { return line == "ready" || line.rfind("error", 0) == 0; });
    if (!first || *first != "ready") return Error("stand-in Sunshine did not start: " + first.value_or("no answer"));
    return sunshine;
  }
  // The addresses that reached it, one "peer tcp|udp PORT ADDRESS" line each.
  std::vector<std::string> peers() const { return events(starts_with("peer ")); }
  // Its line for the finished echo connection on `port`, waiting for it ("" when none came).
  std::string tcp_line(int port) {
    return wait_event(starts_with("tcp " + std::to_string(port) + " from ")).value_or("");
  }
  // Its lines for the finished echo connections on `port`, waiting until `count` have come
  // (fewer when they did not in time).
  std::vector<std::string> tcp_lines(int port, size_t count) {
    const EventMatch match = starts_with("tcp " + std::to_string(port) + " from ");
    std::vector<std::string> lines;
    eventually([&] { return (lines = events(match)).size() >= count; });
    return lines;
  }
};

// Writes `folder`/moonlight, a script that starts the stand-in Moonlight with `options` (its own,
// before "--") and the arguments the script was given; returns the script's path.
inline std::filesystem::path write_moonlight_script(const std::filesystem::path& folder,
                                                    const std::vector<std::string>& options) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path script = folder / "moonlight";
  std::ofstream out(script);
  out << "#!/bin/sh\nexec '" << JX_TEST_MOONLIGHT_PATH << "'";
  for (const std::string& option : options) out << " '" << option << "'";
  out << " -- \"$@\"\n";
  out.close();
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

// The lines of the stand-in Moonlight's log (none when it has not written one). A last line
// without its line break is still being written and is left out.
inline std::vector<std::string> moonlight_log_lines(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line) && !in.eof();) lines.push_back(line);
  return lines;
}

// The first line of `lines` that begins with `prefix`, or "".
inline std::string line_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& line : lines) {
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return "";
}

// The words of a line.
inline std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace jx::testing
