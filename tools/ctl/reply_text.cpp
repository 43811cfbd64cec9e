// brox-helperctl: see reply_text.hpp.
#include "reply_text.hpp"

#include <array>
#include <vector>

#include "sys/text.hpp"

namespace brox::ctl {
namespace {

// One message of the helper and its gloss. "{}" in the message stands for
// any text (a path, a system error, a reader's description); the gloss
// repeats the texts found there, in order, at its own "{}".
struct Gloss {
  // Has to equal the helper's text byte for byte outside the holes; a message reworded there loses
  // its gloss but is still shown.
  std::string_view message;
  // Needs as many holes as the message, in the same order, because fill assigns the found texts by
  // position only.
  std::string_view english;
};

// Searched from the top, and the first match wins, so order matters where two patterns fit one
// text. An entry without a hole matches only the complete message, which is why some messages
// stand here twice, with and without ": {}". The entry for a networksetup that cannot be run
// stands before the one with two holes, which could also fit if the system error held the right
// words.
constexpr std::array kGlosses = std::to_array<Gloss>({
    // the control protocol
    {"拒绝：无法验证控制台用户", "refused: only root and the user at the console are served"},
    {"请求格式错误: {}", "malformed request: {}"},
    {"未知指令: {}", "unknown command: {}"},
    // request paths
    {"路径为空", "the path is empty"},
    {"路径包含 NUL", "the path contains a NUL byte"},
    {"路径必须是绝对路径", "the path must be absolute"},
    {"路径不允许包含 .. 或 .", "the path must not contain . or .. components"},
    {"打开根目录失败", "opening the root directory failed"},
    {"打开路径失败: {}", "opening the path failed: {}"},
    {"复制 {} 失败: {}", "copying {} failed: {}"},
    {"配置路径无效", "the configuration path (--config) is not valid"},
    {"配置路径不在 Brox 数据目录内", "the configuration is not inside the app's data directory"},
    {"数据路径无效", "the data path (--data) is not valid"},
    {"数据路径不在 Brox 数据目录内", "the data path is not inside the app's data directory"},
    {"缺少日志路径", "no log path (--log)"},
    {"日志路径不在 Brox 数据目录内", "the log path is not inside the app's data directory"},
    {"日志路径不是普通文件，已拒绝", "the log path is not a regular file; refused"},
    {"配置必须是 yaml 文件", "the configuration must be a .yaml file, not .yml or .YAML"},
    {"目录不归本进程用户所有", "the directory does not belong to the helper's user"},
    {"目录权限无法设为 0700", "the directory's mode cannot be set to 0700"},
    // the proxy core
    {"内核不存在: {}", "the proxy core is not installed: {}"},
    {"内核不存在", "the proxy core is not installed"},
    {"已有内核在运行", "a core is already running"},
    {"front TUN 正在运行，拒绝启动 legacy 内核", "a TUN front is running; the proxy core is not started"},
    {"无法确认内核进程状态", "the core's process state cannot be determined"},
    {"读取配置失败: {}", "reading the configuration failed: {}"},
    {"创建运行目录失败: {}", "creating the run directory failed: {}"},
    {"创建内核工作目录失败: {}", "creating the core's working directory failed: {}"},
    {"写入配置副本失败: {}", "writing the configuration's copy failed: {}"},
    {"替换配置副本失败: {}", "replacing the configuration's copy failed: {}"},
    {"打开日志失败: {}", "opening the log failed: {}"},
    {"复制日志句柄失败: {}", "duplicating the log's descriptor failed: {}"},
    {"启动内核失败: {}", "starting the core failed: {}"},
    // the configuration policy
    {"配置不是合法 YAML: {}", "the configuration is not valid YAML: {}"},
    {"配置顶层必须是映射", "the configuration's top level must be a mapping"},
    {"配置包含 YAML 合并键 <<，已拒绝", "the configuration uses the YAML merge key <<; refused"},
    {"配置包含 YAML 自定义标签，已拒绝", "the configuration uses a YAML tag; refused"},
    {"配置包含非字符串键", "the configuration has a key that is not a string"},
    {"配置包含不允许的键: {}", "the configuration has a key that is not allowed: {}"},
    {"allow-lan 必须为 false", "allow-lan must be false"},
    {"mixed-port 不是数字", "mixed-port is not a number"},
    {"mixed-port 必须是 1024-65535", "mixed-port must be from 1024 to 65535"},
    {"external-controller 必须绑定 127.0.0.1", "external-controller must listen on 127.0.0.1"},
    {"不支持的 mode: {}", "this mode is not supported: {}"},
    {"不支持的 log-level: {}", "this log-level is not supported: {}"},
    {"tun 必须是映射", "tun must be a mapping"},
    {"配置开启了 geo-auto-update，已拒绝", "the configuration turns geo-auto-update on; refused"},
    {"配置包含监听字段（listeners / mapped-listeners），已拒绝",
     "the configuration opens listeners (listeners / mapped-listeners); refused"},
    {"不支持 easytier 节点（会开监听端口）", "easytier proxies are not supported (they open listening ports)"},
    // the front's configuration
    {"front 配置必须包含 tun", "a front's configuration needs tun"},
    {"front 必须开启 TUN", "a front must turn TUN on"},
    {"front 必须提供 route-exclude-address", "a front must give route-exclude-address"},
    {"缺少旁路列表", "no bypass list (route-exclude-address)"},
    {"旁路必须是字符串", "every bypass entry must be a string"},
    {"旁路必须是 CIDR", "every bypass entry must be an address block (CIDR)"},
    {"旁路 IP 无效", "a bypass entry's address is not valid"},
    {"旁路前缀无效", "a bypass entry's prefix length is not valid"},
    {"旁路前缀非法", "a bypass entry's prefix length is out of range"},
    {"front 配置必须包含 dns", "a front's configuration needs dns"},
    {"front 必须开启 DNS", "a front must turn DNS on"},
    {"front DNS 必须是 fake-ip", "a front's DNS must be fake-ip"},
    {"front 必须使用 rule 模式", "a front must use the rule mode"},
    {"front 缺少 proxies", "a front's configuration has no proxies"},
    {"front 只允许两个 socks5 后端", "a front allows only two socks5 back ends"},
    {"front 只允许 PRIMARY/STANDBY 两个本机 socks5 后端",
     "a front allows only the two local socks5 back ends PRIMARY and STANDBY"},
    {"front 缺少 proxy-groups", "a front's configuration has no proxy-groups"},
    {"front 只允许一个 SEL 组", "a front allows only one group, SEL"},
    {"front 组必须是 SEL/select", "a front's group must be SEL, of type select"},
    {"front SEL 成员必须是 PRIMARY/STANDBY", "the members of SEL must be PRIMARY and STANDBY"},
    {"front 规则必须是 MATCH,SEL", "a front's rules must be MATCH,SEL"},
    // the TUN lock and the session
    {"缺少有效 session", "no valid session id (--session)"},
    {"session 含非法字符", "a session id holds only letters, digits and -"},
    {"已有另一个 TUN 会话在运行", "another TUN session is running"},
    {"无法获取 TUN 锁", "the TUN lock cannot be taken"},
    {"创建 TUN 锁失败: {}", "creating the TUN lock failed: {}"},
    {"TUN 锁状态异常，请确认没有残留进程后手动删除 /var/run/brox-tun.lock",
     "the TUN lock is in an unexpected state; make sure no brox-core is left running "
     "(sudo brox-helperctl doctor), then remove /var/run/brox-tun.lock"},
    {"锁格式不是两个整数", "the lock does not hold two integers"},
    {"锁 helper pid 无效", "the lock's helper pid is not valid"},
    {"锁 front pid 无效", "the lock's front pid is not valid"},
    {"锁 pid 超出有效范围", "a pid in the lock is out of range"},
    // the front
    {"缺少有效的 App PID", "no valid app pid (--app-pid)"},
    {"创建会话目录失败: {}", "creating the session directory failed: {}"},
    {"写入配置失败: {}", "writing the configuration failed: {}"},
    {"启动 front 失败: {}", "starting the front failed: {}"},
    {"session 不匹配，拒绝停止", "another session is running; nothing was stopped"},
    {"检测到仍在运行的 front，拒绝在无会话时停止",
     "a front still runs but no session is recorded; nothing was stopped"},
    {"无法确认 front 进程状态", "the front's process state cannot be determined"},
    {"front 进程未确认退出", "the front process was not seen to exit"},
    {"系统 DNS/IPv6 恢复失败，已保留恢复记录",
     "putting DNS or IPv6 back failed; the restore records are kept (sudo brox-helperctl doctor)"},
    // DNS and IPv6
    {"front 未运行，拒绝接管 DNS", "no front is running; DNS is not taken over"},
    {"没有找到可接管的物理网络服务", "no physical network service to take over was found"},
    {"没有找到可接管的网络服务", "no network service to take over was found"},
    {"无法写入 DNS 恢复记录", "the DNS restore record cannot be written"},
    {"写入 DNS 恢复记录失败", "writing the DNS restore record failed"},
    {"删除 DNS 恢复记录失败", "removing the DNS restore record failed"},
    {"系统 DNS 恢复失败，已保留恢复记录", "putting DNS back failed; the restore record is kept (sudo brox-helperctl doctor)"},
    {"网络服务名含有制表符或换行，无法写入 DNS 恢复记录",
     "the network service's name holds a tab or a line break; the DNS restore record cannot be written"},
    {"设置系统 DNS 失败", "setting the system DNS failed"},
    {"系统 DNS 未生效", "the system DNS did not take the new server"},
    {"关闭 IPv6 失败", "switching IPv6 off failed"},
    {"无法写入 IPv6 恢复记录", "the IPv6 restore record cannot be written"},
    {"写入 IPv6 恢复记录失败", "writing the IPv6 restore record failed"},
    {"删除 IPv6 恢复记录失败", "removing the IPv6 restore record failed"},
    {"IPv6 恢复失败，已保留恢复记录", "putting IPv6 back failed; the restore record is kept (sudo brox-helperctl doctor)"},
    {"网络服务名含有制表符或换行，无法写入 IPv6 恢复记录",
     "the network service's name holds a tab or a line break; the IPv6 restore record cannot be written"},
    // the system proxy
    {"端口无效", "the port is not valid (1 to 65535)"},
    {"已有系统代理事务未恢复，请先点「更新服务」或关闭系统代理",
     "an earlier proxy takeover has not been put back (its snapshot exists); "
     "put it back first: brox-helperctl proxy-restore"},
    {"没有系统代理快照", "no proxy snapshot: nothing to put back"},
    {"代理快照损坏: {}", "the proxy snapshot cannot be read: {}"},
    {"保存代理快照失败: {}", "saving the proxy snapshot failed: {}"},
    {"删除代理快照失败: {}", "removing the proxy snapshot failed: {}"},
    {"快照缺少原代理地址", "the snapshot lacks the earlier proxy's address"},
    {"{} 的系统代理需要认证，未做修改", "the system proxy of {} needs authentication; nothing was changed"},
    {"设置系统代理失败: {}", "setting the system proxy failed: {}"},
    {"设置系统代理失败", "setting the system proxy failed"},
    {"networksetup 调用失败: {}", "networksetup cannot be run: {}"},
    {"networksetup {} 失败: {}", "networksetup {} failed: {}"},
});

// Matches `text` against `pattern`, where each "{}" stands for one or more
// bytes; the texts found there go to `found`, in order.
bool match(std::string_view pattern, std::string_view text, std::vector<std::string_view>& found) {
  const std::size_t hole = pattern.find("{}");
  // With no hole left the rest has to be equal, not just begin alike; this is what makes a match
  // cover the text to its end.
  if (hole == std::string_view::npos) return pattern == text;
  if (!text.starts_with(pattern.substr(0, hole))) return false;
  text.remove_prefix(hole);
  // Drops the literal part and the two bytes of the hole, so that both views now start where the
  // hole's text begins.
  pattern.remove_prefix(hole + 2);
  // Tries the shortest text for the hole first and lets the recursion check the rest. For the
  // pattern "a {} b: {}" and the text "a x b: y", the first hole takes "x", the rest " b: y"
  // matches " b: {}", and the second hole takes "y". Starting at 1 keeps a hole from being empty.
  for (std::size_t length = 1; length <= text.size(); ++length) {
    found.push_back(text.substr(0, length));
    if (match(pattern, text.substr(length), found)) return true;
    // Takes back the guess that failed, so that after a match `found` holds just the accepted
    // texts, and after a failure it is as the caller passed it.
    found.pop_back();
  }
  // Also reached when nothing is left for the hole: a message that ends right after its ": " does
  // not match a pattern that ends in ": {}".
  return false;
}

// Copies the pieces into a new string, so the result does not depend on the message that `found`
// points into. The search for holes runs over the gloss alone; a "{}" inside a found text is
// therefore copied and not filled in.
std::string fill(std::string_view english, const std::vector<std::string_view>& found) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t at = english.find("{}"); at != std::string_view::npos; at = english.find("{}")) {
    out += english.substr(0, at);
    // A gloss with more holes than found texts gets empty text for the surplus instead of reading
    // past the end.
    out += next < found.size() ? found[next++] : std::string_view();
    english.remove_prefix(at + 2);
  }
  // What is left follows the last hole; a gloss without holes arrives here whole.
  return out += english;
}

