/*
 * Checks how the device gets its nine-digit ID and keeps it, and how the temporary codes and the
 * device name are made. load_or_create_device_id uses a well-formed stored ID as it is; otherwise
 * it derives one from the wall clock and writes it, setting aside a file that has content but no
 * usable ID. The fake clock therefore fixes the ID a test expects. The codes use the monotonic
 * clock instead, so their age does not depend on the wall time.
 */
#include "store/identity.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/text.h"
#include "store_fixture.h"
#include "support/fake_clock.h"

namespace jx::identity_test {
namespace {

using testing::StoreTest;

// Looks for the quoted key, a colon and a quoted value without checking the rest, so a missing
// closing brace does no harm, while a value without its closing quote gives none. The quotes
// belong to the key, which is why "ident" is passed over for "id".
TEST(JsonStringField, IsAPlainTextSearch) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"id":"987654321"})", "987654321"},
      {R"({"id" : "987654321"})", "987654321"},
      {R"({"id":"123456789")", "123456789"},  // no closing brace
      {R"({"id":""})", ""},
      {R"({"id":"abc"})", "abc"},
      {R"({"ident":"1","id":"2"})", "2"},
      {R"({})", std::nullopt},
      {R"({"id"})", std::nullopt},
      {R"({"id":})", std::nullopt},
      {R"({"id":"12)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string_field(c.text, "id"), c.want) << c.text;
}

TEST(DeviceId, DerivationIsFixedForAClockBefore1970) {
  // ClockBefore1970GivesTheFixedId expects this same ID, so a wall time before 1970 and the count
  // 12345 must lead to one result.
  EXPECT_EQ(device_id_from_nanos(12345), "393963821");
  EXPECT_EQ(device_id_from_nanos(1'700'000'000'000'000'000ULL), "487532978");
}

TEST_F(StoreTest, StoredIdIsUsedUnchanged) {
  for (const char* text : {R"({"id":"987654321"})", R"({"id" : "987654321"})"}) {
    put("identity.json", text);
    EXPECT_EQ(load_or_create_device_id(clock_).id, "987654321") << text;
  }
}

// The form counts ASCII digits: the full-width first digit in one bad value makes nine characters
// but eleven bytes, and is refused. Spaces and line breaks are not trimmed either.
TEST(DeviceId, FormIsNineDigitsWithoutALeadingZero) {
  for (const char* good : {"100000000", "987654321", "999999999"}) EXPECT_TRUE(is_device_id_form(good)) << good;
  for (const char* bad : {"", "abc", "12345678", "1234567890", "012345678", " 23456789", "12345678\n",
                          "１23456789", "12345678a"}) {
    EXPECT_FALSE(is_device_id_form(bad)) << bad;
  }
  // Whatever the clock, a made ID has the form.
  for (uint64_t nanos : {0ULL, 12345ULL, 1'700'000'000'000'000'000ULL, ~0ULL}) {
    EXPECT_TRUE(is_device_id_form(device_id_from_nanos(nanos))) << nanos;
  }
}

TEST_F(StoreTest, UnusableStoredIdIsSetAsideAndReplaced) {
  clock_.set_wall_ns(1'700'000'000'000'000'000);
  struct Case {
    const char* label;
    std::string text;
    std::string_view reason;  // named in the start-up log
  } cases[] = {
      {"letters", R"({"id":"abc"})", kStoredIdMalformed},
      {"line break and markup", "{\"id\":\"123\n<b>456</b> 789\"}", kStoredIdMalformed},
      {"spaces around", R"({"id":" 123456789 "})", kStoredIdMalformed},
      {"leading zero", R"({"id":"012345678"})", kStoredIdMalformed},
      {"ten digits", R"({"id":"1234567890"})", kStoredIdMalformed},
      {"empty id", R"({"id":""})", kStoredIdMalformed},
      {"no id", "{}", kStoredIdMalformed},
      {"not utf-8", "{\"id\":\"12\xff\"}", kStoredIdNotText},
      {"eight MiB of digits", "{\"id\":\"" + std::string(8u << 20, '7') + "\"}", kStoredIdTooLarge},
  };
  // The suffix is the wall clock in whole seconds: 1,700,000,000,000,000,000 ns divided by
  // 1,000,000,000 gives 1700000000.
  const std::filesystem::path aside = data_dir() / "identity.json.bad-1700000000";
  for (const auto& c : cases) {
    // The clock stands still, so each case gets the same name; removing the last copy makes sure
    // that the one found below belongs to this case.
    std::filesystem::remove(aside);
    put("identity.json", c.text);
    const DeviceIdOutcome outcome = load_or_create_device_id(clock_);
    EXPECT_EQ(outcome.id, "487532978") << c.label;
    EXPECT_TRUE(outcome.stored.ok()) << c.label;
    EXPECT_EQ(get("identity.json"), R"({"id":"487532978"})") << c.label;
    // The unusable file is kept, whole, beside the new one.
    EXPECT_EQ(outcome.set_aside, aside) << c.label;
    // Compared inside EXPECT_TRUE, so a mismatch in the 8 MiB case does not print both texts.
    EXPECT_TRUE(get("identity.json.bad-1700000000") == c.text) << c.label;
    EXPECT_NE(testing::startup_log_text().find(format_text(kStoredIdSetAsideLog, {c.reason, aside.filename().string()})),
              std::string::npos)
        << c.label;
  }
  std::filesystem::remove(aside);
}

