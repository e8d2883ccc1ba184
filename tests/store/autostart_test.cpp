/*
 * Checks the desktop entry that starts the program with the user's session, from the file on disk
 * down to its quoting. AutostartTest redirects the configuration folder, so switching the entry on
 * and off touches only a temporary one. The two plain tests work on text alone: how a path is
 * written into the Exec line, and which entry texts count as usable.
 */
#include "store/autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/files.h"
#include "support/test_env.h"

namespace jx::autostart_test {
namespace {

// Points XDG_CONFIG_HOME at a fresh folder for one test.
class AutostartTest : public ::testing::Test {
 protected:
  AutostartTest() {
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) old_ = v;
    // An empty variable and an unset one both leave old_ empty, so this flag tells the destructor
    // which of the two to restore.
    had_old_ = std::getenv("XDG_CONFIG_HOME") != nullptr;
    ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
  }
  ~AutostartTest() override {
    if (had_old_) {
      ::setenv("XDG_CONFIG_HOME", old_.c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }
  // Initialised before the constructor body, which needs its path, and destroyed after the
  // destructor body has put the variable back.
  testing::TempDir dir_;
  std::string old_;
  bool had_old_ = false;
};

TEST_F(AutostartTest, EntryTurnsOnAndOff) {
  EXPECT_EQ(autostart_entry_path(), dir_.path() / "autostart" / "chenglan-remote.desktop");
  EXPECT_FALSE(autostart_enabled());
  ASSERT_TRUE(set_autostart(true, "/opt/chenglan remote/chenglan").ok());
  EXPECT_TRUE(autostart_enabled());
  auto text = read_file(autostart_entry_path());
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("\nExec=\"/opt/chenglan remote/chenglan\" --tray\n"), std::string::npos);
  ASSERT_TRUE(set_autostart(false, "").ok());
  EXPECT_FALSE(autostart_enabled());
  EXPECT_TRUE(set_autostart(false, "").ok());  // already off
}

// Escaping happens twice: the command quoting turns one backslash into two and % into %%, then the
// string escape doubles each backslash again, so a single backslash in the path ends as four in
// the file while %% stays.
TEST(AutostartExec, QuotesAndEscapesThePath) {
  struct Case {
    const char* path;
    const char* exec;        // the command before the string escape
    const char* file_line;   // as written in the file
  } cases[] = {
      {"/usr/bin/jx", R"("/usr/bin/jx" --tray)", R"(Exec="/usr/bin/jx" --tray)"},
      {"/a b/$x`y\"z", R"("/a b/\$x\`y\"z" --tray)", R"(Exec="/a b/\\$x\\`y\\"z" --tray)"},
      {"/p\\q/100%", R"("/p\\q/100%%" --tray)", R"(Exec="/p\\\\q/100%%" --tray)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(autostart_exec_command(c.path), c.exec) << c.path;
    auto text = autostart_entry_text(c.path);
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find(std::string("\n") + c.file_line + "\n"), std::string::npos) << *text;
  }
  EXPECT_FALSE(autostart_entry_text("/bad\npath").ok());
}

// An entry counts only when its first group is [Desktop Entry] and that group holds a non-empty
// Exec; Hidden=true, a key before the group or a line without = rejects the whole text.
TEST(AutostartEntry, WellFormedness) {
  struct Case {
    const char* label;
    const char* text;
    bool want;
  } cases[] = {
      {"minimal", "[Desktop Entry]\nExec=\"/x\" --tray\n", true},
      {"comments first", "# c\n\n[Desktop Entry]\nType=Application\nExec=x\n", true},
      {"empty exec", "[Desktop Entry]\nExec=\n", false},
      {"no exec", "[Desktop Entry]\nType=Application\n", false},
      {"hidden", "[Desktop Entry]\nExec=x\nHidden=true\n", false},
      {"exec in another group", "[Desktop Entry]\nType=Application\n[Other]\nExec=x\n", false},
      {"other group first", "[Other]\nExec=x\n[Desktop Entry]\nExec=x\n", false},
      {"key before group", "Exec=x\n[Desktop Entry]\nExec=x\n", false},
      {"line without =", "[Desktop Entry]\nExec=x\ngarbage\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(autostart_entry_is_well_formed(c.text), c.want) << c.label;
}

}  // namespace
}  // namespace jx::autostart_test
