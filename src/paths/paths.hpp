// Where the helper keeps its files, which request paths it admits, and the
// open that never follows a symbolic link.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/fd.hpp"
#include "sys/files.hpp"
#include "sys/result.hpp"

namespace brox {

// Names of the helper's files inside its directory (the paths below join
// them to helper_dir(); tools that look at another directory use the names).
namespace file_names {
inline constexpr const char* kHelper = "brox-helper";
inline constexpr const char* kCoreBinary = "brox-core";
inline constexpr const char* kSnapshot = "proxy-snapshot.json";
inline constexpr const char* kRunDir = "run";
inline constexpr const char* kFrontDir = "front";
inline constexpr const char* kDnsJournal = "front-dns.tsv";
inline constexpr const char* kFrontLog = "front-dns.log";
inline constexpr const char* kIpv6Journal = "front-ipv6.tsv";
}  // namespace file_names

// Files of the helper. Each call derives the path afresh from helper_dir().
std::string core_binary_path();                           // {helper_dir}/brox-core
std::string snapshot_path();                              // {helper_dir}/proxy-snapshot.json
std::string run_dir();                                    // {helper_dir}/run
std::string config_copy_path();                           // {helper_dir}/run/config.yaml
std::string core_work_dir();                              // {helper_dir}/run/data
std::string front_dir();                                  // {helper_dir}/front
std::string front_session_dir(std::string_view session);  // {helper_dir}/front/{session}
std::string dns_journal_path();                           // {helper_dir}/front-dns.tsv
std::string front_log_path();                             // {helper_dir}/front-dns.log
std::string ipv6_journal_path();                          // {helper_dir}/front-ipv6.tsv

// The machine-wide TUN lock; not under the helper directory.
inline constexpr const char* kTunLockPath = "/var/run/brox-tun.lock";
// The directory of the guard held while the TUN lock is judged and
// changed: root's, and nobody else may even open it.
inline constexpr const char* kTunGuardDir = "/var/run/brox-tun-guard";

// True when core_binary_path() names a regular file (links followed).
bool core_binary_present();

// The canonical path of an existing file or directory inside the console
// user's data directory ({home}/Library/Application Support/{helper_name},
// under /Users/), or nothing.
std::optional<std::string> resolve_in_data_dir(std::string_view text);

// The canonical parent of `text`, admitted by resolve_in_data_dir, joined
// with the last component of `text` (empty when `text` ends in ".."). The
// file itself need not exist.
std::optional<std::string> resolve_log_path(std::string_view text);

// True when the extension of the last component is exactly "yaml".
bool has_yaml_extension(std::string_view path);

// Opens an absolute path component by component from "/" without following
// a symbolic link anywhere. `flags` are the caller's open flags for the last
// component (no-follow and close-on-exec are always added); `mode` applies
// when the open creates the file. The returned descriptor is blocking.
Result<UniqueFd> safe_open(std::string_view path, int flags, mode_t mode);

// Opens an admitted log path for appending, through safe_open and without
// waiting on a named pipe, as a log of the console user's: a log that is not
// there yet is created (0600) and given to the console user (group 0); one
// that is there must be a regular file with exactly one link that already
// belongs to the console user. A file of someone else's (root's, or another
// user's, moved into the user's directory) is refused rather than handed
// over or emptied. A log longer than `limit` bytes is emptied.
// "打开日志失败: {message}" or "日志路径不是普通文件，已拒绝".
Result<UniqueFd> open_user_log(const std::string& log_path, std::uint64_t limit);

// Largest configuration the helper reads, far above real ones.
inline constexpr std::uint64_t kMaxConfigBytes = 64u << 20;
// Largest geodata file the helper copies, far above real ones.
inline constexpr std::uint64_t kMaxGeodataBytes = 256u << 20;

// Creates `work_dir` (mode 0700) and copies the geodata files found as
// regular files in `data_dir` into it, each with mode 0600 from its
// creation, each at most the size it had when it was opened. A file above
// kMaxGeodataBytes fails the copy ("File too large"); a copy that fails
// is removed. Every call copies every file afresh (a clone or an in-kernel
// copy where the file system has one), so a copy is never older than its
// source.
Status prepare_core_work_dir(const std::string& data_dir, const std::string& work_dir);

// Reads a file whose canonical path resolve_in_data_dir gave, through
// safe_open, as UTF-8 text. A link swapped in after the admission makes the
// read fail instead of reaching another file; so does a file above
// kMaxConfigBytes ("File too large"). The error is the system error text
// ("... (os error n)"), or "stream did not contain valid UTF-8".
Result<std::string> read_admitted_file(const std::string& canonical_path);

// Whom root reads a file for: the user and every group of theirs.
struct FileReader {
  uid_t uid = 0;
  std::vector<gid_t> groups;  // the primary group included
};

// True when the permission bits of `st` let `reader` read the file (root
// reads everything).
bool may_read(const struct stat& st, const FileReader& reader);

// The console user with their groups, or nothing when they cannot be found.
std::optional<FileReader> console_reader();

// read_admitted_file on the console user's behalf: a file they could not
// read themselves (a hard link to a file of root's, say) fails with the
// permission error text before any of its bytes are read. So does every
// file when the console user cannot be found.
Result<std::string> read_console_user_file(const std::string& canonical_path);
Result<std::string> read_admitted_file_for(const std::string& canonical_path,
                                           const FileReader& reader);

// The pieces of the rules above that need no console user.
namespace paths_detail {

// {home}/Library/Application Support/{name}
std::string data_dir_for_home(std::string_view home, std::string_view name);

// The console user's data directory, or nothing when the console user or
// their home directory cannot be found.
std::optional<std::string> console_data_dir();

// resolve_in_data_dir with the users' root ("/Users/") and the data
// directory given.
std::optional<std::string> resolve_within(std::string_view text, std::string_view users_root,
                                          const std::optional<std::string>& data_dir);

// True when `path` is `data_dir` or lies below it (whole components, raw
// bytes compared).
bool inside_dir(std::string_view path, std::string_view data_dir);

// The parent and last name of an absolute path text as resolve_log_path
// uses them; nothing when there is no parent ("/" or a relative text).
struct ParentAndName {
  std::string parent;
  std::string name;
};
std::optional<ParentAndName> split_parent(std::string_view text);

// resolve_log_path with the admission rule given.
std::optional<std::string> resolve_log_within(std::string_view text, std::string_view users_root,
                                              const std::optional<std::string>& data_dir);

}  // namespace paths_detail

}  // namespace brox