// Returns views into `text`, not copies; with_glosses computes positions from their addresses and
// needs them to lie in its own message. Empty parts are kept, so n separators give n + 1 parts,
// and an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (std::size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator)) {
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
  parts.push_back(text);
  return parts;
}

}  // namespace

std::optional<std::string> gloss_of(std::string_view message) {
  // The whole message is tried first because many patterns contain ": " themselves; cutting at the
  // colon at once would take their own beginning for a label.
  for (const Gloss& g : kGlosses) {
    std::vector<std::string_view> found;
    if (match(g.message, message, found)) return fill(g.english, found);
  }
  // A step's message named after what it was about: "{what}: {message}".
  if (std::size_t colon = message.find(": "); colon != std::string_view::npos && colon != 0) {
    // Only the first ": " is tried as the end of the label. For "Wi-Fi: 设置系统 DNS 失败" the colon is
    // at 5, the label is "Wi-Fi", the message starts at 7, and the result is "Wi-Fi: setting the
    // system DNS failed". With two labels in front, the remainder still starts with the second one
    // and matches only if a pattern allows for it.
    const std::string_view about = message.substr(0, colon);
    for (const Gloss& g : kGlosses) {
      std::vector<std::string_view> found;
      if (match(g.message, message.substr(colon + 2), found)) {
        // The label is repeated untranslated, so that the gloss still names what the message was
        // about.
        return std::string(about) + ": " + fill(g.english, found);
      }
    }
  }
  return std::nullopt;
}

