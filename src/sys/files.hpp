// Files that must survive a crash or a power loss whole: written beside
// their place, flushed to disk, then renamed into it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "sys/result.hpp"

namespace brox {

// Creates `path` and any missing parent directories (mode 0777 less the
// umask); an existing directory is fine. The error is the system error text.
Status create_directories(const std::string& path);

// Puts `bytes` at `path` so that, whatever happens when, `path` holds
// either what it held before or all of `bytes`, never a torn or empty file:
// the bytes go to a new temporary file in the same directory (created
// exclusively, close-on-exec, with `mode` less the umask, then set to
// exactly `mode`; a failure of that change is ignored), which is flushed
// to disk and renamed over `path`; then the directory is flushed too. On
// success the new content is on disk. On failure no temporary file is
// left, and neither is new content at `path`: when the directory cannot be
// flushed after the rename, the new file is removed again. The error is
// the system error text of the step that failed.
Status write_file_durably(const std::string& path, std::string_view bytes, mode_t mode);

// The directory part of `path`: "." for a bare name, "/" for "/name".
std::string parent_directory(const std::string& path);

}  // namespace brox
