// One program for the simulated networksetup, netstat and ifconfig and the
// admin entry macsim-net; it acts as the tool its name (argv[0]) names.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "tools.hpp"

#include "sys/io.hpp"

namespace {


}  // namespace

int main(int argc, char** argv) {
  std::string_view name = argc > 0 ? argv[0] : "";
  if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  macsim::Store store;
  macsim::ToolOutput result;
  if (name == "networksetup" || name == "netstat" || name == "ifconfig") {
    store.set_actor("tool");
    result = macsim::call_tool(store, name, args);
  } else if (name == "macsim-net") {
    result = macsim::admin(store, args);
  } else {
    result = {"", "macsim: run me as networksetup, netstat, ifconfig or macsim-net\n", 2};
  }
  (void)brox::write_all(1, result.out);
  (void)brox::write_all(2, result.err);
  return result.status;
}
