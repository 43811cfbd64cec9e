/*
 * Writes files that survive a power loss, recognises files by their stamps, and clears away
 * leftovers and whole trees. A write fills a temporary file beside the target, flushes it, renames
 * it over the target and then flushes the directory. Stamps are taken from an open descriptor, so
 * the file examined is the one opened; seal_file makes a stamp that file_carries and file_holds
 * can compare later. Trees are deleted relative to open directories, not by full path.
 * create_temporary and temporary_pid share one name format and must change together.
 */
#include "sys/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "sys/fd.hpp"
#include "sys/io.hpp"
#include "sys/platform.hpp"
#include "sys/text.hpp"

namespace brox {
namespace {

// Tries a few names for a new temporary file beside `path`; each is taken
// exclusively, so a leftover or a racing writer only costs another name.
Result<std::pair<UniqueFd, std::string>> create_temporary(const std::string& path, mode_t mode) {
  // Shared by all threads of the process, so two calls in the same clock tick still get different
  // names.
  static std::atomic<unsigned> counter{0};
  const std::string dir = parent_directory(path);
  const std::string base(file_name(path));
  int last_error = EEXIST;
  for (int attempt = 0; attempt < 64; ++attempt) {
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%ld.%u.%llx.tmp", static_cast<long>(::getpid()),
                  counter.fetch_add(1), static_cast<unsigned long long>(ticks));
    std::string name = join_path(dir, "." + base + suffix);
    // O_EXCL refuses a name that exists, even as a link. The umask may take bits from `mode` here;
    // put_file sets the exact mode afterwards.
    UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd) return std::pair{std::move(fd), std::move(name)};
    last_error = errno;
    // Only a taken name is worth another try; an error such as a missing directory would come back
    // for every name.
    if (last_error != EEXIST) break;
  }
  return fail(os_error_text(last_error));
}

UniqueFd open_regular_no_follow(const std::string& path) {
  // Without waiting: a named pipe put at the name must not hold the caller.
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

}  // namespace

Status flush_directory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(last_os_error());
  if (int e = platform::flush_to_disk(fd.get())) return fail(os_error_text(e));
  return {};
}

// The directory is flushed even when the file was already missing, since an earlier deletion may
// not have reached the disk yet.
Status remove_durably(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(last_os_error());
  return flush_directory(parent_directory(path));
}

