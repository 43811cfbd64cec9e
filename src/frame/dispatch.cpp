#include "frame/dispatch.hpp"

#include <string_view>

namespace brox {
namespace {

Reply version_command() { return Reply::with_state(kHelperVersion); }

}  // namespace

Reply dispatch(Request request, SharedState& shared) {
  (void)shared;
  const std::string_view cmd = request.cmd;
  if (cmd == "version") return version_command();
  return Reply::failure("未知指令: " + request.cmd);
}

}  // namespace brox
