#include "settings/proxy.hpp"

#include <algorithm>

#include "macos/networksetup.hpp"
#include "macos/service_proxy.hpp"
#include "settings/proxy_snapshot.hpp"
#include "sys/tool.hpp"

namespace brox {
namespace {

constexpr const char* kShellPath = "/bin/sh";

std::string join(const std::vector<std::string>& messages) {
  std::string text;
  for (const std::string& m : messages) {
    if (!text.empty()) text += "; ";
    text += m;
  }
  return text;
}

Status joined(const std::vector<std::string>& errors) {
  if (errors.empty()) return {};
  return fail(join(errors));
}

bool owned_by_helper(const ProxyEntry& current, std::uint16_t port) {
  return current.enabled && current.server == kLoopbackHost && current.port == port;
}

// An entry a restore began to put back and did not finish: the saved
// server and port are set again (which switches the proxy on) but the
// saved state, off, was not (the state call failed, or the power went
// between the two). It is still the helper's to finish. Anything else
// that is neither this nor the helper's own setting was changed by someone
// else.
bool half_restored(const ProxyEntry& current, const ProxyEntry& saved) {
  return current.enabled && !saved.enabled && !saved.server.empty() && saved.port != 0 &&
         current.server == saved.server && current.port == saved.port;
}

bool is_local_bypass(const std::vector<std::string>& bypass) {
  if (bypass.size() != LOCAL_BYPASS_DOMAINS.size()) return false;
  for (std::size_t i = 0; i < bypass.size(); ++i) {
    if (bypass[i] != LOCAL_BYPASS_DOMAINS[i]) return false;
  }
  return true;
}

struct Kind {
  const char* text;       // in messages: "{service}/{text}: ..."
  const char* set_flag;   // server and port (switches the proxy on)
  const char* state_flag; // on or off
  ProxyEntry ServiceProxy::*entry;
};
constexpr Kind kKinds[] = {
    {"web", "-setwebproxy", "-setwebproxystate", &ServiceProxy::web},
    {"secure", "-setsecurewebproxy", "-setsecurewebproxystate", &ServiceProxy::secure},
};

// Puts one saved entry back; the message of the step that failed.
Status restore_entry(const std::string& service, const Kind& kind, const ProxyEntry& saved) {
  if (!saved.server.empty() && saved.port != 0) {
    Result<std::string> set = run_networksetup(
        {kind.set_flag, service, saved.server, std::to_string(saved.port)});
    if (!set) return fail(set.error());
    Result<std::string> state =
        run_networksetup({kind.state_flag, service, saved.enabled ? "on" : "off"});
    if (!state) return fail(state.error());
    return {};
  }
  if (saved.enabled) return fail("快照缺少原代理地址");
  Result<std::string> state = run_networksetup({kind.state_flag, service, "off"});
  if (!state) return fail(state.error());
  return {};
}

Status run_script(const std::string& script) {
  // A script stuck past its deadline is killed with everything it started
  // and counts as failed.
  Result<ToolRun> run = run_tool(kShellPath, {"-c", script}, ToolOutput::Inherit, kScriptDeadline);
  if (!run) return fail("设置系统代理失败: " + run.error());
  if (!run->succeeded()) return fail("设置系统代理失败");
  return {};
}

}  // namespace

Status set_bypass_domains(const std::string& service, const std::vector<std::string>& domains) {
  std::vector<std::string> args{"-setproxybypassdomains", service};
  if (domains.empty()) {
    args.emplace_back("Empty");
  } else {
    args.insert(args.end(), domains.begin(), domains.end());
  }
  Result<std::string> run = run_networksetup(args);
  if (!run) return fail(run.error());
  return {};
}

Status apply_local_proxy(std::uint16_t port, const ProxySnapshot& recorded) {
  const std::string digits = std::to_string(port);
  Result<std::vector<std::string>> services = list_network_services();
  if (!services) return fail(services.error());
  const std::vector<std::string> local(LOCAL_BYPASS_DOMAINS.begin(), LOCAL_BYPASS_DOMAINS.end());
  std::vector<std::string> errors;
  for (const std::string& name : *services) {
    // A setting is changed only where its record is on disk; the restore
    // works from the record alone and would never come back for it.
    if (std::none_of(recorded.services.begin(), recorded.services.end(),
                     [&name](const ServiceProxy& s) { return s.name == name; })) {
      continue;
    }
    for (const char* flag : {"-setwebproxy", "-setsecurewebproxy"}) {
      Result<std::string> set = run_networksetup({flag, name, std::string(kLoopbackHost), digits});
      if (!set) errors.push_back(set.error());
    }
    if (Status bypass = set_bypass_domains(name, local); !bypass) errors.push_back(bypass.error());
  }
  return joined(errors);
}

Status restore_proxy_snapshot() {
  Result<ProxySnapshot> snapshot = load_proxy_snapshot();
  if (!snapshot) return fail(snapshot.error());
  const std::uint16_t port = snapshot->port;
  std::vector<std::string> errors;
  // The list of every service, disabled ones too, read at most once and
  // only when a reading fails.
  std::optional<std::optional<std::vector<std::string>>> names;
  auto gone = [&names](const std::string& service) {
    if (!names) names = network_service_names();
    const std::optional<std::vector<std::string>>& all = *names;
    return all && std::find(all->begin(), all->end(), service) == all->end();
  };
  for (const ServiceProxy& saved : snapshot->services) {
    Result<ServiceProxy> current = read_service_proxy(saved.name);
    if (!current) {
      // A service that no longer exists has nothing left to put back; an
      // error for it would keep the snapshot, and with it every later
      // takeover refused, for ever.
      if (!gone(saved.name)) errors.push_back(current.error());
      continue;
    }
    for (const Kind& kind : kKinds) {
      const ProxyEntry& now = (*current).*kind.entry;
      const ProxyEntry& had = saved.*kind.entry;
      Status put;
      if (owned_by_helper(now, port)) {
        put = restore_entry(saved.name, kind, had);
      } else if (half_restored(now, had)) {
        Result<std::string> state = run_networksetup({kind.state_flag, saved.name, "off"});
        if (!state) put = fail(state.error());
      } else {
        // Whatever else no longer points at the core was changed by
        // someone else since the takeover; it is theirs now.
        continue;
      }
      if (!put) errors.push_back(saved.name + "/" + kind.text + ": " + put.error());
    }
    if (is_local_bypass(current->bypass)) {
      if (Status put = set_bypass_domains(saved.name, saved.bypass); !put) {
        errors.push_back(saved.name + "/bypass: " + put.error());
      }
    }
  }
  if (!errors.empty()) return joined(errors);
  // A removal that a power loss can undo would bring the takeover back,
  // and a later restore would act on settings the user owns again.
  return remove_proxy_snapshot();
}

Status begin_proxy_takeover(std::optional<std::uint16_t> port) {
  const std::uint16_t p = port.value_or(0);
  if (p == 0) return fail("端口无效");
  if (proxy_snapshot_exists()) {
    return fail("已有系统代理事务未恢复，请先点「更新服务」或关闭系统代理");
  }
  Result<std::vector<std::string>> names = list_network_services();
  if (!names) return fail(names.error());
  ProxySnapshot snapshot{p, {}};
  for (const std::string& name : *names) {
    Result<ServiceProxy> service = read_service_proxy(name);
    if (!service) return fail(service.error());
    snapshot.services.push_back(std::move(*service));
  }
  if (Status saved = save_proxy_snapshot(snapshot); !saved) return saved;
  Status applied = apply_local_proxy(p, snapshot);
  // The rollback's own failure leaves the snapshot, which the next restore
  // retries; the caller is told of the failure that matters.
  if (!applied) ignore_failure(restore_proxy_snapshot());
  return applied;
}

const std::string_view PROXY_OFF_SCRIPT =
    "networksetup -listallnetworkservices | tail -n +2 | while IFS= read -r s; do\n"
    "  case \"$s\" in \\**) continue;; esac\n"
    "  [ -z \"$s\" ] && continue\n"
    "  networksetup -setwebproxystate \"$s\" off || true\n"
    "  networksetup -setsecurewebproxystate \"$s\" off || true\n"
    "done";

std::string proxy_on_script(std::uint16_t port) {
  const std::string digits = std::to_string(port);
  return "networksetup -listallnetworkservices | tail -n +2 | while IFS= read -r s; do\n"
         "  case \"$s\" in \\**) continue;; esac\n"
         "  [ -z \"$s\" ] && continue\n"
         "  networksetup -setwebproxy \"$s\" 127.0.0.1 " +
         digits +
         " || true\n"
         "  networksetup -setsecurewebproxy \"$s\" 127.0.0.1 " +
         digits +
         " || true\n"
         "  networksetup -setproxybypassdomains \"$s\" localhost 127.0.0.1 '*.local' || true\n"
         "done";
}

Status switch_global_proxy(bool enabled, std::optional<std::uint16_t> port) {
  const std::uint16_t p = port.value_or(0);
  if (enabled && p == 0) return fail("端口无效");
  // The port is a number formatted here; no outside text reaches the shell.
  return run_script(enabled ? proxy_on_script(p) : std::string(PROXY_OFF_SCRIPT));
}

}  // namespace brox
