// brox-helper: the privileged helper daemon. Takes no arguments, no
// configuration and no environment of its own; runs until it is killed.
#include <signal.h>

#include <cstdlib>

#include "frame/identity.hpp"
#include "frame/listener.hpp"
#include "frame/state.hpp"

int main() {
  ::signal(SIGPIPE, SIG_IGN);

  static brox::SharedState shared;

  // The start-up clean-up of an earlier run's leftovers goes here, before
  // any socket exists.

  const std::string path = brox::control_socket_path();
  brox::Result<brox::UniqueFd> listener = brox::open_control_socket(path);
  if (!listener) {
    brox::helper_log("bind " + path + " failed: " + listener.error());
    return EXIT_FAILURE;
  }
  brox::serve(std::move(*listener), path, shared);
}
