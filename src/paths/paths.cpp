#include "paths/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <vector>

#include "paths/identity.hpp"
#include "sys/io.hpp"
#include "sys/platform.hpp"
#include "sys/text.hpp"

namespace brox {

namespace {

constexpr std::string_view kUsersRoot = "/Users/";

constexpr std::array<const char*, 12> kGeodataNames = {
    "GeoIP.dat", "GeoSite.dat", "Country.mmdb", "ASN.mmdb", "GeoIP.db", "GeoSite.db",
    "geoip.dat", "geosite.dat", "country.mmdb", "asn.mmdb", "geoip.db", "geosite.db",
};

std::string in_helper_dir(std::string_view name) { return join_path(helper_dir(), name); }

// safe_open's failure: the message, and the errno of a failed open when
// there was one.
struct OpenFailure {
  std::string message;
  int err = 0;
};

std::expected<UniqueFd, OpenFailure> safe_open_impl(std::string_view path, int flags, mode_t mode) {
  if (path.empty() || path.front() != '/')
    return std::unexpected(OpenFailure{"路径必须是绝对路径"});

  std::vector<std::string> components;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    if (!part.empty()) {
      if (part == "." || part == "..") {
        return std::unexpected(OpenFailure{"路径不允许包含 .. 或 ."});
      }
      if (part.find('\0') != std::string_view::npos) {
        return std::unexpected(OpenFailure{"路径包含 NUL"});
      }
      components.emplace_back(part);
    }
    pos = end + 1;
  }
  if (components.empty()) return std::unexpected(OpenFailure{"路径为空"});

  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(OpenFailure{"打开根目录失败"});

