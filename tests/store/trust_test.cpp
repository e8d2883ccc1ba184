/*
 * Checks the list of trusted devices in whitelist.txt, from single lines up to the whole file.
 * format_trust_line and parse_trust_line turn a record into text and back: ID, tab, and a JSON
 * pair of rights and an optional 32-byte key. The save, set and bind functions read the file,
 * change one record and write all of it again, sorted by ID, so lines that did not parse are gone
 * after the next save. Rights and key are changed separately, and neither change may lose the
 * other.
 */
#include "store/trust.h"

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace jx::trust_test {
namespace {

using testing::StoreTest;

// The six rights in the order they are written, which is also the order of the array form of
// rights.
constexpr const char* kAllOff =
    R"({"input":false,"clipboard":false,"files":false,"terminal":false,"sunshine_stream":false,"port_forward":false})";

// Builds a JSON array of count numbers in which element 0 is first and the others equal their
// index: key_json(3, 256) gives "[256,1,2]". This lets a test spoil one byte while the length
// stays right.
std::string key_json(int count, int first = 0) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ",";
    out += std::to_string(i == 0 ? first : i);
  }
  return out + "]";
}

TEST(TrustLine, FormatMatchesTheDocumentedForm) {
  HostPermissions p;
  p.input = true;
  p.files = true;
  EXPECT_EQ(format_trust_line("dev-1", TrustRecord{p, std::nullopt}),
            "dev-1\t[{\"input\":true,\"clipboard\":false,\"files\":true,\"terminal\":false,"
            "\"sunshine_stream\":false,\"port_forward\":false},null]");
  Key32 key{};
  // Steps of 8 reach 31 * 8 = 248, so the values all differ and fit a byte.
  for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 8);
  const std::string line = format_trust_line("dev-1", TrustRecord{p, key});
  EXPECT_NE(line.find("},[0,8,16,"), std::string::npos);
  EXPECT_NE(line.find(",248]]"), std::string::npos);
  auto back = parse_trust_line(line);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->second, (TrustRecord{p, key}));
}

TEST(TrustLine, MalformedLinesAreSkipped) {
  const std::string all_off = kAllOff;
  // An ID alone on a line is trimmed and accepted; before a tab it is taken as it stands, so a
  // leading space spoils it. Rights may be an object or an array of at most six booleans, and what
  // is absent counts as off, but an unknown or repeated key rejects the line. In the float case
  // substr(2) cuts "[0" off the array, so 1.0 takes its place and the length is still 32.
  struct Case {
    const char* label;
    std::string line;
    bool accepted;
  } cases[] = {
      {"bare id", "dev_1", true},
      {"bare id with spaces", "  dev_1  ", true},
      {"empty", "", false},
      {"bare id with space inside", "dev 1", false},
      {"129 bytes", std::string(129, 'a'), false},
      {"128 bytes", std::string(128, 'a'), true},
      {"full form", "dev_1\t[" + all_off + ",null]", true},
      {"white space around json", "dev_1\t  [" + all_off + ",null]  ", true},
      {"id not trimmed after tab split", " dev_1\t[" + all_off + ",null]", false},
      {"missing keys count as off", "dev_1\t[{\"input\":true},null]", true},
      {"six booleans", "dev_1\t[[true,false,true,false,false,true],null]", true},
      {"fewer booleans", "dev_1\t[[true],null]", true},
      {"seven booleans", "dev_1\t[[true,false,true,false,false,true,true],null]", false},
      {"seventh key", "dev_1\t[{\"input\":true,\"url\":true},null]", false},
      {"duplicate key", "dev_1\t[{\"input\":true,\"input\":false},null]", false},
      {"non-boolean right", "dev_1\t[{\"input\":1},null]", false},
      {"one element", "dev_1\t[" + all_off + "]", false},
      {"three elements", "dev_1\t[" + all_off + ",null,null]", false},
      {"trailing text", "dev_1\t[" + all_off + ",null]x", false},
      {"32-byte key", "dev_1\t[" + all_off + "," + key_json(32) + "]", true},
      {"31-byte key", "dev_1\t[" + all_off + "," + key_json(31) + "]", false},
      {"33-byte key", "dev_1\t[" + all_off + "," + key_json(33) + "]", false},
      {"byte 256", "dev_1\t[" + all_off + "," + key_json(32, 256) + "]", false},
      {"negative byte", "dev_1\t[" + all_off + "," + key_json(32, -1) + "]", false},
      {"float byte", "dev_1\t[" + all_off + ",[1.0" + key_json(32).substr(2) + "]", false},
      {"not json", "dev_1\tnot json", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_trust_line(c.line).has_value(), c.accepted) << c.label;
  }
  auto bare = parse_trust_line("  dev_1  ");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->first, "dev_1");
  // A bare ID is trusted with no rights and no key.
  EXPECT_EQ(bare->second, TrustRecord{});
  // The array form goes by position: input, clipboard, files. The three rights left out are off.
  auto bools = parse_trust_line("dev_1\t[[true,false,true],null]");
  ASSERT_TRUE(bools);
  EXPECT_TRUE(bools->second.permissions.input);
  EXPECT_TRUE(bools->second.permissions.files);
  EXPECT_FALSE(bools->second.permissions.port_forward);
}

