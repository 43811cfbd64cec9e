// A library the tests preload into the helper inside the simulated Mac
// (Options::preload). It does two things, both only in the helper process
// (programs the helper starts inherit it and are left alone):
//
// - Failing flushes: while /var/db/macsim/flush.fault holds a line
//   "{path}\t{count}", the next {count} flushes (fsync, fdatasync) of the
//   file or directory at exactly {path} fail with EIO, having written
//   nothing to the disk as far as the caller can tell.
// - Recording: while /var/db/macsim/events exists, every operation of the
//   helper that changes a file or a directory, and every flush, is appended
//   to it as one record (record.hpp's form, one write each, so records of
//   several threads and of the network simulator never interleave):
//     create {path} {inode}               a new file (open with O_CREAT)
//     write {path} {inode} {offset} {hex} bytes written at an offset
//     trunc {path} {inode} {length}
//     sync {path} {inode}                 a flush that succeeded
//     syncfail {path} {inode}             a flush that failed
//     rename {from} {to} / link {from} {to} / unlink {path} / mkdir {path}
//   Paths are absolute, as the process sees them.
//
// Only the C library is used (no C++ runtime: the helper carries its own),
// and the library's own file accesses are raw system calls, so they are
// neither recorded nor faulted.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr const char* kEvents = "/var/db/macsim/events";
constexpr const char* kFaults = "/var/db/macsim/flush.fault";

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

long raw_open(const char* path, int flags, mode_t mode = 0) {
  return syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, mode);
}
void raw_close(long fd) { syscall(SYS_close, fd); }

// 1 for the helper, 0 for anything else, -1 before the first look.
int helper_state = -1;
bool in_helper() {
  if (helper_state < 0) {
    char exe[512];
    long n = syscall(SYS_readlinkat, AT_FDCWD, "/proc/self/exe", exe, sizeof exe - 1);
    if (n < 0) n = 0;
    exe[n] = '\0';
    const char* base = strrchr(exe, '/');
    helper_state = base && strcmp(base + 1, "brox-helper") == 0 ? 1 : 0;
  }
  return helper_state == 1;
}

bool fd_path(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  long n = syscall(SYS_readlinkat, AT_FDCWD, link, out, size - 1);
  if (n <= 0) return false;
  out[n] = '\0';
  return out[0] == '/';
}

// `path` made absolute against `dirfd` (AT_FDCWD: the working directory).
bool absolute(int dirfd, const char* path, char* out, size_t size) {
  if (path[0] == '/') {
    snprintf(out, size, "%s", path);
    return true;
  }
  char base[4096];
  if (dirfd == AT_FDCWD) {
    if (syscall(SYS_getcwd, base, sizeof base) < 0) return false;
  } else if (!fd_path(dirfd, base, sizeof base)) {
    return false;
  }
  int n = snprintf(out, size, "%s/%s", strcmp(base, "/") == 0 ? "" : base, path);
  return n > 0 && static_cast<size_t>(n) < size;
}

// A growing text for one record.
struct Text {
  char* data = nullptr;
  size_t size = 0, cap = 0;
  ~Text() { free(data); }
  void raw(const char* s, size_t n) {
    if (size + n + 1 > cap) {
      size_t want = (size + n + 1) * 2;
      char* grown = static_cast<char*>(realloc(data, want));
      if (!grown) return;
      data = grown;
      cap = want;
    }
    memcpy(data + size, s, n);
    size += n;
    data[size] = '\0';
  }
  // One field: a tab before all but the first, escapes as record.hpp's.
  void field(const char* s) {
    if (size > 0) raw("\t", 1);
    for (; *s; ++s) {
      switch (*s) {
        case '\\': raw("\\\\", 2); break;
        case '\t': raw("\\t", 2); break;
        case '\n': raw("\\n", 2); break;
        case '\r': raw("\\r", 2); break;
        default: raw(s, 1);
      }
    }
  }
  void number(long long v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%lld", v);
    field(buf);
  }
  void hex(const void* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    raw("\t", 1);
    const unsigned char* b = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < n; ++i) {
      char pair[2] = {digits[b[i] >> 4], digits[b[i] & 15]};
      raw(pair, 2);
    }
  }
};

