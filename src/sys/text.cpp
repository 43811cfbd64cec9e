#include "sys/text.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace brox {
namespace {

// strerror_r comes in two flavours; pick whichever this C library has. The
// number-returning one may fail for a number it does not know and still
// write the system's description of that ("Unknown error: 200"): that text
// is used when there is one.
[[maybe_unused]] const char* pick_message(int, const char* buf) { return buf; }
[[maybe_unused]] const char* pick_message(const char* result, const char*) { return result; }

// Length of the well-formed UTF-8 sequence starting at s[i], or the length
// of the maximal invalid subpart (at least 1) negated.
int utf8_sequence(std::string_view s, size_t i, char32_t* out) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  size_t k = i + 1;
  for (int n = 0; n < need; ++n, ++k) {
    if (k >= s.size()) return -static_cast<int>(k - i);
    unsigned char b = byte(k);
    if (b < lo || b > hi) return -static_cast<int>(k - i);
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  *out = cp;
  return need + 1;
}

}  // namespace

char32_t next_code_point(std::string_view s, size_t& i) {
  char32_t cp = 0;
  int n = utf8_sequence(s, i, &cp);
  if (n < 0) {
    i += static_cast<size_t>(-n);
    return 0xFFFD;
  }
  i += static_cast<size_t>(n);
  return cp;
}

std::string os_error_text(int err) {
  char buf[256] = {};
  const char* msg = pick_message(strerror_r(err, buf, sizeof buf), buf);
  std::string text = msg != nullptr && *msg != '\0' ? msg : "Unknown error " + std::to_string(err);
  return text + " (os error " + std::to_string(err) + ")";
}

std::string last_os_error() { return os_error_text(errno); }

bool valid_utf8(std::string_view bytes) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  for (size_t i = 0; i < bytes.size();) {
    // Runs of ASCII, which is most of any configuration, eight bytes a step.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & kHighBits) != 0) break;
      i += 8;
    }
    if (i == bytes.size()) break;
    char32_t cp;
    int n = utf8_sequence(bytes, i, &cp);
    if (n < 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    char32_t cp;
    int n = utf8_sequence(bytes, i, &cp);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      i += static_cast<size_t>(-n);
    }
  }
  return out;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!is_unicode_space(next_code_point(text, next))) break;
    begin = next;
  }
  // Trailing ASCII comes off from the back: a byte below 0x80 is always a
  // code point of its own, never part of a longer or an invalid sequence.
  size_t end = text.size();
  while (end > begin && static_cast<unsigned char>(text[end - 1]) < 0x80) {
    if (!is_unicode_space(static_cast<unsigned char>(text[end - 1]))) return text.substr(begin, end - begin);
    --end;
  }
  // Otherwise the text before those bytes ends in a longer or an invalid
  // sequence: decode forward to the end of its last non-space code point.
  const std::string_view rest = text.substr(0, end);
  size_t last = begin;
  for (size_t i = begin; i < rest.size();) {
    if (!is_unicode_space(next_code_point(rest, i))) last = i;
  }
  return text.substr(begin, last - begin);
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> tokens;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    size_t at = i;
    bool space = is_unicode_space(next_code_point(text, i));
    if (space && start != std::string_view::npos) {
      tokens.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) tokens.push_back(text.substr(start));
  return tokens;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace brox