TEST_F(StoreTest, TrustedDevicesRoundTripInIdOrder) {
  HostPermissions all{true, true, true, true, true, true};
  Key32 key{};
  key.fill(7);
  // Saved out of order on purpose for the check below. IDs sort by byte value, so "Alpha" with its
  // capital comes before "beta".
  ASSERT_TRUE(save_trusted_device("zeta", TrustRecord{all, key}).ok());
  ASSERT_TRUE(save_trusted_device("Alpha", TrustRecord{}).ok());
  ASSERT_TRUE(save_trusted_device("beta", TrustRecord{all, std::nullopt}).ok());
  EXPECT_EQ(mode_of(whitelist_path()), 0600u);

  const TrustedDevices list = load_trusted_devices();
  ASSERT_EQ(list.size(), 3u);
  std::vector<std::string> ids;
  for (const auto& [id, record] : list) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"Alpha", "beta", "zeta"}));
  EXPECT_EQ(find_trusted_device("zeta"), key);
  // No key here does not mean an unknown device: beta is trusted but has no key bound. For
  // permissions, no value does mean that the ID is not in the list.
  EXPECT_EQ(find_trusted_device("beta"), std::nullopt);
  EXPECT_EQ(trusted_device_permissions("beta"), all);
  EXPECT_EQ(trusted_device_permissions("gamma"), std::nullopt);

  const std::string text = get("whitelist.txt");
  EXPECT_EQ(text.substr(0, 7), "Alpha\t[");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);

  // Saving no record removes the device.
  ASSERT_TRUE(save_trusted_device("beta", std::nullopt).ok());
  EXPECT_EQ(load_trusted_devices().size(), 2u);
}

TEST_F(StoreTest, LaterLineWinsAndTheNextSaveCleansTheFile) {
  // Five lines leave two devices: the junk line and the line with the invalid byte are skipped,
  // and the second dev-a line replaces the first entirely, so input is off again. The carriage
  // return at the end of a line does no harm.
  put("whitelist.txt", "dev-b\n"
                       "dev-a\t[{\"input\":true},null]\r\n"
                       "broken line\twith junk\n"
                       "dev-x\t[{\"input\":true},\"\xff\"]\n"  // one bad byte drops one line only
                       "dev-a\t[{\"files\":true},null]\n");
  TrustedDevices list = load_trusted_devices();
  // The size is checked before the lookups because operator[] would add a missing ID.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list["dev-a"].permissions.input);
  EXPECT_TRUE(list["dev-a"].permissions.files);
  EXPECT_EQ(list["dev-b"], TrustRecord{});

  ASSERT_TRUE(save_trusted_device("dev-c", TrustRecord{}).ok());
  // The save wrote the file anew: one line per device, sorted, with the bare ID of dev-b expanded
  // to the full form.
  EXPECT_EQ(get("whitelist.txt"), "dev-a\t[{\"input\":false,\"clipboard\":false,\"files\":true,"
                                   "\"terminal\":false,\"sunshine_stream\":false,\"port_forward\":false},null]\n"
                                   "dev-b\t[" + std::string(kAllOff) + ",null]\n"
                                   "dev-c\t[" + std::string(kAllOff) + ",null]\n");
}

TEST_F(StoreTest, PermissionsKeepTheBoundKeyAndBindingNeedsTrust) {
  Key32 key{};
  key.fill(0xAB);
  // Binding a key never creates trust. For an unknown ID it fails and does not even create the
  // file.
  EXPECT_EQ(bind_trusted_device_key("dev-1", key).error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(get("whitelist.txt"), "<missing>");

  HostPermissions input_only;
  input_only.input = true;
  // Setting rights, unlike binding, creates the record when the device is new, and leaves it
  // without a key.
  ASSERT_TRUE(set_trusted_device_permissions("dev-1", input_only).ok());
  EXPECT_EQ(find_trusted_device("dev-1"), std::nullopt);
  ASSERT_TRUE(bind_trusted_device_key("dev-1", key).ok());
  EXPECT_EQ(trusted_device_permissions("dev-1"), input_only);

  HostPermissions files_only;
  files_only.files = true;
  ASSERT_TRUE(set_trusted_device_permissions("dev-1", files_only).ok());
  // The key bound earlier survives the change of rights. The rights themselves are replaced, not
  // merged, so input is off now.
  EXPECT_EQ(find_trusted_device("dev-1"), key);
  EXPECT_EQ(trusted_device_permissions("dev-1"), files_only);

  // Passing no rights removes the whole record, key included.
  ASSERT_TRUE(set_trusted_device_permissions("dev-1", std::nullopt).ok());
  EXPECT_TRUE(load_trusted_devices().empty());
}

TEST_F(StoreTest, InvalidDeviceIdsAreNeverStored) {
  // Space, 129 bytes, empty, line feed and non-ASCII text. The file has one record per line, so an
  // ID with a line feed would split its record in two.
  for (const std::string& id : {std::string("dev 1"), std::string(129, 'x'), std::string(""),
                               std::string("dev\n1"), std::string("设备")}) {
    EXPECT_EQ(save_trusted_device(id, TrustRecord{}).error().kind, ErrorKind::kInvalidInput);
  }
  // The ID is checked before anything is written, so the file was never created.
  EXPECT_EQ(get("whitelist.txt"), "<missing>");
  EXPECT_TRUE(is_valid_device_id(std::string(128, 'x')));
}

}  // namespace
}  // namespace jx::trust_test
