/*
 * Keeps the simulated network's state and its logs in files that several processes share. A change
 * goes through update, which holds an exclusive lock while it reads, modifies and writes, so
 * concurrent changes do not overwrite each other. The new state is written beside the old one and
 * renamed over it. Command calls are appended as encoded records without taking the lock.
 */
#include "store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "record.hpp"

namespace macsim {

namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::string> read_text(const std::string& path) {
  brox::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

bool write_text(const std::string& path, const std::string& text, int mode) {
  brox::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                           static_cast<mode_t>(mode)));
  return fd && write_all(fd.get(), text);
}

bool append_text(const std::string& path, const std::string& text) {
  brox::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) return false;
  // O_APPEND writes to a regular file are not interleaved with other
  // appenders, so one write keeps a record whole.
  ssize_t n;
  do n = ::write(fd.get(), text.data(), text.size());
  while (n < 0 && errno == EINTR);
  // A short write counts as failure and is not continued, since the rest could land behind another
  // process's record.
  return n == static_cast<ssize_t>(text.size());
}

brox::UniqueFd Store::lock(std::string& error) const {
  // The lock has a file of its own because write replaces the state file by rename; a lock on the
  // old file would not stop a process that opens the new one.
  brox::UniqueFd fd(::open(path(kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) {
    error = errno_text(path(kLockFile));
    return fd;
  }
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      error = errno_text("flock " + path(kLockFile));
      return brox::UniqueFd();
    }
  }
  // The lock lasts as long as this descriptor stays open.
  return fd;
}

std::optional<NetState> Store::read(std::string& error) const {
  std::optional<std::string> text = read_text(path(kStateFile));
  if (!text) {
    // A missing file stands for the default layout, so no setup is needed before the first read.
    if (errno == ENOENT) return layout("default");
    error = errno_text(path(kStateFile));
    return std::nullopt;
  }
  std::optional<NetState> state = parse_state(*text);
  if (!state) error = path(kStateFile) + ": malformed state file";
  return state;
}

bool Store::write(const NetState& state, std::string& error) const {
  const std::string target = path(kStateFile);
  // The same directory means the same filesystem, which rename needs. All writers share this name,
  // so the caller must hold the lock.
  const std::string temp = target + ".new";
  const std::string text = format_state(state);
  if (!write_text(temp, text) || ::rename(temp.c_str(), target.c_str()) != 0) {
    error = errno_text(target);
    return false;
  }
  // Appended under the state's lock, so the records keep the changes' order.
  if (::access(path(kEventLog).c_str(), F_OK) == 0) {
    (void)append_text(path(kEventLog), encode_record({"net", actor_, text}) + "\n");
  }
  // Events are recorded only if the log file exists, and a failure there does not undo the change.
  return true;
}

bool Store::update(const std::function<bool(NetState&)>& fn, std::string& error) const {
  brox::UniqueFd held = lock(error);
  if (!held) return false;
  std::optional<NetState> state = read(error);
  if (!state) return false;
  // False from fn means nothing to change, which is a success without a write or event.
  if (!fn(*state)) return true;
  return write(*state, error);
}

std::optional<NetState> Store::load(std::string& error) const {
  // Called from inside fn this would block for good, as flock also conflicts between two
  // descriptors of one process.
  brox::UniqueFd held = lock(error);
  if (!held) return std::nullopt;
  return read(error);
}

bool Store::append_call(const std::vector<std::string>& argv) const {
  return append_text(path(kCallLog), encode_record(argv) + "\n");
}

std::vector<std::vector<std::string>> Store::calls() const {
  std::optional<std::string> text = read_text(path(kCallLog));
  if (!text) return {};
  return decode_records(*text);
}

bool Store::clear_calls() const { return write_text(path(kCallLog), ""); }

}  // namespace macsim
