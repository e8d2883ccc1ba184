#pragma once
// Sunshine's "/serverinfo" document: the host identity (`uniqueid`) that tells one Sunshine host
// from another, and the query that reads it over plain HTTP.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "proto/endpoint.h"

namespace jx {

inline constexpr uint16_t kSunshineHttpPort = 47989;
inline constexpr int64_t kServerinfoTimeLimitMs = 1400;
inline constexpr size_t kServerinfoBodyLimit = 65536;

inline constexpr std::string_view kSunshineAddressInvalid = "Sunshine 主机地址无效";
inline constexpr std::string_view kSunshineUnreachable = "无法读取 Sunshine 主机信息";
inline constexpr std::string_view kSunshineBadStatus = "Sunshine 响应状态无效";
inline constexpr std::string_view kSunshineIncomplete = "Sunshine 响应不完整";
inline constexpr std::string_view kSunshineTooLarge = "Sunshine 响应过大";
inline constexpr std::string_view kSunshineBadXml = "Sunshine 的 XML 响应无效";
inline constexpr std::string_view kSunshineDuplicateId = "Sunshine 主机标识重复";
inline constexpr std::string_view kSunshineNestedId = "Sunshine 主机标识无效";
inline constexpr std::string_view kSunshineNoIdentity = "Sunshine 未返回成功状态和有效的主机标识";

struct SunshineHostInfo {
  std::string identity;  // 1 to 128 ASCII letters, digits or "-"
  IpScope scope = IpScope::kPublic;  // of the address that answered
};

// True for 1 to 128 bytes of ASCII letters, digits and "-".
bool is_valid_sunshine_identity(std::string_view identity);

// The identity in a "/serverinfo" body. Element and attribute names are compared after removing
// any namespace prefix; the document element (depth 0) must be "root" with status_code="200";
// exactly one "uniqueid" element directly below it holds the identity (text and CDATA appended,
// comments skipped, no element inside). No DTD is processed. Errors: the texts above. Pure.
Result<std::string> parse_serverinfo(std::string_view body);

// GET http://{host}:{port}/serverinfo (port 47989 unless the text names one), within 1.4 s, at
// most 65,536 body bytes; the identity and the scope of the answering address. Blocks.
Result<SunshineHostInfo> query_sunshine_serverinfo(std::string_view host_text);

}  // namespace jx
