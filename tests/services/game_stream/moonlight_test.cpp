/*
 * Checks how Moonlight's settings are loaded and saved, how a stream size is computed, and how the
 * program is found and its command line built. The launch test runs against a temporary folder
 * tree of stub programs and a launch function that records each request and then fails, so no
 * process starts. Its steps build on each other: programs added early decide which path later
 * launches use, and the recorded list grows with each launch that gets that far.
 */
#include "services/game_stream/moonlight.h"

#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/test_env.h"

namespace jx::moonlight_test {
namespace {

namespace fs = std::filesystem;

// Creates absent parent folders and replaces existing content. The stream is a temporary, so the
// file is flushed and closed before the function returns.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Gives the owner read, write and execute permission, so the stub is an executable file and not
// just a file with the right name.
void make_program(const fs::path& path) {
  write(path, "#!/bin/sh\n");
  fs::permissions(path, fs::perms::owner_all);
}

// Launches nothing; keeps what it was asked to start.
struct RecordingLauncher {
  // Shared with the functions that fn() returns, so a copy stored in GameStreamPrograms appends to
  // the same list the test reads.
  std::shared_ptr<std::vector<LaunchSpec>> started = std::make_shared<std::vector<LaunchSpec>>();
  ProcessLaunchFn fn() {
    return [started = started](const LaunchSpec& spec) -> Result<std::unique_ptr<LaunchedProcess>> {
      started->push_back(spec);
      return Error("not started in this test");
    };
  }
};

TEST(MoonlightSettings, LoadAndSave) {
  testing::TempDir dir;
  // The folder holds no settings file yet, which loads as the defaults.
  EXPECT_EQ(load_moonlight_settings(dir.path()), MoonlightSettings{});
  struct Case {
    const char* file;
    MoonlightSettings expected;
  };
  // Fields are read one by one: an app of the wrong type (7) loads as "Desktop" while its
  // neighbours are kept, yet an app given as "" stays empty. Text that is no JSON object gives the
  // defaults. Host, app and executable are trimmed, but identity keeps its spaces.
  const Case cases[] = {
      {"{\"host\":\"h\",\"app\":7,\"executable\":\"/x\",\"identity\":\"ID\"}", {"h", "Desktop", "/x", "ID"}},
      {"{\"app\":\"\"}", {"", "", "", ""}},
      {"not json", {}},
      {"[1,2]", {}},
      // A file edited by hand: padded texts load as saving would write them.
      {"{\"host\":\"h   \",\"app\":\" Desktop\",\"executable\":\" /x \",\"identity\":\" ID\"}",
       {"h", "Desktop", "/x", " ID"}},
  };
  for (const Case& c : cases) {
    write(dir.path() / "moonlight.json", c.file);
    const MoonlightSettings loaded = load_moonlight_settings(dir.path());
    EXPECT_EQ(loaded, c.expected) << c.file;
    // What loads saves and loads again unchanged.
    ASSERT_TRUE(save_moonlight_settings(dir.path() / "again", loaded).ok());
    EXPECT_EQ(load_moonlight_settings(dir.path() / "again"), loaded) << c.file;
  }
  MoonlightSettings settings{"  10.0.0.5:47989 ", " Steam Big Picture ", " ", " id "};
  ASSERT_TRUE(save_moonlight_settings(dir.path() / "new", settings).ok());
  EXPECT_EQ(load_moonlight_settings(dir.path() / "new"),
            (MoonlightSettings{"10.0.0.5:47989", "Steam Big Picture", "", " id "}));
}

TEST(MoonlightSettings, Resolution) {
  struct Case {
    uint16_t edge;
    std::optional<MoonlightAspect> aspect;
    const char* expected;
  };
  // The edge is the longer side and the aspect gives the other: 1000 at 4:3 is 1000x750, at 3:4 it
  // is 750x1000. No aspect, or 0:0, means 16:9, so 1000 gives 562.5 and becomes 562. Sides come
  // out even and at least 2, so 65535 becomes 65536, which no longer fits in uint16_t. The large
  // 4:3 aspect also overflows 32 bits if multiplied by the edge without widening.
  const Case cases[] = {
      {1920, std::nullopt, "1920x1080"},
      {1280, std::nullopt, "1280x720"},
      {1000, MoonlightAspect{4, 3}, "1000x750"},
      {1000, MoonlightAspect{0, 0}, "1000x562"},
      {1000, MoonlightAspect{3, 4}, "750x1000"},
      {65535, MoonlightAspect{4'000'000'000u, 3'000'000'000u}, "65536x49152"},
      {0, std::nullopt, "2x2"},
  };
  for (const Case& c : cases) EXPECT_EQ(moonlight_resolution(c.edge, c.aspect), c.expected) << c.edge;
}

TEST(MoonlightLauncher, ProgramArgumentsAndFolder) {
  testing::TempDir dir;
  GameStreamPrograms programs;
  programs.program_dir = dir.path() / "program";
  programs.install_dirs = {dir.path() / "usr-bin"};
  programs.data_dir = dir.path() / "data";
  RecordingLauncher launcher;
  programs.launch = launcher.fn();
  // In order: application, bitrate, longer edge, frame rate and aspect, as the expected arguments
  // further down show.
  const MoonlightStream stream{"Desktop", 20000, 1920, 60, std::nullopt};

  // Nothing installed.
  Status started = launch_moonlight("", "10.0.0.5", stream, programs);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().text, kMoonlightNotFound);

