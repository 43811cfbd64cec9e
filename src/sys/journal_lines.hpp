// The restore journals' lines and their reading, shared by the helper and
// brox-helperctl doctor: lines "{service}\t{value}\n", appended to, cut
// down to the lines still to restore when a restore settles only some, and
// deleted whole once every line is restored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/fd.hpp"

namespace brox {
namespace journal {

struct Line {
  std::string service;               // before the first tab, or the whole line
  std::optional<std::string> value;  // up to the second tab; none without a tab
};
Line parse_line(std::string_view line);
// The record of `line` with its "\n": what parse_line reads back.
std::string format_line(const Line& line);

// What a journal holds. Only a line that ends in "\n" is a record: a line
// is flushed whole before its setting is changed, so a last line without
// "\n" (an append that failed or was cut short) stands for no change. One
// "\r" before the "\n" is dropped.
struct Contents {
  std::vector<Line> records;            // UTF-8 lines, in file order
  std::vector<std::string> unreadable;  // lines that are not UTF-8, decoded lossily
  bool torn = false;                    // ends in a line without "\n" (ignored)
};
Contents parse(std::string_view bytes);

// Opens an existing file at `path` the way every journal access does:
// without following a symbolic link and without waiting; an invalid
// descriptor (errno set) for anything but a regular file.
UniqueFd open_regular(const std::string& path, int access);

// The journal at `path`, or nothing when it is missing or cannot be read.
// It is opened with open_regular: a link, pipe or directory there is
// refused.
std::optional<Contents> read(const std::string& path);

// True when a record of `contents` has exactly `service` as its service.
bool has_service(const Contents& contents, std::string_view service);

}  // namespace journal
}  // namespace brox
