// Test-only program for the system tests: installed beside brox-helper in
// the simulated Mac and run there as root, it calls one helper operation
// that no command reaches on its own and prints the outcome on one line.
//
//   brox-front-driver take              DNS takeover: "ok" or the message
//   brox-front-driver block             IPv6 block: "ok" or the message
//   brox-front-driver take-and-restore MS
//                                       a DNS takeover and, MS milliseconds
//                                       after it began, a DNS restore on a
//                                       second thread of this process:
//                                       "take=ok|{message} restore=true|false"
//   brox-front-driver admit PATH        resolve_in_data_dir: the path or "none"
//   brox-front-driver log-path PATH     resolve_log_path: the path or "none"
//   brox-front-driver core-present      core_binary_present: "yes" or "no"
//   brox-front-driver files             core_binary_path, snapshot_path and the
//                                       helper's file table, one per line
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "paths/paths.hpp"
#include "settings/dns.hpp"
#include "settings/ipv6.hpp"

namespace {

int print(const std::string& line, int status = 0) {
  std::fputs((line + "\n").c_str(), stdout);
  return status;
}

int print_path(const std::optional<std::string>& path) { return print(path.value_or("none")); }

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  const std::string arg = argc > 2 ? argv[2] : "";
  if (verb == "take") {
    brox::Status taken = brox::take_over_dns();
    return taken ? print("ok") : print(taken.error(), 1);
  }
  if (verb == "block") {
    brox::Status blocked = brox::block_ipv6();
    return blocked ? print("ok") : print(blocked.error(), 1);
  }
  if (verb == "take-and-restore") {
    brox::Status taken;
    brox::Status restored;
    std::thread taker([&] { taken = brox::take_over_dns(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
    std::thread restorer([&] { restored = brox::restore_dns(); });
    taker.join();
    restorer.join();
    return print("take=" + (taken ? std::string("ok") : taken.error()) +
                 " restore=" + (restored ? "true" : "false"));
  }
  if (verb == "admit") return print_path(brox::resolve_in_data_dir(arg));
  if (verb == "log-path") return print_path(brox::resolve_log_path(arg));
  if (verb == "core-present") return print(brox::core_binary_present() ? "yes" : "no");
  if (verb == "files") {
    for (const std::string& path :
         {brox::core_binary_path(), brox::snapshot_path(), brox::run_dir(),
          brox::config_copy_path(), brox::core_work_dir(), brox::front_session_dir("s-1"),
          brox::dns_journal_path(), brox::front_log_path(), brox::ipv6_journal_path()}) {
      print(path);
    }
    return 0;
  }
  return print("unknown verb", 2);
}
