#include "settings/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys/fd.hpp"
#include "sys/files.hpp"
#include "sys/io.hpp"
#include "sys/platform.hpp"
#include "sys/result.hpp"
#include "sys/text.hpp"

namespace brox {

namespace journal {

namespace {

constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Size of the file up to and including its last "\n" (0 when it has none).
std::optional<off_t> end_of_last_line(int fd, off_t size) {
  char buf[4096];
  off_t pos = size;
  while (pos > 0) {
    off_t start = pos > static_cast<off_t>(sizeof buf) ? pos - static_cast<off_t>(sizeof buf) : 0;
    std::size_t want = static_cast<std::size_t>(pos - start);
    ssize_t got = ::pread(fd, buf, want, start);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(want)) return std::nullopt;
    for (std::size_t i = want; i > 0; --i) {
      if (buf[i - 1] == '\n') return start + static_cast<off_t>(i);
    }
    pos = start;
  }
  return 0;
}

// Takes back what a failed append wrote: whether its bytes reached the
// disk is unknown (a failed flush may even have dropped them from the
// cache while a later flush reports success), so they must never become a
// record this process or another one trusts. The cut itself is flushed
// where it can be; should it not reach the disk, what survives is at most a
// line holding the setting as it still is, since nothing was changed.
void cut_off(int fd, off_t length) {
  if (::ftruncate(fd, length) == 0) (void)platform::flush_to_disk(fd);
}

}  // namespace

bool recordable_service(std::string_view service) {
  return service.find_first_of("\t\n\r") == std::string_view::npos;
}

Append append_line(const std::string& path, std::string_view line) {
  UniqueFd fd = open_regular(path, O_RDWR | O_APPEND);
  if (!fd && errno == ENOENT) {
    fd.reset(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | kOpenFlags, 0666));
    if (!fd && errno == EEXIST) fd = open_regular(path, O_RDWR | O_APPEND);
  }
  if (!fd) return Append::OpenFailed;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Append::WriteFailed;
  std::optional<off_t> whole_lines = end_of_last_line(fd.get(), st.st_size);
  if (!whole_lines) return Append::WriteFailed;
  if (*whole_lines != st.st_size && ::ftruncate(fd.get(), *whole_lines) != 0) {
    return Append::WriteFailed;
  }
  if (write_all(fd.get(), line) != 0) {
    // Leave no torn line behind where possible; read() ignores one anyway.
    cut_off(fd.get(), *whole_lines);
    return Append::WriteFailed;
  }
  if (::fchmod(fd.get(), 0600) != 0) {
    cut_off(fd.get(), *whole_lines);
    return Append::WriteFailed;
  }
  // The line is the only way back to the user's settings after a crash: it
  // must be on disk before the caller changes anything, and so must the
  // file's name in its directory, always: the file may have been created
  // by an append whose flush failed, or by a process that died before it
  // flushed the directory.
  if (platform::flush_to_disk(fd.get()) != 0 || !flush_directory(parent_directory(path))) {
    cut_off(fd.get(), *whole_lines);
    return Append::WriteFailed;
  }
  return Append::Written;
}

bool make_durable(const std::string& path) {
  UniqueFd fd = open_regular(path, O_RDONLY);
  return fd && platform::flush_to_disk(fd.get()) == 0 &&
         flush_directory(parent_directory(path)).has_value();
}

Settled settle(const std::string& path, const std::function<bool(const Line&)>& settle_line,
               const std::function<void(std::string_view)>& unreadable) {
  std::optional<Contents> contents = read(path);
  if (!contents) return Settled::NoJournal;
  std::string unsettled;
  bool any_settled = false;
  for (const Line& line : contents->records) {
    if (settle_line(line)) {
      any_settled = true;
    } else {
      unsettled += format_line(line);
    }
  }
  for (const std::string& line : contents->unreadable) unreadable(line);
  if (!unsettled.empty()) {
    // A settled record is done with: the service holds the user's setting
    // again. Were it kept, a later takeover of that service would find it
    // and record nothing, and a restore would then put back this old
    // setting over whatever the user chose in between. Only the records
    // still to settle stay. Should the rewrite fail, the whole journal
    // stays, which a restore reads as before.
    if (any_settled) ignore_failure(replace_file_durably(path, unsettled, 0600));
    return Settled::Kept;
  }
  // A deletion that a power loss can undo would bring back records whose
  // settings were put back and may have been changed since by the user.
  if (!remove_durably(path)) return Settled::NotDeleted;
  return Settled::Deleted;
}

void log_to(const std::string& path, std::string_view message) {
  UniqueFd fd = open_regular(path, O_WRONLY | O_APPEND);
  if (!fd && errno == ENOENT) {
    fd.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | kOpenFlags, 0666));
    struct stat st {};
    if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
  }
  if (!fd) return;
  std::string line(message);
  line += '\n';
  (void)write_all(fd.get(), line);
  (void)::fchmod(fd.get(), 0644);
}

}  // namespace journal

}  // namespace brox
