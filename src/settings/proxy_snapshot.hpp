// The restore record of a system proxy takeover: the proxy settings of
// every enabled network service as they were before, in one file
// ("proxy-snapshot.json" in the helper's directory). While the file
// exists a takeover is in force (or was interrupted) and no new one may
// begin. The callers hold the proxy lock; nothing here takes a lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "macos/service_proxy.hpp"
#include "paths/paths.hpp"
#include "sys/result.hpp"

namespace brox {

struct ProxySnapshot {
  std::uint16_t port = 0;  // the services were pointed at 127.0.0.1:port
  std::vector<ServiceProxy> services;
  bool operator==(const ProxySnapshot&) const = default;
};

// Compact JSON, members in field order:
// {"port":P,"services":[{"name":..,"web":{"enabled":..,"server":..,"port":..},
//  "secure":{..},"socks":{..},"bypass":[..]},..]}
std::string encode_proxy_snapshot(const ProxySnapshot& snapshot);

// Reads the JSON form back: members in any order, unknown members
// skipped, every known member required and given once, ports 0..65535.
// The error is the JSON reader's "{description} at line {l} column {c}".
Result<ProxySnapshot> decode_proxy_snapshot(std::string_view text);

// True when anything exists at `path` (links followed), whatever it holds.
bool proxy_snapshot_exists(const std::string& path = snapshot_path());

// Creates the directory (with parents; then mode 0700, best effort) and
// puts the encoded snapshot at `path` with mode 0600, flushed to disk
// before this returns. Fails with the system error text alone when the
// directory cannot be created, and with "保存代理快照失败: {system error}"
// when the file cannot be written; a failed save leaves no file at `path`.
Status save_proxy_snapshot(const ProxySnapshot& snapshot,
                           const std::string& path = snapshot_path());

// Fails with "没有系统代理快照" when the file cannot be read (absent, a
// directory, not UTF-8) and with "代理快照损坏: {reader's error}" when it
// is not a valid snapshot.
Result<ProxySnapshot> load_proxy_snapshot(const std::string& path = snapshot_path());

// Deletes the file (a missing one is fine) and flushes its directory, so
// that a power loss cannot bring a finished takeover back. Fails with
// "删除代理快照失败: {system error}" when either step fails.
Status remove_proxy_snapshot(const std::string& path = snapshot_path());

}  // namespace brox