  // Installed, then bundled (which comes first).
  make_program(dir.path() / "usr-bin" / "moonlight");
  EXPECT_EQ(find_moonlight("", programs).value(), dir.path() / "usr-bin" / "moonlight");
  make_program(dir.path() / "program" / "engines" / "Moonlight" / "moonlight");
  EXPECT_EQ(find_moonlight("", programs).value(), dir.path() / "program" / "engines" / "Moonlight" / "moonlight");

  // A configured path: absolute, named moonlight in any case, an existing file.
  make_program(dir.path() / "custom" / "MOONLIGHT");
  make_program(dir.path() / "custom" / "other");
  EXPECT_TRUE(find_moonlight((dir.path() / "custom" / "MOONLIGHT").string(), programs).ok());
  // The bundled and installed copies both exist by now, so these errors show that a bad configured
  // path is refused and not replaced by a program found elsewhere.
  for (std::string configured : {std::string("custom/MOONLIGHT"), (dir.path() / "custom" / "other").string(),
                                 (dir.path() / "custom" / "moonlight-missing").string()}) {
    auto found = find_moonlight(configured, programs);
    ASSERT_FALSE(found.ok()) << configured;
    EXPECT_EQ(found.error().text, kMoonlightPathInvalid);
  }

  // The stream arguments, as typed hosts with a port, in the pairing folder.
  started = launch_moonlight("", " 192.168.1.20:47989 ", stream, programs);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().text, "无法启动 Moonlight：not started in this test");
  // One entry, because the first attempt, with nothing installed, ended before reaching the launch
  // function.
  ASSERT_EQ(launcher.started->size(), 1u);
  // Refers into the recorded vector. The next launch appends to it and may move its elements, so
  // spec must not be read after that.
  const LaunchSpec& spec = launcher.started->back();
  EXPECT_EQ(spec.program, (dir.path() / "program" / "engines" / "Moonlight" / "moonlight").string());
  EXPECT_EQ(spec.arguments, (std::vector<std::string>{"stream", "192.168.1.20:47989", "Desktop", "--resolution",
                                                      "1920x1080", "--bitrate", "20000", "--fps", "60"}));
  EXPECT_EQ(spec.working_directory, (dir.path() / "data" / "moonlight-client").string());
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "data" / "moonlight-client" / "portable.dat"));

  // An existing marker is kept as it is.
  write(dir.path() / "data" / "moonlight-client" / "portable.dat", "kept");
  (void)launch_moonlight("", "h", MoonlightPair{}, programs);
  EXPECT_EQ(read_file(dir.path() / "data" / "moonlight-client" / "portable.dat").value(), "kept");
  EXPECT_EQ(launcher.started->back().arguments, (std::vector<std::string>{"pair", "h"}));

  started = launch_moonlight("", "bad host:", stream, programs);
  EXPECT_EQ(started.error().text, kMoonlightHostInvalid);
}

TEST(MoonlightLauncher, ApplicationNames) {
  struct Case {
    std::string app;
    bool accepted;
  };
  // Refused are blank names, a leading dash, which a command line could take for an option, and
  // control characters, including U+0080 (bytes c2 80). The literal is split before "b" because a
  // hex escape would otherwise take the b as another digit.
  const Case cases[] = {{"Desktop", true},           {"Steam Big Picture", true}, {"", false},     {"  ", false},
                        {"-fullscreen", false},      {"a\tb", false},             {"a\x7f", false}, {"a\xc2\x80" "b", false},
                        {"桌面", true}};
  for (const Case& c : cases) {
    auto arguments = moonlight_arguments("h", MoonlightStream{c.app, 1, 1, 1, std::nullopt});
    EXPECT_EQ(arguments.ok(), c.accepted) << c.app;
    if (!arguments.ok()) {
      EXPECT_EQ(arguments.error().text, kMoonlightAppInvalid);
    }
  }
}

}  // namespace
}  // namespace jx::moonlight_test