// "/a/b" gives "b", "b" gives itself, and "/a/" gives an empty name, which remove_left_temporaries
// checks for.
std::string_view file_name(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "/a/b" gives "/a", "/b" gives "/" and "b" gives ".". A trailing slash counts: "/a/b/" gives
// "/a/b".
std::string parent_directory(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

namespace {

// Creates `dir` with `mode` (less the umask) and its missing parents with
// 0777 (less the umask). An existing directory is fine whatever mkdir said
// about it (a read-only file system answers EROFS even for those). Goes up
// only when a parent is missing, so the error reported is the one about
// the deepest place that failed.
int create_directory(const std::string& dir, mode_t mode) {
  if (dir.empty() || ::mkdir(dir.c_str(), mode) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    // Doubled slashes are trimmed from the parent, so "/a//b" goes on with "/a" and not "/a/".
    std::string parent = parent_directory(dir);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    // The root is its own parent, so this comparison keeps the recursion from running forever; "."
    // is not created either.
    if (parent != dir && parent != ".") {
      if (int e = create_directory(parent, 0777)) return e;
      if (::mkdir(dir.c_str(), mode) == 0) return 0;
      err = errno;
    }
  }
  // stat follows links, so a link to a directory passes here. make_private_dir refuses it later,
  // when it opens the path without following.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

}  // namespace

void remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return;  // gone already, or nothing to mend
}

Status make_private_dir(const std::string& path) {
  // With "/a/b/" and "/a" missing, create_directory would take "/a/b" for a parent and make it
  // with 0777, so trailing slashes go first.
  std::string dir = path;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return fail(os_error_text(ENOENT));
  if (int e = create_directory(dir, 0700)) return fail(os_error_text(e));
  // Owner and mode are read and changed through this one descriptor, so a directory swapped in at
  // the path between the steps is not affected.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(last_os_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(last_os_error());
  // Another user's directory is refused before its mode is touched.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return fail("目录不归本进程用户所有");
  // The mask includes the setuid, setgid and sticky bits, so 02700 is corrected too. The mode is
  // read again afterwards because a file system may accept the change without keeping it.
  if ((st.st_mode & 07777) != 0700) {
    if (::fchmod(fd.get(), 0700) != 0 || ::fstat(fd.get(), &st) != 0) return fail(last_os_error());
    if ((st.st_mode & 07777) != 0700) return fail("目录权限无法设为 0700");
  }
  return {};
}

namespace {

// What happens to the new file when the directory cannot be flushed after
// the rename.
enum class Unflushed { Remove, Keep };

// The order matters: contents and mode are settled and flushed before the rename, so the target
// name does not come to stand for a half-written file. Each failure up to the rename deletes the
// temporary and leaves the target as it was.
std::expected<void, PutFailure> put_file(const std::string& path, std::string_view bytes,
                                         mode_t mode, Unflushed unflushed) {
  auto temporary = create_temporary(path, mode);
  if (!temporary) return std::unexpected(PutFailure{PutStep::Write, std::move(temporary.error())});
  auto& [fd, name] = *temporary;
  // The error number comes in as an argument, read before remove_file can overwrite errno.
  auto discard = [&name](PutStep step, int err) {
    remove_file(name);
    return std::unexpected(PutFailure{step, os_error_text(err)});
  };
  if (int e = write_all(fd.get(), bytes)) return discard(PutStep::Write, e);
  if (::fchmod(fd.get(), mode) != 0) return discard(PutStep::Write, errno);
  if (int e = platform::flush_to_disk(fd.get())) return discard(PutStep::Write, e);
  fd.reset();
  if (::rename(name.c_str(), path.c_str()) != 0) return discard(PutStep::Rename, errno);
  if (Status flushed = flush_directory(parent_directory(path)); !flushed) {
    // The rename has already replaced any earlier file, so removing the new one does not bring the
    // old contents back.
    if (unflushed == Unflushed::Remove) remove_file(path);
    return std::unexpected(PutFailure{PutStep::Flush, std::move(flushed.error())});
  }
  return {};
}

Status text_only(std::expected<void, PutFailure> put) {
  if (!put) return fail(std::move(put.error().text));
  return {};
}

}  // namespace

std::expected<void, PutFailure> write_file_durably_at_step(const std::string& path,
                                                           std::string_view bytes, mode_t mode) {
  // Until the directory is on disk, a power loss may lose the rename (and
  // with it the file); a caller that goes on would act on a record it may
  // not have.
  return put_file(path, bytes, mode, Unflushed::Remove);
}

Status write_file_durably(const std::string& path, std::string_view bytes, mode_t mode) {
  return text_only(write_file_durably_at_step(path, bytes, mode));
}

// Unlike write_file_durably, a failed directory flush leaves the new file in place, though the
// failure is still reported.
Status replace_file_durably(const std::string& path, std::string_view bytes, mode_t mode) {
  return text_only(put_file(path, bytes, mode, Unflushed::Keep));
}

FileStamp stamp_of(const struct stat& st) {
  timespec modified{}, changed{};
  platform::change_times(st, &modified, &changed);
  return FileStamp{st.st_dev,        st.st_ino,      st.st_size,     modified.tv_sec,
                   modified.tv_nsec, changed.tv_sec, changed.tv_nsec};
}

// Pipes, devices and directories get no stamp, so the comparisons below fail for them.
std::optional<FileStamp> stamp_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stamp_of(st);
}

bool file_carries(const std::string& path, const FileStamp& stamp) {
  UniqueFd fd = open_regular_no_follow(path);
  return fd && stamp_of(fd.get()) == stamp;
}

std::optional<FileStamp> seal_file(const std::string& path) {
  UniqueFd fd = open_regular_no_follow(path);
  if (!fd) return std::nullopt;
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return std::nullopt;
  // The modification time is set one second back (100.5 becomes 99.5) and the access time is left
  // alone. A write straight afterwards sets the current time, which then differs from the sealed
  // one even within the same clock tick.
  const timespec times[2] = {{0, UTIME_OMIT}, {now.tv_sec - 1, now.tv_nsec}};
  if (::futimens(fd.get(), times) != 0) return std::nullopt;
  // Taken after futimens, because setting the times also updates the file's status change time.
  return stamp_of(fd.get());
}

bool file_holds(const std::string& path, const FileStamp& stamp, std::string_view bytes) {
  if (static_cast<std::uint64_t>(stamp.size) != bytes.size()) return false;
  UniqueFd fd = open_regular_no_follow(path);
  if (!fd || stamp_of(fd.get()) != stamp) return false;
  std::array<char, 64 * 1024> piece{};
  std::size_t at = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A file that ends early is caught here, with fewer bytes matched than expected.
    if (n == 0) return at == bytes.size();
    const auto got = static_cast<std::size_t>(n);
    // The length is tested first so that memcmp stays inside `bytes`. With 70000 bytes expected
    // and 65536 matched, 4464 remain, and a read of 5000 fails at once. `at` never exceeds the
    // size, so the subtraction cannot wrap.
    if (got > bytes.size() - at || std::memcmp(piece.data(), bytes.data() + at, got) != 0) {
      return false;
    }
    at += got;
  }
}

