// Text helpers shared by every subsystem: system error text, lossy UTF-8
// decoding, Unicode White_Space trimming and splitting, line splitting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brox {

// "{description} (os error {n})" for a system error number.
std::string os_error_text(int err);
// os_error_text(errno) at the time of the call.
std::string last_os_error();

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs,
// nothing above U+10FFFF).
bool valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing each maximal invalid subsequence by
// one U+FFFD (Unicode's recommended practice).
std::string lossy_utf8(std::string_view bytes);

// Decodes the code point at text[pos] and advances `pos` past it; an
// invalid sequence gives U+FFFD and advances by its maximal subpart.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Unicode White_Space property, for one code point.
bool is_unicode_space(char32_t c);

// Removes leading and trailing Unicode White_Space. `text` must be valid
// UTF-8 (invalid bytes are never treated as white space).
std::string_view trim(std::string_view text);

// Splits at runs of Unicode White_Space; no empty tokens.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Splits into lines: a line ends at "\n", one "\r" directly before it is
// dropped, a last line without "\n" counts, no empty line follows a final
// "\n". The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// Joins a directory and a name with one "/" between them (none when the
// directory already ends in "/" or is empty).
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace brox
