// Files that must survive a crash or a power loss whole: written beside
// their place, flushed to disk, then renamed into it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.hpp"

namespace brox {

// Makes `path` a directory only this process's user can enter: missing
// parents are created (mode 0777 less the umask), `path` itself with 0700;
// an existing one is set to 0700. Then `path`, opened without following a
// link, must be a directory owned by this process's effective user (root,
// for the helper) with mode exactly 0700, else the call fails: a link, a
// file or another user's directory at the name is never used. The error is
// the system error text, or the text of the check that failed.
Status make_private_dir(const std::string& path);

// Removes the name `path` (not what a link there points to), best effort:
// for a file that may already be gone, or whose removal nothing can mend
// (a leftover temporary, a record being dropped). Callers that must know
// call unlink themselves.
void remove_file(const std::string& path);

// The names in the directory `path` other than "." and "..", opened
// without following a link; nothing when it cannot be read.
std::optional<std::vector<std::string>> directory_names(const std::string& path);

// Removes the entry `name` of the directory `path` and, when it is a
// directory, everything in it, best effort. No link is followed anywhere
// (a link is removed as a name); at most 32 levels of directories are
// descended, deeper ones are left.
void remove_tree(const std::string& path, const std::string& name);

// Removes what a writer stopped between creating its temporary file and
// renaming it (see write_file_durably) left beside `path`: the entries
// named ".{name}.{pid}.{n}.{ticks}.tmp", {name} being the file name of
// `path`, whose {pid} `running` says no longer runs. Best effort; an entry
// that is a directory is left, a link is removed as a name.
void remove_left_temporaries(const std::string& path, bool (*running)(std::int32_t pid));

// Puts `bytes` at `path` so that, whatever happens when, `path` holds
// either what it held before or all of `bytes`, never a torn or empty file:
// the bytes go to a new temporary file in the same directory (created
// exclusively, never through a link, close-on-exec, with `mode` less the
// umask, then set to exactly `mode`), which is flushed
// to disk and renamed over `path`; then the directory is flushed too. On
// success the new content is on disk. On failure no temporary file is
// left, and neither is new content at `path`: when the directory cannot be
// flushed after the rename, the new file is removed again. The error is
// the system error text of the step that failed.
Status write_file_durably(const std::string& path, std::string_view bytes, mode_t mode);

// The step of a durable write that failed, with its system error text.
enum class PutStep : std::uint8_t {
  Write,   // the temporary file: created, written, given its mode, flushed
  Rename,  // renaming the temporary file over `path`
  Flush,   // flushing the directory after the rename
};
struct PutFailure {
  PutStep step = PutStep::Write;
  std::string text;
};

// write_file_durably, telling which step failed (for a caller whose message
// names it).
[[nodiscard]] std::expected<void, PutFailure> write_file_durably_at_step(
    const std::string& path, std::string_view bytes, mode_t mode);

// Puts `bytes` at `path` as write_file_durably does, for a file whose old
// and new content are both sound: once the new file is renamed into place
// it stays there, also when the directory cannot be flushed afterwards (a
// power loss may then bring the old content back). The error is the system
// error text of the step that failed.
Status replace_file_durably(const std::string& path, std::string_view bytes, mode_t mode);

// Flushes the directory `dir` (its entries: creations, renames, removals)
// to disk. The error is the system error text.
Status flush_directory(const std::string& dir);

// Removes the file at `path` (a missing one is fine) and flushes its
// directory, so that a power loss cannot bring the file back. The error is
// the system error text of the step that failed.
Status remove_durably(const std::string& path);

// One version of one file: which file it is (device and inode), its size,
// and when its data and its status last changed. Writing, truncating,
// renaming another file over its name or changing its owner or mode gives
// the file at the name another stamp.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long modified_sec = 0;
  long modified_nsec = 0;
  long long changed_sec = 0;
  long changed_nsec = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file whose status is `st`.
FileStamp stamp_of(const struct stat& st);

// The stamp of the open regular file `fd`; nothing for any other kind of
// file or when its status cannot be read.
std::optional<FileStamp> stamp_of(int fd);

// True when the regular file at `path` (last component not followed)
// carries `stamp`.
bool file_carries(const std::string& path, const FileStamp& stamp);

// Stamps the regular file at `path` (last component not followed) so that
// any later change of its data, or of its owner or mode, gives it another
// stamp: its modification time is set one second into the past, where no
// later write can leave it, even a write within the same tick of the file
// system's clock. The stamp, or nothing when there is no such file or its
// time cannot be set.
std::optional<FileStamp> seal_file(const std::string& path);

// True when the regular file at `path` (last component not followed) still
// carries `stamp` and holds exactly `bytes`. The file is read in small
// pieces and compared as it is read; any failure on the way is false.
bool file_holds(const std::string& path, const FileStamp& stamp, std::string_view bytes);

// The directory part of `path`: "." for a bare name, "/" for "/name".
std::string parent_directory(const std::string& path);

// The last component of `path`: the whole of a bare name, "" after a
// trailing slash.
std::string_view file_name(std::string_view path);

}  // namespace brox
