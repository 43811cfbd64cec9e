#include "settings/ipv6.hpp"

#include <unistd.h>

#include <optional>
#include <set>

#include "paths/paths.hpp"
#include "settings/dns.hpp"
#include "settings/journal.hpp"
#include "macos/primary.hpp"
#include "macos/networksetup.hpp"
#include "sys/text.hpp"

namespace brox {

std::string ipv6_mode_from_info(std::string_view info) {
  if (info.find("IPv6: Off") != std::string_view::npos) return "off";
  if (info.find("IPv6: Manual") != std::string_view::npos) return "manual";
  if (info.find("IPv6: Link-local") != std::string_view::npos) return "linklocal";
  return "automatic";
}

std::string ipv6_option_for_mode(std::string_view mode) {
  if (mode == "off") return "-setv6off";
  if (mode == "manual") return "-setv6manual";
  if (mode == "linklocal") return "-setv6linklocal";
  return "-setv6automatic";
}

Status block_ipv6() {
  std::optional<std::string> service = find_primary_service();
  if (!service) return fail("没有找到可接管的网络服务");
  const std::string journal_path = ipv6_journal_path();
  // The first line of a service keeps the mode from before the first block;
  // a service without a line gets one, so every switched-off service has a
  // way back.
  std::string recorded = journal::read_text(journal_path).value_or(std::string());
  if (!journal::has_service(recorded, *service)) {
    std::string info = networksetup_output({"-getinfo", *service}).value_or(std::string());
    std::string line = *service + "\t" + ipv6_mode_from_info(info) + "\n";
    switch (journal::append_line(journal_path, line)) {
      case journal::Append::OpenFailed:
        return fail("无法写入 IPv6 恢复记录");
      case journal::Append::WriteFailed:
        return fail("写入 IPv6 恢复记录失败");
      case journal::Append::Written:
        break;
    }
  }
  if (!networksetup_succeeds({"-setv6off", *service})) return fail("关闭 IPv6 失败");
  front_log("ipv6 off service=" + *service);
  return {};
}

bool restore_ipv6() {
  const std::string journal_path = ipv6_journal_path();
  std::optional<std::string> text = journal::read_text(journal_path);
  if (!text) return true;
  bool all_restored = true;
  std::set<std::string, std::less<>> seen;
  for (std::string_view raw : split_lines(*text)) {
    journal::Line line = journal::parse_line(raw);
    // A service's first line holds its mode from before the first block; a
    // later line of the same service can only come from two blocks racing,
    // the second one reading the mode the first had already switched off.
    if (!seen.insert(line.service).second) continue;
    std::string mode = line.value.value_or("automatic");
    if (!networksetup_succeeds({ipv6_option_for_mode(mode), line.service})) {
      front_log("ipv6 restore failed service=" + line.service + " mode=" + mode);
      all_restored = false;
    }
  }
  if (!all_restored) return false;
  (void)::unlink(journal_path.c_str());
  front_log("ipv6 restored");
  return true;
}

}  // namespace brox
