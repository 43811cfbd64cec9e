// Where the helper lives and who sits at the machine.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace brox {

inline constexpr const char* kDefaultHelperDir = "/Library/PrivilegedHelperTools/dev.brox.client";
inline constexpr const char* kDefaultHelperName = "dev.brox.client";

// Directory of the running executable (its path without the last
// component); the default directory when the path cannot be learnt or is
// the root alone. Derived afresh on every call.
std::string helper_dir();
// Last component of helper_dir() when it is a normal name, else the default.
std::string helper_name();
// Owner uid of "/dev/console" (stat, following links), or nothing.
std::optional<uid_t> console_uid();

// The pure rules behind helper_dir() and helper_name().
std::string helper_dir_from(const std::optional<std::string>& executable);
std::string helper_name_from(const std::string& dir);

// "/var/run/{helper_name}.sock"
std::string control_socket_path();

}  // namespace brox