std::string with_glosses(std::string_view message) {
  // Messages joined with "; " are glossed one by one; a "; " inside one
  // message (a system error's text, say) keeps it whole: the longest run of
  // pieces that has a gloss is taken first.
  const std::vector<std::string_view> pieces = split(message, "; ");
  std::string out;
  // i is the first piece not yet written. Each round writes the pieces from i up to end and moves
  // i there, so every piece is written once and in order.
  for (std::size_t i = 0; i < pieces.size();) {
    std::size_t end = pieces.size();
    std::optional<std::string> gloss;
    // Shrinks the run from its end until it has a gloss. In "端口无效; 关闭 IPv6 失败" the run of both
    // pieces has none, the first piece alone has one, and the second is found in the next round.
    // In "打开日志失败: a; b" the whole run matches at once, with "a; b" as the text of the hole.
    for (; end > i; --end) {
      // The distance between the two addresses is the piece's position in the message. Cutting the
      // run out of the message, rather than joining pieces, keeps the separators inside it.
      const std::size_t from = static_cast<std::size_t>(pieces[i].data() - message.data());
      const std::size_t to = static_cast<std::size_t>(pieces[end - 1].data() - message.data()) +
                             pieces[end - 1].size();
      // Assigns and tests in one step: a run without a gloss leaves `gloss` empty, so no result of
      // an earlier try remains when the loop runs out.
      if ((gloss = gloss_of(message.substr(from, to - from)))) break;
    }
    // Without this step i would stay where it is and the outer loop would not end.
    if (end == i) end = i + 1;  // not known: the piece alone, bare
    // Computed again because the loop's own values are gone and end may just have been moved.
    const std::size_t from = static_cast<std::size_t>(pieces[i].data() - message.data());
    const std::size_t to =
        static_cast<std::size_t>(pieces[end - 1].data() - message.data()) + pieces[end - 1].size();
    if (!out.empty()) out += "; ";
    // The helper's own words come first in any case; the gloss is only added in parentheses after
    // them.
    out += message.substr(from, to - from);
    if (gloss) out += " (" + *gloss + ")";
    i = end;
  }
  return out;
}