namespace {

// Each level of the recursion keeps a directory open, so the limit bounds descriptors as well as
// stack. A directory at depth 32 is left, and so are those above it, being not empty.
constexpr int kMaxTreeDepth = 32;

// The names in the open directory `dir` (the descriptor stays open).
std::optional<std::vector<std::string>> names_in(int dir) {
  // closedir closes the descriptor it was given, so the stream gets a duplicate. Both share one
  // read position, so a second listing of the same descriptor would not start at the beginning.
  int own = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return std::nullopt;
  DIR* stream = ::fdopendir(own);
  if (stream == nullptr) {
    ::close(own);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  return names;
}

void remove_tree_at(int parent, const std::string& name, int depth) {
  UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    // Something that is not a directory, or is a link, is deleted itself; a link's target is not
    // entered.
    if (errno == ENOTDIR || errno == ELOOP) (void)::unlinkat(parent, name.c_str(), 0);
    return;
  }
  if (depth >= kMaxTreeDepth) return;
  // The names are collected before anything is deleted, so deletions do not disturb the listing. A
  // failed listing counts as empty, and removing a directory that still has entries then simply
  // fails.
  for (const std::string& inner : names_in(dir.get()).value_or(std::vector<std::string>{})) {
    remove_tree_at(dir.get(), inner, depth + 1);
  }
  dir.reset();
  (void)::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

std::optional<std::vector<std::string>> directory_names(const std::string& path) {
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::nullopt;
  return names_in(dir.get());
}

namespace {

// The pid in a temporary file's name made by create_temporary for a file
// named `base`: ".{base}.{pid}.{n}.{hex}.tmp".
std::optional<std::int32_t> temporary_pid(std::string_view name, std::string_view base) {
  // For base "a.json" and name ".a.json.412.0.3f.tmp", this leaves "412.0.3f.tmp" for the fields.
  // The size test comes first so that the index after the base is valid.
  if (name.size() < base.size() + 2 || name[0] != '.' || name.substr(1, base.size()) != base ||
      name[base.size() + 1] != '.') {
    return std::nullopt;
  }
  std::string_view rest = name.substr(base.size() + 2);
  // Cuts one non-empty field and its dot off the front of `rest`. Only lowercase hex passes, as
  // create_temporary writes it.
  auto field = [&rest](bool hex) -> std::optional<std::string_view> {
    const std::size_t dot = rest.find('.');
    if (dot == 0 || dot == std::string_view::npos) return std::nullopt;
    const std::string_view digits = rest.substr(0, dot);
    for (char c : digits) {
      if (!((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    rest.remove_prefix(dot + 1);
    return digits;
  };
  const auto pid = field(false);
  if (!pid || !field(false) || !field(true) || rest != "tmp") return std::nullopt;
  std::int32_t value = 0;
  // The field holds digits only, so no sign or trailing text can occur and `end` needs no check.
  const auto [end, err] = std::from_chars(pid->data(), pid->data() + pid->size(), value);
  if (err != std::errc{} || value == 0) return std::nullopt;  // beyond the pid range, or 0
  return value;
}

}  // namespace

void remove_left_temporaries(const std::string& path, bool (*running)(std::int32_t pid)) {
  const std::string base(file_name(path));
  UniqueFd dir(::open(parent_directory(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir || base.empty()) return;
  for (const std::string& name : names_in(dir.get()).value_or(std::vector<std::string>{})) {
    const std::optional<std::int32_t> pid = temporary_pid(name, base);
    // A temporary whose process still runs may be about to be renamed into place, so it is kept.
    if (!pid || running(*pid)) continue;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    ::unlinkat(dir.get(), name.c_str(), 0);  // best effort, as documented
  }
}

void remove_tree(const std::string& path, const std::string& name) {
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir) remove_tree_at(dir.get(), name, 0);
}

}  // namespace brox