bool recording() {
  return in_helper() && syscall(SYS_faccessat, AT_FDCWD, kEvents, F_OK, 0) == 0;
}

void emit(Text& t) {
  t.raw("\n", 1);
  long fd = raw_open(kEvents, O_WRONLY | O_APPEND);
  if (fd < 0) return;
  syscall(SYS_write, fd, t.data, t.size);
  raw_close(fd);
}

// The path and inode of a regular file or directory open at `fd`.
bool describe(int fd, char* path, size_t size, struct stat* st) {
  if (fstat(fd, st) != 0) return false;
  if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) return false;
  return fd_path(fd, path, size);
}

void record_fd(const char* op, int fd, long long a = -1, const void* bytes = nullptr,
               size_t n = 0) {
  char path[4096];
  struct stat st;
  if (!describe(fd, path, sizeof path, &st)) return;
  Text t;
  t.field(op);
  t.field(path);
  t.number(static_cast<long long>(st.st_ino));
  if (a >= 0) t.number(a);
  if (bytes) t.hex(bytes, n);
  emit(t);
}

void record_paths(const char* op, const char* a, const char* b = nullptr) {
  Text t;
  t.field(op);
  t.field(a);
  if (b) t.field(b);
  emit(t);
}

// True (and the fault's count lowered) when a fault names `fd`'s path.
bool take_fault(int fd) {
  long ffd = raw_open(kFaults, O_RDWR);
  if (ffd < 0) return false;
  char text[8192];
  long n = syscall(SYS_pread64, ffd, text, sizeof text - 1, 0);
  if (n <= 0) {
    raw_close(ffd);
    return false;
  }
  text[n] = '\0';
  char path[4096];
  if (!fd_path(fd, path, sizeof path)) {
    raw_close(ffd);
    return false;
  }
  bool hit = false;
  Text rest;
  for (char* line = text; *line;) {
    char* end = strchr(line, '\n');
    if (end) *end = '\0';
    char* tab = strchr(line, '\t');
    long count = tab ? strtol(tab + 1, nullptr, 10) : 0;
    if (tab) *tab = '\0';
    if (!hit && tab && count > 0 && strcmp(line, path) == 0) {
      hit = true;
      --count;
    }
    if (tab && count > 0) {
      char buf[4200];
      int len = snprintf(buf, sizeof buf, "%s\t%ld\n", line, count);
      rest.raw(buf, static_cast<size_t>(len));
    }
    if (!end) break;
    line = end + 1;
  }
  if (hit) {
    syscall(SYS_ftruncate, ffd, 0);
    if (rest.size > 0) syscall(SYS_pwrite64, ffd, rest.data, rest.size, 0);
  }
  raw_close(ffd);
  return hit;
}

template <typename Real>
int flush_with(Real real, const char* name, int fd) {
  if (!in_helper()) return real(fd);
  int rc;
  if (take_fault(fd)) {
    rc = -1;
    errno = EIO;
  } else {
    rc = real(fd);
  }
  int saved = errno;
  if (recording()) record_fd(rc == 0 ? "sync" : "syncfail", fd);
  (void)name;
  errno = saved;
  return rc;
}

int open_with(int (*real)(int, const char*, int, ...), int dirfd, const char* path, int flags,
              mode_t mode) {
  if (!recording()) return real(dirfd, path, flags, mode);
  struct stat before;
  const bool existed = fstatat(dirfd, path, &before, AT_SYMLINK_NOFOLLOW) == 0;
  int fd = real(dirfd, path, flags, mode);
  int saved = errno;
  if (fd >= 0) {
    if ((flags & O_CREAT) && !existed) {
      record_fd("create", fd);
    } else if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY) {
      record_fd("trunc", fd, 0);
    }
  }
  errno = saved;
  return fd;
}

void record_write(int fd, ssize_t written, const void* buf, long long offset) {
  if (written <= 0 || !recording()) return;
  record_fd("write", fd, offset, buf, static_cast<size_t>(written));
}

mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, unsigned)) : 0;
}

}  // namespace

extern "C" {

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  static auto real = next<int (*)(int, const char*, int, ...)>("openat");
  return open_with(real, dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  static auto real = next<int (*)(int, const char*, int, ...)>("openat64");
  return open_with(real, dirfd, path, flags, mode);
}
int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  static auto real = next<int (*)(int, const char*, int, ...)>("openat");
  return open_with(real, AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  static auto real = next<int (*)(int, const char*, int, ...)>("openat64");
  return open_with(real, AT_FDCWD, path, flags, mode);
}
int creat(const char* path, mode_t mode) {
  return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

ssize_t write(int fd, const void* buf, size_t n) {
  static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  ssize_t w = real(fd, buf, n);
  if (w > 0 && recording()) {
    int saved = errno;
    off_t end = lseek(fd, 0, SEEK_CUR);
    if (end >= 0) record_write(fd, w, buf, static_cast<long long>(end) - w);
    errno = saved;
  }
  return w;
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  ssize_t w = real(fd, buf, n, offset);
  int saved = errno;
  record_write(fd, w, buf, offset);
  errno = saved;
  return w;
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset) {
  return pwrite(fd, buf, n, offset);
}
int ftruncate(int fd, off_t length) {
  static auto real = next<int (*)(int, off_t)>("ftruncate");
  int rc = real(fd, length);
  int saved = errno;
  if (rc == 0 && recording()) record_fd("trunc", fd, length);
  errno = saved;
  return rc;
}
int ftruncate64(int fd, off_t length) { return ftruncate(fd, length); }

int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  return flush_with(real, "fsync", fd);
}
int fdatasync(int fd) {
  static auto real = next<int (*)(int)>("fdatasync");
  return flush_with(real, "fdatasync", fd);
}

int renameat(int olddir, const char* from, int newdir, const char* to) {
  static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  char a[4096], b[4096];
  const bool rec = recording() && absolute(olddir, from, a, sizeof a) &&
                   absolute(newdir, to, b, sizeof b);
  int rc = real(olddir, from, newdir, to);
  int saved = errno;
  if (rc == 0 && rec) record_paths("rename", a, b);
  errno = saved;
  return rc;
}
int rename(const char* from, const char* to) { return renameat(AT_FDCWD, from, AT_FDCWD, to); }

int linkat(int olddir, const char* from, int newdir, const char* to, int flags) {
  static auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
  char a[4096], b[4096];
  const bool rec = recording() && absolute(olddir, from, a, sizeof a) &&
                   absolute(newdir, to, b, sizeof b);
  int rc = real(olddir, from, newdir, to, flags);
  int saved = errno;
  if (rc == 0 && rec) record_paths("link", a, b);
  errno = saved;
  return rc;
}
int link(const char* from, const char* to) { return linkat(AT_FDCWD, from, AT_FDCWD, to, 0); }

int unlinkat(int dirfd, const char* path, int flags) {
  static auto real = next<int (*)(int, const char*, int)>("unlinkat");
  char a[4096];
  const bool rec = recording() && absolute(dirfd, path, a, sizeof a);
  int rc = real(dirfd, path, flags);
  int saved = errno;
  if (rc == 0 && rec) record_paths((flags & AT_REMOVEDIR) ? "rmdir" : "unlink", a);
  errno = saved;
  return rc;
}
int unlink(const char* path) { return unlinkat(AT_FDCWD, path, 0); }
int rmdir(const char* path) { return unlinkat(AT_FDCWD, path, AT_REMOVEDIR); }

int mkdirat(int dirfd, const char* path, mode_t mode) {
  static auto real = next<int (*)(int, const char*, mode_t)>("mkdirat");
  char a[4096];
  const bool rec = recording() && absolute(dirfd, path, a, sizeof a);
  int rc = real(dirfd, path, mode);
  int saved = errno;
  if (rc == 0 && rec) record_paths("mkdir", a);
  errno = saved;
  return rc;
}
int mkdir(const char* path, mode_t mode) { return mkdirat(AT_FDCWD, path, mode); }

}  // extern "C"