// Eats the text from the front, part by part, and gives up at the first part that does not fit, so
// the caller never gets half a result.
std::optional<std::string> probe_lines(std::string_view state) {
  constexpr std::string_view kService = "service=";
  constexpr std::string_view kDns = " dns=";
  if (!state.starts_with(kService)) return std::nullopt;
  state.remove_prefix(kService.size());
  std::string service;
  // Only the beginning is checked here; anything between "None" and the DNS part is refused by the
  // test for kDns below.
  if (state.starts_with("None")) {
    service = "none";
    state.remove_prefix(4);
  } else if (state.starts_with("Some(\"")) {
    // The name in double quotes with a backslash before each quote and
    // backslash; other escapes (\n, \u{...}) stay as written, which keeps
    // the line safe for a terminal.
    std::size_t i = 6;
    // i starts at 6, just past Some(" and its quote, and ends on the closing quote.
    for (;; ++i) {
      // The text ended before the closing quote, so it does not have the expected form.
      if (i >= state.size()) return std::nullopt;
      if (state[i] == '"') break;
      // Steps over the backslash so that the character after it is added as plain text and an
      // escaped quote does not end the name. A\"B becomes A"B, while the two characters of \n are
      // both kept.
      if (state[i] == '\\' && i + 1 < state.size() && (state[i + 1] == '"' || state[i + 1] == '\\')) ++i;
      service += state[i];
    }
    // The quote has to be followed by the closing parenthesis; a text that ends at the quote gives
    // a shorter piece and fails as well.
    if (state.substr(i, 2) != "\")") return std::nullopt;
    state.remove_prefix(i + 2);
  } else {
    return std::nullopt;
  }
  // Looked for only after the name has been read to its closing quote, so a service whose name
  // contains " dns=" does not cut it short.
  if (!state.starts_with(kDns)) return std::nullopt;
  state.remove_prefix(kDns.size());
  std::string servers;
  for (std::string_view line : split_lines(state)) {
    const std::string_view server = trim(line);
    if (server.empty()) continue;
    if (!servers.empty()) servers += ", ";
    servers += server;
  }
  return "service: " + service + "\ndns: " + (servers.empty() ? "none" : servers) + "\n";
}

}  // namespace brox::ctl
