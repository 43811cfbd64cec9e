// Fuzzes the proxy snapshot reader on the file contents it may meet, and
// the readers of networksetup's proxy outputs on the texts the runner hands
// them (lossy UTF-8).
//
// Checks: a snapshot that reads is also valid JSON, its encoding reads back
// to the same record, and every refusal carries a position inside the text;
// the output parsers never yield what their rules exclude.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "macos/service_proxy.hpp"
#include "settings/proxy_snapshot.hpp"
#include "sys/text.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "proxy_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

void check_position(const std::string& error, std::string_view text) {
  const std::size_t at = error.rfind(" at line ");
  const std::size_t column = error.rfind(" column ");
  if (at == std::string::npos || column == std::string::npos || column < at) {
    fault("no position", error);
  }
  const unsigned long line_number = std::strtoul(error.c_str() + at + 9, nullptr, 10);
  const unsigned long column_number = std::strtoul(error.c_str() + column + 8, nullptr, 10);
  if (line_number < 1) fault("line below 1", error);
  if (column_number > text.size()) fault("column beyond the text", error);
}

void check_snapshot(std::string_view bytes) {
  auto snapshot = brox::decode_proxy_snapshot(bytes);
  if (!snapshot) {
    check_position(snapshot.error(), bytes);
    return;
  }
  if (!brox::json::validate(bytes)) fault("a snapshot read from invalid JSON", bytes);
  const std::string encoded = brox::encode_proxy_snapshot(*snapshot);
  if (encoded.find('\n') != std::string::npos) fault("encoding is not one line", encoded);
  auto back = brox::decode_proxy_snapshot(encoded);
  if (!back) fault("encoding does not read back", back.error());
  if (!(*back == *snapshot)) fault("record changed on the way", encoded);
  if (brox::encode_proxy_snapshot(*back) != encoded) fault("encoding not stable", encoded);
}

void check_outputs(std::string_view bytes) {
  const std::string text = brox::lossy_utf8(bytes);
  for (const std::string& name : brox::parse_network_services(text)) {
    if (name.empty() || name.front() == '*') fault("disabled or empty service listed", name);
    if (name.find('\n') != std::string::npos) fault("service name spans lines", name);
    if (brox::trim(name) != name) fault("service name not trimmed", name);
  }
  auto entry = brox::parse_proxy_entry(text, "S");
  if (entry) {
    if (entry->server.find('\n') != std::string::npos) fault("server spans lines", entry->server);
    if (brox::trim(entry->server) != entry->server) fault("server not trimmed", entry->server);
  } else if (entry.error() != "S 的系统代理需要认证，未做修改") {
    fault("unexpected entry error", entry.error());
  }
  for (const std::string& domain : brox::parse_bypass_domains(text)) {
    if (domain.empty() || domain.starts_with("There aren't any")) fault("bad domain", domain);
    if (brox::trim(domain) != domain) fault("domain not trimmed", domain);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (brox::valid_utf8(bytes)) check_snapshot(bytes);  // the loader reads UTF-8 only
  check_outputs(bytes);
  return 0;
}
