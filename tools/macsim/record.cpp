/*
 * Turns lists of strings into single lines and back. Encoding escapes tabs and line breaks inside
 * fields, so the decoder can take a raw tab as a field boundary and a raw line feed as a record
 * boundary.
 */
#include "record.hpp"

namespace macsim {

std::string encode_record(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += '\t';
    for (char c : fields[i]) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
      }
    }
  }
  return out;
}

std::vector<std::string> decode_record(std::string_view line) {
  // Starting with one field makes an empty line decode to one empty string, and a trailing tab
  // yield an empty last field.
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\t') {
      fields.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      char e = line[++i];
      // An unknown escape gives the escaped character itself, which is also how a doubled
      // backslash decodes.
      fields.back() += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

std::vector<std::vector<std::string>> decode_records(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty()) records.push_back(decode_record(line));
  }
  return records;
}

}  // namespace macsim
