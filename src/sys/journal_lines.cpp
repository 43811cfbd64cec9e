/*
 * Turns the bytes of a journal into records and a record back into its line. A read goes from
 * open_regular through read_to_end to parse, which cuts at each newline and sorts complete lines
 * into records or, when they are not UTF-8, into the unreadable ones. No state is kept between
 * calls.
 */
#include "sys/journal_lines.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "sys/io.hpp"
#include "sys/result.hpp"
#include "sys/text.hpp"

namespace brox::journal {

UniqueFd open_regular(const std::string& path, int access) {
  // Without O_NONBLOCK, opening a FIFO could wait for its other end before fstat gets to refuse
  // it.
  UniqueFd fd(::open(path.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fd;
  struct stat st {};
  int error = ::fstat(fd.get(), &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (error != 0) {
    fd.reset();
    // Closing the descriptor may overwrite errno, so the saved reason is put back afterwards.
    errno = error;
  }
  return fd;
}

Line parse_line(std::string_view line) {
  std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return Line{std::string(line), std::nullopt};
  std::string_view rest = line.substr(tab + 1);
  // "a\tb\tc" gives service "a" and value "b"; "a\t" gives an empty value, which is not the same
  // as none.
  return Line{std::string(line.substr(0, tab)), std::string(rest.substr(0, rest.find('\t')))};
}

std::string format_line(const Line& line) {
  return line.service + (line.value ? "\t" + *line.value : std::string()) + "\n";
}

Contents parse(std::string_view bytes) {
  Contents contents;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t newline = bytes.find('\n', pos);
    if (newline == std::string_view::npos) {
      contents.torn = true;
      break;
    }
    std::string_view line = bytes.substr(pos, newline - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (valid_utf8(line)) {
      contents.records.push_back(parse_line(line));
    } else {
      contents.unreadable.push_back(lossy_utf8(line));
    }
    pos = newline + 1;
  }
  return contents;
}

std::optional<Contents> read(const std::string& path) {
  UniqueFd fd = open_regular(path, O_RDONLY);
  if (!fd) return std::nullopt;
  Result<std::string> bytes = read_to_end(fd.get());
  if (!bytes) return std::nullopt;
  return parse(*bytes);
}

bool has_service(const Contents& contents, std::string_view service) {
  for (const Line& line : contents.records) {
    if (line.service == service) return true;
  }
  return false;
}

}  // namespace brox::journal
