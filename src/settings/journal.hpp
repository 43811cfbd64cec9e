// Restore journals shared by the DNS takeover and the IPv6 block: one line
// per service, flushed to disk before the setting it records is changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brox {

// Restore journals: lines "{service}\t{value}\n", appended to, never
// rewritten, deleted whole once restored.
namespace journal {

// The whole file, or nothing when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_text(const std::string& path);

struct Line {
  std::string service;               // before the first tab, or the whole line
  std::optional<std::string> value;  // up to the second tab; none without a tab
};
Line parse_line(std::string_view line);

// True when a line of `text` has exactly `service` as its service field.
bool has_service(std::string_view text, std::string_view service);

enum class Append { Written, OpenFailed, WriteFailed };

// Appends `line` whole (created with mode 0666 less the umask when missing,
// then set to 0600) and makes it durable: the file is flushed to disk, and
// so is its directory when the file was created. A line that may not have
// reached the disk is a WriteFailed. When an earlier crash left a torn last
// line (no final newline), the new line starts on a line of its own so that
// both stay readable.
Append append_line(const std::string& path, std::string_view line);

// front_log on a log file of the caller's choice.
void log_to(const std::string& path, std::string_view message);

}  // namespace journal

}  // namespace brox