  auto open_failed = [&](int err) {
    return std::unexpected(OpenFailure{
        "打开路径失败: " + lossy_utf8(path) + " (errno " + std::to_string(err) + ")", err});
  };

  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    int next =
        ::openat(dir.get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    dir.reset(next);  // closes the directory the open was relative to
    if (next < 0) return open_failed(err);
  }
  int fd = ::openat(dir.get(), components.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  int err = errno;
  dir.reset();
  if (fd < 0) return open_failed(err);
  UniqueFd file(fd);

  const int status_flags = ::fcntl(file.get(), F_GETFL);
  if (status_flags < 0 || ::fcntl(file.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
    return open_failed(errno);
  }
  return file;
}


// Makes `target_path` a clone of the opened geodata file where the file
// system can clone (APFS): no data is copied at all. The clone carries the
// source's permission bits until they are set to 0600 here; the working
// directory is root's and private (0700), so nobody else can reach it in
// between. A source that grew since it was opened is cut back to `size`.
// False, with nothing left at the path, when no clone was made: the system
// or the file system cannot clone, or a step failed; the plain copy then
// runs and reports its own failure.
bool clone_geodata(int source, std::uint64_t size, const std::string& target_path) {
  int e = platform::clone_file(source, target_path.c_str());
  if (e == EEXIST) {  // an older copy: replaced whole
    if (::unlink(target_path.c_str()) != 0) return false;
    e = platform::clone_file(source, target_path.c_str());
  }
  if (e != 0) return false;
  UniqueFd clone(::open(target_path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  int err = clone ? 0 : errno;
  if (err == 0) {
    if (::fchown(clone.get(), ::geteuid(), ::getegid()) != 0 || ::fchmod(clone.get(), 0600) != 0) {
      err = errno;
    }
  }
  struct stat st {};
  if (err == 0 && ::fstat(clone.get(), &st) != 0) err = errno;
  if (err == 0 && static_cast<std::uint64_t>(st.st_size) > size &&
      ::ftruncate(clone.get(), static_cast<off_t>(size)) != 0) {
    err = errno;
  }
  if (err != 0) {
    clone.reset();
    remove_file(target_path);
    return false;
  }
  return true;
}

// Copies `length` bytes from `source` to `target`, from and at their
// current offsets: the file system's in-kernel copy where it has one, else
// reading and writing through a buffer. The count copied (less than
// `length` when the source ends first), or an errno.
std::expected<std::uint64_t, int> copy_bytes(int source, int target, std::uint64_t length) {
  std::uint64_t left = length;
  while (left > 0) {
    long long n = platform::kernel_copy(source, target, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOTSUP) break;  // nothing moved: go on by reading and writing
      return std::unexpected(errno);
    }
    if (n == 0) return length - left;  // the source ends here
    left -= static_cast<std::uint64_t>(n);
  }
  std::array<char, 65536> buffer{};
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    ssize_t n = ::read(source, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;  // the source ends here
    int err = write_all(target, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (err != 0) return std::unexpected(err);
    left -= static_cast<std::uint64_t>(n);
  }
  return length - left;
}

// Copies the first `size` bytes of `source` to the empty file `target`
// keeping its holes: only the ranges that hold data are copied, and the
// copy is then extended to its size, so a sparse file stays sparse (the
// copy takes no more disk than the file it came from). Where the system
// cannot tell data from holes, the whole is copied. 0 or an errno.
int copy_keeping_holes(int source, int target, std::uint64_t size) {
  const off_t end = static_cast<off_t>(size);
  off_t pos = 0;
  bool holes_known = true;
  while (pos < end) {
    off_t data = pos;
    off_t hole = end;
    if (holes_known) {
      data = ::lseek(source, pos, SEEK_DATA);
      if (data < 0 && errno == ENXIO) break;  // nothing but a hole up to the end of the file
      if (data < 0 && (errno == EINVAL || errno == ENOTSUP) && pos == 0) {
        holes_known = false;
        data = 0;
      } else if (data < 0) {
        return errno;
      } else {
        if (data >= end) break;
        hole = ::lseek(source, data, SEEK_HOLE);
        if (hole < 0) return errno;
        hole = std::min(hole, end);
      }
    }
    if (::lseek(source, data, SEEK_SET) < 0 || ::lseek(target, data, SEEK_SET) < 0) return errno;
    auto copied = copy_bytes(source, target, static_cast<std::uint64_t>(hole - data));
    if (!copied) return copied.error();
    if (*copied < static_cast<std::uint64_t>(hole - data)) {
      // Shrank since it was opened: the copy ends where the source did.
      return ::ftruncate(target, data + static_cast<off_t>(*copied)) == 0 ? 0 : errno;
    }
    pos = hole;
  }
  return ::ftruncate(target, end) == 0 ? 0 : errno;
}

// Copies one opened geodata file into the working directory: at most the
// `size` it had when it was opened, and nothing above kMaxGeodataBytes. The
// copy is private (0600) from its creation; a copy that fails is removed.
// The file system's own copy is used where it has one: a clone, else an
// in-kernel copy (which shares blocks where it can) of each range holding
// data; reading and writing through a buffer is the last resort. Holes are
// never filled in.
Status copy_geodata(int source, off_t size, const std::string& target_path, const char* name) {
  auto copy_failed = [&](int err) {
    return fail(std::string("复制 ") + name + " 失败: " + os_error_text(err));
  };
  if (size < 0 || static_cast<std::uint64_t>(size) > kMaxGeodataBytes) return copy_failed(EFBIG);
  if (clone_geodata(source, static_cast<std::uint64_t>(size), target_path)) return {};

  UniqueFd target(::open(target_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!target) return copy_failed(errno);
  auto abandon = [&](int err) {
    target.reset();
    remove_file(target_path);
    return copy_failed(err);
  };
  // An older copy may carry another mode; it is private before any byte is written.
  if (::fchmod(target.get(), 0600) != 0) return abandon(errno);
  if (int err = copy_keeping_holes(source, target.get(), static_cast<std::uint64_t>(size)); err != 0) {
    return abandon(err);
  }
  return {};
}

// The user database entry of `uid`: name, home directory, primary group.
struct UserEntry {
  std::string name;
  std::string home;
  gid_t gid = 0;
};

std::optional<UserEntry> user_entry(uid_t uid) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 4096;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::vector<char> buffer(size);
    struct passwd entry {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      size *= 2;
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_name == nullptr) {
      return std::nullopt;
    }
    return UserEntry{found->pw_name, found->pw_dir, found->pw_gid};
  }
  return std::nullopt;
}


}  // namespace

std::string core_binary_path() { return in_helper_dir(file_names::kCoreBinary); }
std::string snapshot_path() { return in_helper_dir(file_names::kSnapshot); }
std::string run_dir() { return in_helper_dir(file_names::kRunDir); }
std::string config_copy_path() { return join_path(run_dir(), "config.yaml"); }
std::string core_work_dir() { return join_path(run_dir(), "data"); }
std::string front_dir() { return in_helper_dir(file_names::kFrontDir); }
std::string front_session_dir(std::string_view session) { return join_path(front_dir(), session); }
std::string dns_journal_path() { return in_helper_dir(file_names::kDnsJournal); }
std::string front_log_path() { return in_helper_dir(file_names::kFrontLog); }
std::string ipv6_journal_path() { return in_helper_dir(file_names::kIpv6Journal); }

bool core_binary_present() {
  struct stat st {};
  return ::stat(core_binary_path().c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace paths_detail {

std::string data_dir_for_home(std::string_view home, std::string_view name) {
  return join_path(home, "Library/Application Support/" + std::string(name));
}

std::optional<std::string> console_data_dir() {
  std::optional<uid_t> uid = console_uid();
  if (!uid) return std::nullopt;
  std::optional<UserEntry> user = user_entry(*uid);
  if (!user) return std::nullopt;
  return data_dir_for_home(user->home, helper_name());
}

bool inside_dir(std::string_view rendered, std::string_view data_dir) {
  if (rendered == data_dir) return true;
  return rendered.size() > data_dir.size() && rendered.starts_with(data_dir) &&
         rendered[data_dir.size()] == '/';
}

std::optional<std::string> resolve_within(std::string_view text, std::string_view users_root,
                                          const std::optional<std::string>& data_dir) {
  if (text.empty() || text.front() != '/') return std::nullopt;
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string owned(text);
  char* resolved = ::realpath(owned.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string canonical(resolved);
  std::free(resolved);
  // Raw bytes are compared: two names that differ only in bytes that are not
  // UTF-8 would render alike.
  if (!canonical.starts_with(users_root)) return std::nullopt;
  if (!data_dir || !inside_dir(canonical, *data_dir)) return std::nullopt;
  return canonical;
}

std::optional<ParentAndName> split_parent(std::string_view text) {
  if (text.empty() || text.front() != '/') return std::nullopt;
  std::vector<std::string_view> components;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(pos, end - pos);
    if (!part.empty() && part != ".") components.push_back(part);
    pos = end + 1;
  }
  if (components.empty()) return std::nullopt;
  ParentAndName out;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    out.parent += '/';
    out.parent += components[i];
  }
  if (out.parent.empty()) out.parent = "/";
  if (components.back() != "..") out.name = std::string(components.back());
  return out;
}

std::optional<std::string> resolve_log_within(std::string_view text, std::string_view users_root,
                                              const std::optional<std::string>& data_dir) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::optional<ParentAndName> split = split_parent(text);
  if (!split) return std::nullopt;
  std::optional<std::string> parent = resolve_within(split->parent, users_root, data_dir);
  if (!parent) return std::nullopt;
  // An empty name leaves the path ending in a separator, like joining "".
  std::string joined = *parent;
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += split->name;
  return joined;
}

}  // namespace paths_detail

std::optional<std::string> resolve_in_data_dir(std::string_view text) {
  // The console user is looked up only once the path itself is acceptable.
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return paths_detail::resolve_within(text, kUsersRoot, paths_detail::console_data_dir());
}

std::optional<std::string> resolve_log_path(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || !paths_detail::split_parent(text)) {
    return std::nullopt;
  }
  return paths_detail::resolve_log_within(text, kUsersRoot, paths_detail::console_data_dir());
}

bool has_yaml_extension(std::string_view path) {
  // The last component, ignoring trailing separators and "." components.
  std::string_view last;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") last = part;
    pos = end + 1;
  }
  if (last.empty() || last == "..") return false;
  std::size_t dot = last.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return last.substr(dot + 1) == "yaml";
}

Result<UniqueFd> safe_open(std::string_view path, int flags, mode_t mode) {
  auto opened = safe_open_impl(path, flags, mode);
  if (!opened) return fail(std::move(opened.error().message));
  return std::move(*opened);
}

Result<UniqueFd> open_user_log(const std::string& log_path, std::uint64_t limit) {
  constexpr const char* kNotRegular = "日志路径不是普通文件，已拒绝";
  const std::optional<uid_t> owner = console_uid();
  // Created here, or found: only a log created here may be given away.
  // Without waiting: a named pipe with no reader must not hold the command
  // (and the state lock) in open(); the opener clears the flag again.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NONBLOCK;
  auto log = safe_open_impl(log_path, kFlags | O_CREAT | O_EXCL, 0600);
  const bool created = log.has_value();
  if (!log && log.error().err == EEXIST) log = safe_open_impl(log_path, kFlags, 0);
  if (!log) return fail("打开日志失败: " + log.error().message);
  // A log whose status cannot be read cannot be shown to be a private
  // regular file: it is refused like one that is not.
  struct stat st {};
  if (::fstat(log->get(), &st) != 0) return fail(kNotRegular);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return fail(kNotRegular);
  if (owner && !created && st.st_uid != *owner) return fail(kNotRegular);
  if (owner) (void)::fchown(log->get(), *owner, 0);
  if (static_cast<std::uint64_t>(st.st_size) > limit) (void)::ftruncate(log->get(), 0);
  return std::move(*log);
}

Status prepare_core_work_dir(const std::string& data_dir, const std::string& work_dir) {
  if (Status made = make_private_dir(work_dir); !made) {
    return fail("创建内核工作目录失败: " + made.error());
  }
  for (const char* name : kGeodataNames) {
    // Non-blocking open: a named pipe must not stall the helper waiting for
    // a writer (safe_open clears the flag on what it returns).
    auto source = safe_open_impl(join_path(data_dir, name), O_RDONLY | O_NONBLOCK, 0);
    if (!source) continue;
    struct stat st {};
    if (::fstat(source->get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string target = join_path(work_dir, name);
    if (Status copied = copy_geodata(source->get(), st.st_size, target, name); !copied) {
      return copied;
    }
  }
  return {};
}

namespace {

// The open and the checks shared by both reads of an admitted file: a
// regular file (or a directory, whose read fails) of at most kMaxConfigBytes,
// readable by `reader` when one is given. Nothing is read before the checks.
Result<std::string> read_admitted(const std::string& canonical_path, const FileReader* reader) {
  // Opened without waiting for a writer: a named pipe could stall the read
  // for as long as its writer likes.
  auto opened = safe_open_impl(canonical_path, O_RDONLY | O_NONBLOCK, 0);
  if (!opened) {
    if (opened.error().err != 0) return fail(os_error_text(opened.error().err));
    return fail(std::move(opened.error().message));
  }
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return fail(last_os_error());
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail(os_error_text(EINVAL));
  if (reader != nullptr && !may_read(st, *reader)) return fail(os_error_text(EACCES));
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxConfigBytes) {
    return fail(os_error_text(EFBIG));
  }
  Result<std::string> content = read_to_end(opened->get(), kMaxConfigBytes);
  if (!content) return fail(content.error());
  if (!valid_utf8(*content)) return fail("stream did not contain valid UTF-8");
  return std::move(*content);
}

}  // namespace

Result<std::string> read_admitted_file(const std::string& canonical_path) {
  return read_admitted(canonical_path, nullptr);
}

bool may_read(const struct stat& st, const FileReader& reader) {
  if (reader.uid == 0) return true;
  if (st.st_uid == reader.uid) return (st.st_mode & S_IRUSR) != 0;
  for (gid_t g : reader.groups) {
    if (st.st_gid == g) return (st.st_mode & S_IRGRP) != 0;
  }
  return (st.st_mode & S_IROTH) != 0;
}

std::optional<FileReader> console_reader() {
  std::optional<uid_t> uid = console_uid();
  if (!uid) return std::nullopt;
  if (*uid == 0) return FileReader{0, {0}};
  std::optional<UserEntry> user = user_entry(*uid);
  if (!user) return std::nullopt;
  std::optional<std::vector<gid_t>> groups = platform::user_groups(user->name.c_str(), user->gid);
  if (!groups) return std::nullopt;
  return FileReader{*uid, std::move(*groups)};
}

Result<std::string> read_admitted_file_for(const std::string& canonical_path,
                                           const FileReader& reader) {
  return read_admitted(canonical_path, &reader);
}

Result<std::string> read_console_user_file(const std::string& canonical_path) {
  std::optional<FileReader> reader = console_reader();
  if (!reader) return fail(os_error_text(EACCES));
  return read_admitted(canonical_path, &*reader);
}

}  // namespace brox
