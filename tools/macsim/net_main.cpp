// One program for the simulated networksetup, netstat and ifconfig and the
// admin entry macsim-net; it acts as the tool its name (argv[0]) names.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "tools.hpp"

namespace {

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view name = argc > 0 ? argv[0] : "";
  if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  macsim::Store store;
  macsim::ToolOutput result;
  if (name == "networksetup" || name == "netstat" || name == "ifconfig") {
    result = macsim::call_tool(store, name, args);
  } else if (name == "macsim-net") {
    result = macsim::admin(store, args);
  } else {
    result = {"", "macsim: run me as networksetup, netstat, ifconfig or macsim-net\n", 2};
  }
  write_all(1, result.out);
  write_all(2, result.err);
  return result.status;
}
