// Fuzzes the restore journals' reading on raw bytes: the records, the lines
// that are not UTF-8, the torn tail, the service lookup and the DNS servers
// to put back for a saved value. A journal may be torn by a crash in the
// middle of a write, so any bytes must be read safely. Besides crashes and
// sanitizer reports it stops on a broken promise: a torn tail taken for a
// record, a field that holds a tab, a service that is not found among the
// records it came from, or no server at all to set back.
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
  const brox::journal::Contents contents = brox::journal::parse(bytes);

  // Only a line ending in "\n" is a record; a torn tail is never one.
  const bool tail_torn = !bytes.empty() && bytes.back() != '\n';
  if (contents.torn != tail_torn) fault("torn flag does not match the tail", bytes);

  std::size_t looked_up = 0;
  for (const brox::journal::Line& record : contents.records) {
    if (!brox::valid_utf8(record.service)) fault("service is not UTF-8", record.service);
    if (record.service.find('\t') != std::string::npos) fault("service holds a tab", record.service);
    if (record.service.find('\n') != std::string::npos) fault("service holds a newline", record.service);
    if (record.value && record.value->find('\t') != std::string::npos) {
      fault("value holds a tab", *record.value);
    }
    if (looked_up++ < 8 && !brox::journal::has_service(contents, record.service)) {
      fault("service not found among the records", record.service);
    }
    const auto servers = brox::dns_detail::restore_servers(record.value);
    if (servers.empty()) fault("nothing to set back", record.service);
  }
  for (const std::string& line : contents.unreadable) {
    if (!brox::valid_utf8(line)) fault("unreadable line not rendered as UTF-8", line);
  }
  (void)brox::journal::has_service(contents, "");
  return 0;
}
