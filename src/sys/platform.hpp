// The few calls that differ between macOS and Linux. Everything else in the
// helper is plain POSIX.
#pragma once

#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>

#include <optional>
#include <string>
#include <vector>

namespace brox::platform {

// Path of the running executable as the system reports it (no resolution of
// links, "." or ".."), or nothing when the query fails.
std::optional<std::string> executable_path();

// The path of the file open on descriptor `fd` as the system reports it
// (F_GETPATH on macOS, the /proc/self/fd link on Linux), or nothing when
// the query fails. The path may since name another file or none: callers
// compare it with the descriptor before trusting it.
std::optional<std::string> descriptor_path(int fd);

// Effective uid of the peer of a connected Unix-domain stream socket.
std::optional<uid_t> peer_euid(int fd);

// Prepares a socket so that writing to it after the peer has gone never
// raises SIGPIPE (SO_NOSIGPIPE where it exists). Returns 0 or an errno.
int set_no_sigpipe(int fd);

// Flags for send(2) that suppress SIGPIPE where the socket option does not
// exist (MSG_NOSIGNAL on Linux, 0 on macOS).
int send_flags();

// A pipe whose both ends are close-on-exec. Returns 0 or an errno.
int make_pipe(int fds[2]);

// Arranges that a child started with posix_spawn receives no descriptor
// other than those the file actions set up as 0, 1 and 2. Returns 0 or an
// errno.
int spawn_close_other_fds(posix_spawn_file_actions_t* actions, posix_spawnattr_t* attr,
                          short* flags);

// Keeps the helper's own descriptor `fd` (0, 1 or 2) open in a child started
// with spawn_close_other_fds. Returns 0 or an errno.
int spawn_inherit_fd(posix_spawn_file_actions_t* actions, int fd);

// A socket, and an accepted connection, that are close-on-exec (the
// connection also non-blocking). Where the system cannot create them so in
// one call, the flags are set right after; children are started with
// spawn_close_other_fds, which keeps such a descriptor out of them even in
// that window. The descriptor, or -1 with errno set.
int cloexec_socket(int domain, int type, int protocol);
int accept_cloexec(int listener);

// The groups of the user `name` whose primary group is `gid` (that group
// included), from the system's group database; nothing when it cannot be
// read.
std::optional<std::vector<gid_t>> user_groups(const char* name, gid_t gid);

// Flushes a file's (or a directory's) data and metadata to the storage
// device itself, not only to the drive's cache where the system offers the
// difference (F_FULLFSYNC on macOS; the plain flush where that fails, but
// not after a write error or a full disk). Returns 0 or an errno.
int flush_to_disk(int fd);

// True when `pid` names a process that has ended but has not been waited
// for by its parent yet (a zombie). False for a running process, and when
// the process table cannot be read.
bool process_is_zombie(pid_t pid);

// The pid of every process the system lists (zero and negative entries
// left out); nothing when the process table cannot be read. libproc's
// proc_listpids on macOS, the numeric entries of /proc on Linux.
std::optional<std::vector<pid_t>> process_ids();

// The executable a process runs and the user it runs as.
struct ProcessImage {
  std::string executable;  // the path the system reports for it
  uid_t euid = 0;          // its effective uid
};

// What `pid` runs, or nothing when the process is gone, has ended (a
// zombie) or cannot be looked at. proc_pidpath and the process's
// credentials on macOS; /proc/PID/exe and /proc/PID/status on Linux, where
// an executable whose file has been deleted or replaced since it was
// started is reported by the path it had.
std::optional<ProcessImage> process_image(pid_t pid);

// When the data (`modified`) and the status (`changed`) of the file that
// `st` describes last changed: st_mtim/st_ctim on Linux,
// st_mtimespec/st_ctimespec on macOS.
void change_times(const struct stat& st, struct timespec* modified, struct timespec* changed);

// Sets the allocator up so that a large block goes back to the system when
// it is freed: a command that read and dropped megabytes (a large
// configuration) then leaves the idle helper as small as before. On Linux
// the C library's allocator otherwise raises its thresholds to the largest
// block freed so far and keeps such blocks for the next one of their size,
// in every thread's arena; fixed thresholds (blocks from 128 KiB are mapped
// on their own, free space above 64 KiB at the top of a heap is released,
// and no pad is kept above it) stop that. macOS's allocator returns large
// blocks by itself.
void configure_allocator();

// Copies up to `limit` bytes from `source` to `target` inside the kernel,
// from and at their current offsets (both move on by what was copied):
// copy_file_range on Linux, which also shares blocks where the file system
// can. The number of bytes copied (0: the source ends here), or -1 with
// errno set. Where the system or these two files offer no such copy, -1
// with errno ENOTSUP and neither offset has moved, so the caller can go on
// by reading and writing.
long long kernel_copy(int source, int target, unsigned long long limit);

// Creates `target_path` (which must not exist) as a clone of the open
// regular file `source`: the file system shares the data and copies none
// (APFS). The clone is owned by the caller where the system allows and
// carries the source's permission bits, but none of its file flags that
// forbid changing or removing a file; the symbolic link at the path is not
// followed. 0, or an errno (nothing is then left at the path where it could
// be removed); ENOTSUP where the system or the file system cannot clone this
// file there.
int clone_file(int source, const char* target_path);

// strtod(3) in the "C" locale whatever locale the process or the thread has
// set ("." is the decimal point): the C library's correctly rounded
// conversion, through strtod_l on both systems (declared in <stdlib.h> on
// Linux, <xlocale.h> on macOS).
double strtod_c_locale(const char* text, char** end);

}  // namespace brox::platform
