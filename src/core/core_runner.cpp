/*
 * Turns configuration text into a running core and puts a finished core's wait status into words.
 * The text from read_core_config goes through write_config_copy to the copy's path, and spawn_core
 * starts the core on that path, so the copy must be in place first. The descriptor from
 * open_core_log moves into spawn_core, which uses it for both output streams.
 */
#include "core/core_runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "paths/identity.hpp"
#include "paths/paths.hpp"
#include "sys/io.hpp"
#include "sys/text.hpp"

namespace brox {
namespace {

// Signal names by number, as the system numbers them.
const char* signal_name(int sig) {
  struct Entry {
    int number;
    const char* name;
  };
  static constexpr Entry kNames[] = {
      {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},     {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
      {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"},   {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
      {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"},   {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
      {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"},   {SIGTERM, "SIGTERM"}, {SIGCHLD, "SIGCHLD"},
      {SIGCONT, "SIGCONT"}, {SIGSTOP, "SIGSTOP"},   {SIGTSTP, "SIGTSTP"}, {SIGTTIN, "SIGTTIN"},
      {SIGTTOU, "SIGTTOU"}, {SIGURG, "SIGURG"},     {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
      {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"}, {SIGSYS, "SIGSYS"},
#ifdef SIGIO
      {SIGIO, "SIGIO"},
#endif
#ifdef SIGPWR
      {SIGPWR, "SIGPWR"},
#endif
#ifdef SIGSTKFLT
      {SIGSTKFLT, "SIGSTKFLT"},
#endif
#ifdef SIGEMT
      {SIGEMT, "SIGEMT"},
#endif
#ifdef SIGINFO
      {SIGINFO, "SIGINFO"},
#endif
  };
  for (const Entry& entry : kNames) {
    if (entry.number == sig) return entry.name;
  }
  // A number outside the table, such as a real-time signal, has no name; signal_words then gives
  // the number alone.
  return nullptr;
}

std::string signal_words(int sig) {
  std::string text = std::to_string(sig);
  if (const char* name = signal_name(sig)) text += std::string(" (") + name + ")";
  return text;
}

}  // namespace

// Decodes a raw status such as CoreChild keeps in exit_status. In the usual encoding 768 (3 * 256)
// reads as exit status 3, and 137 (128 + 9) as signal 9 with a core dump.
std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signal_words(WTERMSIG(status));
#ifdef WCOREDUMP
    if (WCOREDUMP(status)) text += " (core dumped)";
#endif
    return text;
  }
  // waitpid reports a stopped child only when asked to, and CoreChild::still_running passes
  // WNOHANG alone, so a stopped core counts as running there.
  if (WIFSTOPPED(status)) {
    return "stopped (not terminated) by signal: " + signal_words(WSTOPSIG(status));
  }
  return "unrecognised wait status: " + std::to_string(status);
}

Result<std::string> read_core_config(const std::string& canonical_path) {
  Result<std::string> text = read_console_user_file(canonical_path);
  if (!text) return fail("读取配置失败: " + text.error());
  return text;
}

Status write_config_copy(std::string_view text, ConfigCopy& copy) {
  // On failure here copy.write is not reached, so the record of the previous copy stays as it was.
  if (Status made = make_private_dir(run_dir()); !made) return fail("创建运行目录失败: " + made.error());
  if (auto written = copy.write(config_copy_path(), text); !written) {
    const char* what = written.error().step == PutStep::Rename ? "替换配置副本失败: " : "写入配置副本失败: ";
    return fail(what + written.error().text);
  }
  return {};
}

Result<UniqueFd> open_core_log(const std::string& log_path) { return open_user_log(log_path, kCoreLogLimit); }

Result<ChildProcess> spawn_core(UniqueFd log) {
  // The duplicate shares the log's file offset, so output and error text follow each other instead
  // of overwriting. Close-on-exec is set in the same call, leaving no gap in which another
  // thread's child could inherit it.
  UniqueFd second(::fcntl(log.get(), F_DUPFD_CLOEXEC, 0));
  if (!second) return fail("复制日志句柄失败: " + last_os_error());
  Result<ChildProcess> child =
      spawn_process(core_binary_path(), {"-d", core_work_dir(), "-f", config_copy_path()},
                    {.in = StreamSource::null_device(),
                     .out = StreamSource::descriptor(log.get()),
                     .err = StreamSource::descriptor(second.get())});
  if (!child) return fail("启动内核失败: " + child.error());
  return child;
}

}  // namespace brox
