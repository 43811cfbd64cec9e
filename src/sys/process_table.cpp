/*
 * Recognises processes by comparing the executable and effective uid that platform::process_image
 * reports with those of a wanted program. process_runs and processes_running compare whole paths
 * through runs, while process_runs_program_named compares only file names. A process without an
 * image counts as no match.
 */
#include "sys/process_table.hpp"

#include <cstdlib>
#include <optional>

#include "sys/files.hpp"
#include "sys/platform.hpp"

namespace brox {
namespace {

// The executable's path as given and, where it differs, as resolved.
struct ExecutableNames {
  std::string given;
  std::string resolved;

  explicit ExecutableNames(const std::string& path) : given(path) {
    // When realpath fails, resolved stays empty and only the given path can match; on success the
    // buffer it allocated is freed here.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      resolved = real;
      std::free(real);
    }
  }
  bool match(const std::string& reported) const {
    return !reported.empty() && (reported == given || reported == resolved);
  }
};

bool runs(pid_t pid, const ExecutableNames& names, uid_t euid) {
  std::optional<platform::ProcessImage> image = platform::process_image(pid);
  return image && image->euid == euid && names.match(image->executable);
}

}  // namespace

bool process_runs(pid_t pid, const ProgramIdentity& program) {
  return pid >= 1 && runs(pid, ExecutableNames(program.executable), program.euid);
}

bool process_runs_program_named(pid_t pid, const ProgramIdentity& program) {
  const std::string_view name = file_name(program.executable);
  if (pid < 1 || name.empty()) return false;
  std::optional<platform::ProcessImage> image = platform::process_image(pid);
  return image && image->euid == program.euid && file_name(image->executable) == name;
}

std::vector<pid_t> processes_running(const ProgramIdentity& program) {
  std::vector<pid_t> found;
  // Built once before the loop, so the path is resolved once per scan and not for each pid.
  const ExecutableNames names(program.executable);
  for (pid_t pid : platform::process_ids().value_or(std::vector<pid_t>{})) {
    if (runs(pid, names, program.euid)) found.push_back(pid);
  }
  return found;
}

}  // namespace brox
