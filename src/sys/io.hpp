// Whole reads and writes on descriptors and files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sys/result.hpp"

namespace brox {

// Writes all of `data`, repeating after interruptions and short writes.
// Returns 0 or the errno of the failed write (EIO when nothing was taken).
int write_all(int fd, std::string_view data);

// Reads from `fd` until end of file; the system error text on failure. A
// content longer than `limit` fails with the system's "file too large" text
// rather than growing without end.
Result<std::string> read_to_end(int fd, std::size_t limit = SIZE_MAX);

// The whole content of `path` when it can be read and is valid UTF-8.
std::optional<std::string> read_utf8_file(const std::string& path);

// Writes one "[helper] " diagnostic line to standard error in one write.
void helper_log(std::string_view message);

}  // namespace brox
