// brox-helper: the privileged helper daemon. Takes no configuration and no
// environment of its own; runs until it is killed. launchd starts it without
// arguments: any argument is refused before anything is touched, so that a
// second copy started by hand never replaces the running helper's socket or
// stops its core. "--version" is the one argument it answers.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "helper/app_watcher.hpp"
#include "helper/dispatch.hpp"
#include "helper/startup_cleanup.hpp"
#include "helper/state.hpp"
#include "ipc/listener.hpp"
#include "paths/identity.hpp"
#include "sys/io.hpp"
#include "sys/log_file.hpp"
#include "sys/platform.hpp"

namespace {

constexpr int kUsageStatus = 64;  // command-line usage error (sysexits)

// Answers the command line of a hand-started helper; the exit status, or
// nothing when there are no arguments and the daemon should start.
std::optional<int> answer_arguments(int argc, char** argv) {
  if (argc <= 1) return std::nullopt;
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("brox-helper %s\n", BROX_VERSION);
    return std::fflush(stdout) == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
  }
  const std::string name = brox::helper_name();
  const std::string line =
      "brox-helper: takes no arguments; launchd starts it as the job " + name +
      " (to restart it: sudo launchctl kickstart -k system/" + name +
      "; its version: brox-helper --version)\n";
  std::fputs(line.c_str(), stderr);
  return kUsageStatus;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<int> status = answer_arguments(argc, argv)) return *status;
  ::signal(SIGPIPE, SIG_IGN);
  brox::platform::configure_allocator();

  static brox::SharedState shared;

  // An earlier run's leftovers are cleaned up before any socket exists.
  if (!brox::run_startup_cleanup()) return EXIT_FAILURE;

  const std::string path = brox::control_socket_path();
  brox::Result<brox::UniqueFd> listener = brox::open_control_socket(path);
  if (!listener) {
    brox::helper_log("bind " + path + " failed: " + listener.error());
    return EXIT_FAILURE;
  }
  brox::publish_control_socket(path);

  static const brox::Dispatch dispatch{
      [](brox::Request& request) { return brox::dispatch_at_once(request, shared); },
      [](brox::Request request) { return brox::dispatch(std::move(request), shared); },
  };
  // The accept loop's periodic work: the log file follows a rotation, and
  // the app watcher looks.
  static std::optional<brox::LogFile> log = brox::LogFile::of_stderr();
  static const brox::Periodic watcher{
      brox::kWatchPeriod,
      [] {
        if (log) log->follow();
        return brox::app_watcher_look(shared);
      },
      [] { brox::app_watcher_full(shared); },
  };
  brox::serve(std::move(*listener), dispatch, watcher);
}
