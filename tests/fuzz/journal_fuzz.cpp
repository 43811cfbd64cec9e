// Fuzzes the restore journals' line reading on raw bytes: the line parser,
// the service lookup and the DNS servers to put back for a saved value. A
// journal may be torn by a crash in the middle of a write, so any bytes
// must be read safely. Besides crashes and sanitizer reports it stops on a
// broken promise: a field that holds a tab, a service that is not found in
// the text it came from, or no server at all to set back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "settings/dns.hpp"
#include "settings/journal.hpp"
#include "sys/text.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view detail) {
  std::fprintf(stderr, "journal_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Journals are read only when they are valid UTF-8.
  if (!brox::valid_utf8(bytes)) return 0;

  // The lookup reads the whole text: check it for the first lines only, so
  // that long inputs stay quick.
  std::size_t looked_up = 0;
  for (std::string_view line : brox::split_lines(bytes)) {
    brox::journal::Line parsed = brox::journal::parse_line(line);
    if (parsed.service.find('\t') != std::string::npos) fault("service holds a tab", line);
    if (parsed.value && parsed.value->find('\t') != std::string::npos) fault("value holds a tab", line);
    if (!parsed.value && parsed.service != line) fault("line without a tab is not all service", line);
    if (looked_up++ < 8 && !brox::journal::has_service(bytes, parsed.service)) {
      fault("service not found in its own text", line);
    }

    const auto servers = brox::dns_detail::restore_servers(parsed.value);
    if (servers.empty()) fault("nothing to set back", line);
  }
  (void)brox::journal::has_service(bytes, "");
  return 0;
}
