#include "settings/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys/fd.hpp"
#include "sys/io.hpp"
#include "sys/text.hpp"

namespace brox {
namespace {

std::string parent_dir(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

namespace journal {

std::optional<std::string> read_text(const std::string& path) { return read_utf8_file(path); }

Line parse_line(std::string_view line) {
  std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return Line{std::string(line), std::nullopt};
  std::string_view rest = line.substr(tab + 1);
  return Line{std::string(line.substr(0, tab)), std::string(rest.substr(0, rest.find('\t')))};
}

bool has_service(std::string_view text, std::string_view service) {
  for (std::string_view line : split_lines(text)) {
    if (line.substr(0, line.find('\t')) == service) return true;
  }
  return false;
}

Append append_line(const std::string& path, std::string_view line) {
  bool created = false;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd && errno == ENOENT) {
    fd.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd) {
      created = true;
    } else if (errno == EEXIST) {
      fd.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    }
  }
  if (!fd) return Append::OpenFailed;
  std::string whole(line);
  struct stat st {};
  char last = '\n';
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    UniqueFd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!reader || ::pread(reader.get(), &last, 1, st.st_size - 1) != 1) last = '\n';
  }
  if (last != '\n') whole.insert(whole.begin(), '\n');
  if (write_all(fd.get(), whole) != 0) return Append::WriteFailed;
  (void)::fchmod(fd.get(), 0600);
  // The line is the only way back to the user's settings after a crash: it
  // must be on disk before the caller changes anything.
  if (::fsync(fd.get()) != 0) return Append::WriteFailed;
  if (created) {
    UniqueFd dir(::open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fsync(dir.get()) != 0) return Append::WriteFailed;
  }
  return Append::Written;
}

void log_to(const std::string& path, std::string_view message) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return;
  std::string line(message);
  line += '\n';
  (void)write_all(fd.get(), line);
  (void)::fchmod(fd.get(), 0644);
}

}  // namespace journal

}  // namespace brox
