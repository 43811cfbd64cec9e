#include "settings/ipv6.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "paths/paths.hpp"
#include "settings/dns.hpp"
#include "settings/journal.hpp"
#include "macos/primary.hpp"
#include "macos/networksetup.hpp"
#include "sys/text.hpp"
#include "sys/tool.hpp"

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

namespace {

// One block or restore at a time in this process, whoever calls it (the
// commands, front_stop, the watcher, the start-up clean-up): a restore
// between a block's journal line and its -setv6off would delete the line
// and leave IPv6 off without a record.
std::mutex& ipv6_journal_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

bool has_ipv6_line(std::string_view info) {
  for (std::string_view line : split_lines(info)) {
    if (trim(line).starts_with("IPv6:")) return true;
  }
  return false;
}

Status block_ipv6() {
  std::lock_guard lock(ipv6_journal_mutex());
  std::optional<std::string> service = find_primary_service();
  if (!service) return fail("没有找到可接管的网络服务");
  if (!journal::recordable_service(*service)) {
    return fail("网络服务名含有制表符或换行，无法写入 IPv6 恢复记录");
  }
  const std::string journal_path = ipv6_journal_path();
  // The first line of a service keeps the mode from before the first block;
  // a service without a line gets one, so every switched-off service has a
  // way back.
  std::optional<journal::Contents> recorded = journal::read(journal_path);
  if (recorded && journal::has_service(*recorded, *service)) {
    // The line may be one whose writer died before flushing it: the change
    // below relies on it, so it must be on disk first.
    if (!journal::make_durable(journal_path)) return fail("写入 IPv6 恢复记录失败");
  } else {
    Result<ToolRun> info = run_networksetup_raw({"-getinfo", *service});
    std::string mode = "automatic";  // what a tool that cannot be started gives
    if (info) {
      std::string text = lossy_utf8(info->out);
      // A failed run, or one that names no IPv6 mode, is no reading.
      if (!info->succeeded() || !has_ipv6_line(text)) return fail("写入 IPv6 恢复记录失败");
      mode = ipv6_mode_from_info(text);
    }
    switch (journal::append_line(journal_path, journal::format_line({*service, mode}))) {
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

Status restore_ipv6() {
  std::lock_guard lock(ipv6_journal_mutex());
  std::set<std::string, std::less<>> seen;
  // The list of services, read at most once and only when a call fails.
  std::optional<std::optional<std::vector<std::string>>> services;
  auto gone = [&services](const std::string& service) {
    if (!services) services = network_service_names();
    const std::optional<std::vector<std::string>>& names = *services;
    return names && std::find(names->begin(), names->end(), trim(service)) == names->end();
  };
  auto settle = [&](const journal::Line& line) {
    // A service's first line holds its mode from before the first block; a
    // later line of the same service can only come from two blocks racing,
    // the second one reading the mode the first had already switched off.
    if (!seen.insert(line.service).second) return true;
    std::string mode = line.value.value_or("automatic");
    // IPv6 that is no longer off was switched on again by someone else
    // since the block (or the block never switched it off): it is theirs.
    Result<ToolRun> info = run_networksetup_raw({"-getinfo", line.service});
    std::string text = info ? lossy_utf8(info->out) : std::string();
    if (info && info->succeeded() && has_ipv6_line(text)) {
      if (std::string current = ipv6_mode_from_info(text); current != "off") {
        front_log("ipv6 restore skipped service=" + line.service + " current=" + current);
        return true;
      }
      if (networksetup_succeeds({ipv6_option_for_mode(mode), line.service})) return true;
    }
    // A service that no longer exists can never be read or set again.
    if (gone(line.service)) {
      front_log("ipv6 restore skipped service=" + line.service + " (no such network service)");
      return true;
    }
    front_log("ipv6 restore failed service=" + line.service + " mode=" + mode);
    return false;
  };
  auto unreadable = [](std::string_view line) {
    front_log("ipv6 restore skipped line that is not UTF-8: " + std::string(line));
  };
  switch (journal::settle(ipv6_journal_path(), settle, unreadable)) {
    case journal::Settled::NoJournal:
      return {};
    case journal::Settled::Deleted:
      front_log("ipv6 restored");
      return {};
    case journal::Settled::Kept:
      break;
    case journal::Settled::NotDeleted:
      front_log("ipv6 journal removal failed");
      return fail("删除 IPv6 恢复记录失败");
  }
  return fail("IPv6 恢复失败，已保留恢复记录");
}

}  // namespace brox
