// The helper's log is its standard error (and usually its standard output),
// a file launchd opens once when it starts the helper. When that file is
// renamed away (newsyslog rotates it without signalling anybody), the
// helper opens the path anew so that its lines go to a fresh file there
// instead of into the archive.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace brox {

class LogFile {
 public:
  // Descriptor 2's file, when it is a regular file whose reported path
  // still names it; nothing otherwise (a pipe, a terminal, /dev/null).
  static std::optional<LogFile> of_stderr();

  // Reopens the path onto 2 (and onto 1 when 1 shared 2's file) when the
  // path is gone or names another file. Best effort and silent: on any
  // failure the old descriptors stay and the next call tries again. Called
  // from one thread only; never waits.
  void follow();

 private:
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool stdout_too_ = false;
};

}  // namespace brox
