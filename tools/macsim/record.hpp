// Records of text fields, one per line: fields are joined by tabs, and a
// backslash, tab, line feed or carriage return inside a field is written as
// \\, \t, \n or \r, so any field survives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace macsim {

std::string encode_record(const std::vector<std::string>& fields);
// The fields of one line (without its "\n"); always at least one field.
std::vector<std::string> decode_record(std::string_view line);
// Every record of a text of lines; empty lines are skipped.
std::vector<std::vector<std::string>> decode_records(std::string_view text);

}  // namespace macsim
