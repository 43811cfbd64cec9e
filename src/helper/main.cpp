// brox-helper: the privileged helper daemon. Takes no arguments, no
// configuration and no environment of its own; runs until it is killed.
#include <signal.h>

#include <cstdlib>

#include "helper/app_watcher.hpp"
#include "helper/dispatch.hpp"
#include "helper/startup_cleanup.hpp"
#include "helper/state.hpp"
#include "ipc/listener.hpp"
#include "paths/identity.hpp"
#include "sys/io.hpp"
#include "sys/platform.hpp"

int main() {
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
  // The app watcher is the accept loop's periodic work.
  static const brox::Periodic watcher{
      brox::kWatchPeriod,
      [] { return brox::app_watcher_look(shared); },
      [] { brox::app_watcher_full(shared); },
  };
  brox::serve(std::move(*listener), dispatch, watcher);
}