// A file without a single byte is treated like a missing one: there is nothing to keep, so the
// folder ends with just the new identity.json.
TEST_F(StoreTest, MissingOrEmptyIdentityIsReplacedWithoutASetAsideCopy) {
  for (const char* text : {"<none>", ""}) {
    std::filesystem::remove(identity_file_path());
    if (std::string(text) != "<none>") put("identity.json", text);
    const DeviceIdOutcome outcome = load_or_create_device_id(clock_);
    EXPECT_TRUE(is_device_id_form(outcome.id)) << text;
    EXPECT_TRUE(outcome.set_aside.empty()) << text;
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(data_dir())) ++files;
    EXPECT_EQ(files, 1u) << text;
  }
}

TEST_F(StoreTest, MissingOrMalformedIdentityGetsANewStoredId) {
  clock_.set_wall_ns(1'700'000'000'000'000'000);
  for (const char* text : {"<none>", R"({"id":""})", "{}", "not json", "", "{\"id\":\"12\xff\"}"}) {
    std::filesystem::remove(identity_file_path());
    if (std::string(text) != "<none>") put("identity.json", text);
    EXPECT_EQ(load_or_create_device_id(clock_).id, "487532978") << text;
    EXPECT_EQ(get("identity.json"), R"({"id":"487532978"})") << text;
    EXPECT_EQ(mode_of(identity_file_path()), 0600u);
    EXPECT_EQ(load_or_create_device_id(clock_).id, "487532978");
  }
}

TEST_F(StoreTest, ClockBefore1970GivesTheFixedId) {
  clock_.set_wall_ns(-1'000'000'000);
  EXPECT_EQ(load_or_create_device_id(clock_).id, "393963821");
}

// The letters leave out l and o and the digits 0 and 1, characters easily taken for one another.
// The codes differ from call to call, hence the many rounds.
TEST(TempCodes, AlphabetsAndLengths) {
  const std::regex password("^[abcdefghijkmnpqrstuvwxyz23456789]{8}$");
  const std::regex assist("^[abcdefghijkmnpqrstuvwxyz23456789]{4}-[abcdefghijkmnpqrstuvwxyz23456789]{4}$");
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(std::regex_match(new_one_time_password(), password));
    EXPECT_TRUE(std::regex_match(new_assist_code(), assist));
  }
}

TEST(TempCodes, RegenerateStampsTheMonotonicClock) {
  FakeClock clock(123'456);
  TempCodes first = regenerate_temp_codes(clock);
  EXPECT_EQ(first.created_ms, 123'456);
  clock.advance_ms(5);
  TempCodes second = regenerate_temp_codes(clock);
  EXPECT_EQ(second.created_ms, 123'461);
  EXPECT_NE(first.one_time_password + first.assist_code,
            second.one_time_password + second.assist_code);
}

// Input is trimmed and compared without regard to case, but the hyphen of the assist code is
// required. Age counts in whole seconds and must stay below 600: 599,999 ms is 599 s and passes,
// 600,000 ms is 600 s and fails.
TEST(TempCodes, CheckFollowsTimeAndCaseRules) {
  FakeClock clock(1'000'000);
  const TempCodes codes{"ab3dk7mn", "pq2r-st9u", clock.monotonic_ms()};
  struct Case {
    int64_t elapsed_ms;
    const char* input;
    bool want;
  } cases[] = {
      {0, "ab3dk7mn", true},
      {0, "AB3DK7MN", true},
      {0, " \tpq2r-st9u\n", true},
      {0, "PQ2R-ST9U", true},
      {599'999, "ab3dk7mn", true},   // 599 whole seconds
      {600'000, "ab3dk7mn", false},  // 600 whole seconds
      {0, "", false},
      {0, "   ", false},
      {0, "ab3dk7m", false},
      {0, "pq2rst9u", false},
      {-5'000, "ab3dk7mn", true},  // a creation time ahead of now counts as just created
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_temp_code(codes, codes.created_ms + c.elapsed_ms, c.input), c.want)
        << c.elapsed_ms << " '" << c.input << "'";
  }
  // Codes that are empty never match white space or an empty input.
  EXPECT_FALSE(check_temp_code(TempCodes{}, 0, " "));
}

TEST(DeviceName, PrefersComputerNameThenHostName) {
  const char* old_computer = std::getenv("COMPUTERNAME");
  const char* old_host = std::getenv("HOSTNAME");
  // Copied, because the setenv calls below may make the pointers from getenv invalid.
  std::string saved_computer = old_computer ? old_computer : "";
  std::string saved_host = old_host ? old_host : "";
  ::setenv("COMPUTERNAME", "办公室电脑", 1);
  ::setenv("HOSTNAME", "host-a", 1);
  EXPECT_EQ(device_name(), "办公室电脑");
  ::unsetenv("COMPUTERNAME");
  EXPECT_EQ(device_name(), "host-a");
  ::unsetenv("HOSTNAME");
  EXPECT_FALSE(device_name().empty());
  // Both variables are unset by now, so one that did not exist before needs no step of its own.
  if (old_computer) ::setenv("COMPUTERNAME", saved_computer.c_str(), 1);
  if (old_host) ::setenv("HOSTNAME", saved_host.c_str(), 1);
}

}  // namespace
}  // namespace jx::identity_test
