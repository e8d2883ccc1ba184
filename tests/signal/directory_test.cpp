// The signed node directory's readers: documents through `verify_signed_directory`, source and
// cache files through the set-up, and the log line of a faulty source.

#include "signal/directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <optional>

#include "base/files.h"
#include "crypto/ed25519.h"
#include "proto/node_profile.h"
#include "signal/directory_test_util.h"
#include "support/test_env.h"

namespace jx::directory_test {
namespace {

using testing::ManifestSpec;
using testing::SigningKey;

constexpr uint64_t kIssued = 1'700'000'000;
constexpr uint64_t kDay = 86'400;

const SigningKey& signer() {
  static const SigningKey key(7);
  return key;
}
const SigningKey& stranger() {
  static const SigningKey key(9);
  return key;
}

ManifestSpec valid_spec() {
  ManifestSpec spec;
  spec.sequence = 5;
  spec.issued_at = kIssued;
  spec.expires_at = kIssued + kDay;
  return spec;
}

std::string padded_to(std::string text, size_t size) {
  text.resize(size, ' ');
  return text;
}

struct VerifyCase {
  const char* name;
  std::string document;
  std::string error;  // empty: accepted; ends with '…': the text starts with the rest
};

bool text_matches(const std::string& text, const std::string& expected) {
  const std::string_view ellipsis = "…";
  if (expected.size() >= ellipsis.size() && expected.ends_with(ellipsis)) {
    return text.starts_with(expected.substr(0, expected.size() - ellipsis.size()));
  }
  return text == expected;
}

std::vector<VerifyCase> verify_cases() {
  std::vector<VerifyCase> cases;
  auto with = [](auto change) {
    ManifestSpec spec = valid_spec();
    change(spec);
    return testing::signed_document(signer(), spec);
  };
  const std::string valid = testing::signed_document(signer(), valid_spec());
  cases.push_back({"valid", valid, ""});
  cases.push_back({"window of exactly 30 days", with([](ManifestSpec& s) { s.expires_at = s.issued_at + 2'592'000; }), ""});
  cases.push_back({"window one second over 30 days",
                   with([](ManifestSpec& s) { s.expires_at = s.issued_at + 2'592'001; }),
                   std::string(kDirectoryWindowInvalid)});
  cases.push_back({"sequence 0", with([](ManifestSpec& s) { s.sequence = 0; }), std::string(kDirectoryWindowInvalid)});
  cases.push_back({"empty window", with([](ManifestSpec& s) { s.expires_at = s.issued_at; }),
                   std::string(kDirectoryWindowInvalid)});
  cases.push_back({"reversed window", with([](ManifestSpec& s) { s.expires_at = s.issued_at - 1; }),
                   std::string(kDirectoryWindowInvalid)});
  cases.push_back({"trailing space in an address",
                   with([](ManifestSpec& s) { s.signals = {"sig1.example:21116 "}; }),
                   std::string(kNodeAddressInvalid)});
  cases.push_back({"address without port", with([](ManifestSpec& s) { s.relays = {"relay.example"}; }),
                   std::string(kNodeAddressInvalid)});
  cases.push_back({"17 signals",
                   with([](ManifestSpec& s) {
                     s.signals.clear();
                     for (int i = 0; i < 17; ++i) s.signals.push_back("n" + std::to_string(i) + ".example:1");
                   }),
                   std::string(kNodeListTooLong)});
  cases.push_back({"33 relays",
                   with([](ManifestSpec& s) {
                     s.relays.clear();
                     for (int i = 0; i < 33; ++i) s.relays.push_back("r" + std::to_string(i) + ".example:1");
                   }),
                   std::string(kNodeListTooLong)});
  cases.push_back({"duplicate after normalisation",
                   with([](ManifestSpec& s) { s.signals = {"a.example:1", "A.Example.:1"}; }),
                   std::string(kNodeAddressDuplicate)});
  cases.push_back({"65,536 bytes", padded_to(valid, 65'536), ""});
  cases.push_back({"65,537 bytes", padded_to(valid, 65'537), std::string(kDirectoryTooLarge)});
  cases.push_back({"signed by another key", testing::signed_document(stranger(), valid_spec()),
                   std::string(kDirectorySignatureInvalid)});
  {
    std::string payload = testing::manifest_text(valid_spec());
    std::string tampered = payload;
    tampered[tampered.find("21116")] = '3';
    cases.push_back({"payload changed after signing",
                     "{\"payload\":\"" + to_hex(as_bytes(tampered)) + "\",\"signature\":\"" +
                         testing::signature_hex(signer(), payload) + "\"}",
                     std::string(kDirectorySignatureInvalid)});
    cases.push_back({"63-byte signature",
                     "{\"payload\":\"" + to_hex(as_bytes(payload)) + "\",\"signature\":\"" +
                         testing::signature_hex(signer(), payload).substr(2) + "\"}",
                     std::string(kSignatureError)});
    cases.push_back({"odd payload hex",
                     "{\"payload\":\"" + to_hex(as_bytes(payload)) + "0\",\"signature\":\"" +
                         testing::signature_hex(signer(), payload) + "\"}",
                     "Odd number of digits"});
    cases.push_back({"non-hex signature",
                     "{\"payload\":\"" + to_hex(as_bytes(payload)) + "\",\"signature\":\"zz" +
                         testing::signature_hex(signer(), payload).substr(2) + "\"}",
                     "Invalid character 'z' at position 0"});
    cases.push_back({"duplicate key in the envelope",
                     "{\"payload\":\"00\",\"payload\":\"" + to_hex(as_bytes(payload)) + "\",\"signature\":\"" +
                         testing::signature_hex(signer(), payload) + "\"}",
                     "duplicate field `payload`…"});
    cases.push_back({"extra key in the envelope",
                     "{\"payload\":\"" + to_hex(as_bytes(payload)) + "\",\"signature\":\"" +
                         testing::signature_hex(signer(), payload) + "\",\"note\":1}",
                     "unknown field `note`…"});
    cases.push_back({"missing signature", "{\"payload\":\"" + to_hex(as_bytes(payload)) + "\"}",
                     "missing field `signature`…"});
  }
  cases.push_back({"extra key in the manifest", with([](ManifestSpec& s) { s.extra = ",\"note\":1"; }),
                   "unknown field `note`…"});
  cases.push_back({"duplicate key in the manifest", with([](ManifestSpec& s) { s.extra = ",\"sequence\":6"; }),
                   "duplicate field `sequence`…"});
  cases.push_back({"negative time", testing::envelope_text(signer(), "{\"sequence\":1,\"issued_at\":-1,\"expires_at\":5,\"signals\":[],\"relays\":[]}"),
                   "invalid value: integer `-1`, expected u64…"});
  cases.push_back({"not JSON", "payload", "…"});
  return cases;
}

TEST(DirectoryVerifyTest, DocumentsGiveTheirManifestOrTheirText) {
  for (const VerifyCase& c : verify_cases()) {
    Result<DirectoryManifest> got = verify_signed_directory(c.document, signer().public_key);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().text;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_TRUE(text_matches(got.error().text, c.error)) << c.name << ": " << got.error().text;
    }
  }
}

TEST(DirectoryVerifyTest, AddressesComeBackNormalised) {
  ManifestSpec spec = valid_spec();
  spec.signals = {"Node.Example.COM.:21116", "[2001:DB8::1]:21116", "10.0.0.1:1"};
  spec.relays = {"RELAY.example.:21117"};
  Result<DirectoryManifest> got = verify_signed_directory(testing::signed_document(signer(), spec), signer().public_key);
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(got->signals, (std::vector<std::string>{"node.example.com:21116", "[2001:db8::1]:21116", "10.0.0.1:1"}));
  EXPECT_EQ(got->relays, (std::vector<std::string>{"relay.example:21117"}));
  EXPECT_EQ(got->sequence, 5u);
  EXPECT_EQ(got->issued_at, kIssued);
  EXPECT_EQ(got->expires_at, kIssued + kDay);
}

TEST(DirectoryKeyTest, UndecodableAndWeakKeysStayApart) {
  Key32 zero{};                 // y = 0: a point of order 4
  Key32 neutral{1};             // the neutral element
  Key32 undecodable{2};         // y = 2 is not on the curve
  Key32 outside_subgroup{3};    // on the curve, outside the prime-order subgroup
  EXPECT_EQ(check_ed25519_public_key(signer().public_key), Ed25519KeyCheck::kValid);
  EXPECT_EQ(check_ed25519_public_key(zero), Ed25519KeyCheck::kWeak);
  EXPECT_EQ(check_ed25519_public_key(neutral), Ed25519KeyCheck::kWeak);
  EXPECT_EQ(check_ed25519_public_key(undecodable), Ed25519KeyCheck::kUndecodable);
  EXPECT_EQ(check_ed25519_public_key(outside_subgroup), Ed25519KeyCheck::kWeak);
}

// A data folder holding the files the set-up reads.
class DirectorySetUpTest : public ::testing::Test {
 protected:
  void write(std::string_view name, std::string_view text) {
    std::ofstream(dir_.path() / std::string(name), std::ios::binary) << text;
  }
  testing::TempDir dir_;
};

struct SetUpCase {
  const char* name;
  std::string source;
  std::string error;  // as in VerifyCase
};

TEST_F(DirectorySetUpTest, SourceFilesGiveAStateOrTheirText) {
  const std::string key = signer().public_hex();
  const std::string url = "https://nodes.example/directory.json";
  std::string upper_key = key;
  for (char& c : upper_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string long_url = "https://nodes.example/";
  const std::string url_2048 = long_url + std::string(2048 - long_url.size(), 'a');
  const std::string url_2049 = url_2048 + "a";
  const std::string not_a_url = "nodes.example/directory.json";
  Result<UrlParts> parser_fault = parse_url(not_a_url);
  ASSERT_FALSE(parser_fault.ok());

  const SetUpCase cases[] = {
      {"valid", testing::source_text(url, key), ""},
      {"key in capitals", testing::source_text(url, upper_key), ""},
      {"URL of 2,048 bytes", testing::source_text(url_2048, key), ""},
      {"31-byte key", testing::source_text(url, key.substr(2)), std::string(kDirectoryKeyLength)},
      {"33-byte key", testing::source_text(url, key + "00"), std::string(kDirectoryKeyLength)},
      {"odd key hex", testing::source_text(url, key.substr(1)), "Odd number of digits"},
      {"weak key", testing::source_text(url, std::string(64, '0')), std::string(kDirectoryWeakKey)},
      {"undecodable key", testing::source_text(url, "02" + std::string(62, '0')), std::string(kSignatureError)},
      {"http URL", testing::source_text("http://nodes.example/directory.json", key), std::string(kDirectoryUrlNotHttps)},
      {"fragment", testing::source_text(url + "#top", key), std::string(kDirectoryUrlNotHttps)},
      {"user and password", testing::source_text("https://user:password@nodes.example/d.json", key),
       std::string(kDirectoryUrlNotHttps)},
      {"user only", testing::source_text("https://user@nodes.example/d.json", key), std::string(kDirectoryUrlNotHttps)},
      {"URL of 2,049 bytes", testing::source_text(url_2049, key), std::string(kDirectoryUrlTooLong)},
      {"not a URL", testing::source_text(not_a_url, key), parser_fault.error().text},
      {"extra key", "{\"url\":\"" + url + "\",\"public_key\":\"" + key + "\",\"extra\":true}", "unknown field `extra`…"},
      {"duplicate key", "{\"url\":\"" + url + "\",\"url\":\"" + url + "\",\"public_key\":\"" + key + "\"}",
       "duplicate field `url`…"},
      {"missing key", "{\"url\":\"" + url + "\"}", "missing field `public_key`…"},
      {"key not text", "{\"url\":\"" + url + "\",\"public_key\":7}", "invalid type: an integer…"},
      {"over 65,536 bytes", padded_to(testing::source_text(url, key), 65'537), std::string(kDirectoryTooLarge)},
  };
  for (const SetUpCase& c : cases) {
    write(kDirectorySourceFileName, c.source);
    Result<std::shared_ptr<NodeDirectoryState>> got = open_node_directory(dir_.path());
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text;
      ASSERT_NE(*got, nullptr) << c.name;
      EXPECT_FALSE((*got)->accepted_manifest().has_value()) << c.name;
      EXPECT_FALSE((*got)->schedule().fetch_running) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_TRUE(text_matches(got.error().text, c.error)) << c.name << ": " << got.error().text;
    }
  }
}

TEST_F(DirectorySetUpTest, TheCacheIsVerifiedButNotCheckedForTime) {
  write(kDirectorySourceFileName, testing::source_text("https://nodes.example/d.json", signer().public_hex()));

  ManifestSpec long_gone = valid_spec();
  long_gone.issued_at = 1'000;
  long_gone.expires_at = 2'000;
  write(kDirectoryCacheFileName, testing::signed_document(signer(), long_gone));
  Result<std::shared_ptr<NodeDirectoryState>> expired = open_node_directory(dir_.path());
  ASSERT_TRUE(expired.ok()) << expired.error().text;
  ASSERT_TRUE((*expired)->accepted_manifest().has_value());
  EXPECT_EQ((*expired)->accepted_manifest()->expires_at, 2'000u);
  std::optional<DirectoryManifestNodes> nodes = (*expired)->cached_manifest();
  ASSERT_TRUE(nodes.has_value());
  EXPECT_EQ(nodes->expires_at, 2'000);
  EXPECT_EQ(nodes->signal_nodes, (std::vector<std::string>{"sig1.example:21116"}));

  write(kDirectoryCacheFileName, testing::signed_document(stranger(), valid_spec()));
  Result<std::shared_ptr<NodeDirectoryState>> forged = open_node_directory(dir_.path());
  ASSERT_FALSE(forged.ok());
  EXPECT_EQ(forged.error().text, kDirectorySignatureInvalid);

  std::filesystem::remove(dir_.path() / kDirectoryCacheFileName);
  std::filesystem::create_directory(dir_.path() / kDirectoryCacheFileName);
  Result<std::shared_ptr<NodeDirectoryState>> unreadable = open_node_directory(dir_.path());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().text, "Is a directory");
}

TEST_F(DirectorySetUpTest, OnlyAFaultySourceIsLogged) {
  testing::ScopedLocalAppData app_data;
  auto directory_lines = [] {
    size_t count = 0;
    for (const std::string& line : testing::startup_log_lines()) count += line.find("节点清单配置") != std::string::npos;
    return count;
  };
  EXPECT_EQ(set_up_node_directory(dir_.path()), nullptr);
  EXPECT_EQ(directory_lines(), 0u);

  write(kDirectorySourceFileName, testing::source_text("https://nodes.example/d.json", "abcd"));
  EXPECT_EQ(set_up_node_directory(dir_.path()), nullptr);
  const std::vector<std::string> lines = testing::startup_log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "节点清单配置：节点清单公钥必须为 32 字节");
}

TEST(DirectoryFileTest, ReadsThroughTheLimit) {
  testing::TempDir dir;
  for (size_t size : {size_t{0}, size_t{65'536}, size_t{65'537}, size_t{200'000}}) {
    const auto path = dir.path() / "f";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, 'a');
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Result<std::string> got = read_directory_file_capped(fd);
    ::close(fd);
    if (size <= 65'536) {
      ASSERT_TRUE(got.ok()) << size;
      EXPECT_EQ(got->size(), size);
    } else {
      ASSERT_FALSE(got.ok()) << size;
      EXPECT_EQ(got.error().text, kDirectoryTooLarge);
    }
  }
}

}  // namespace
}  // namespace jx::directory_test
