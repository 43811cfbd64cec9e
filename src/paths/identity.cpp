#include "paths/identity.hpp"

#include <sys/stat.h>

#include "sys/platform.hpp"
#include "sys/text.hpp"

namespace brox {

std::string helper_dir_from(const std::optional<std::string>& executable) {
  if (!executable || executable->empty()) return kDefaultHelperDir;
  const std::string& path = *executable;
  // The parent: drop trailing separators, then the last component, then
  // the separators before it. A path made of the root alone has no parent;
  // a bare name has the empty parent.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  if (end == 1 && path[0] == '/') return kDefaultHelperDir;
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return "";
  size_t parent_end = slash;
  while (parent_end > 1 && path[parent_end - 1] == '/') --parent_end;
  if (parent_end == 0) return "/";
  return path.substr(0, parent_end);
}

std::string helper_name_from(const std::string& dir) {
  size_t end = dir.size();
  while (end > 0 && dir[end - 1] == '/') --end;
  if (end == 0) return kDefaultHelperName;  // empty path or the root
  size_t start = dir.rfind('/', end - 1);
  start = start == std::string::npos ? 0 : start + 1;
  std::string_view last(dir.data() + start, end - start);
  if (last == "." || last == "..") return kDefaultHelperName;
  return lossy_utf8(last);
}

std::string helper_dir() { return helper_dir_from(platform::executable_path()); }

std::string helper_name() { return helper_name_from(helper_dir()); }

std::optional<uid_t> console_uid() {
  struct stat st {};
  if (::stat("/dev/console", &st) != 0) return std::nullopt;
  return st.st_uid;
}

std::string control_socket_path() { return "/var/run/" + helper_name() + ".sock"; }

}  // namespace brox
