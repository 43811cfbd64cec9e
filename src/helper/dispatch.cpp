#include "helper/dispatch.hpp"

#include <mutex>

#include "helper/command_table.hpp"

namespace brox {
namespace {

Reply unknown(const Request& request) { return Reply::failure("未知指令: " + request.cmd); }

// The mutex behind a command's lock; null for commands that take none.
std::mutex* lock_of(CommandLock lock, SharedState& shared) {
  switch (lock) {
    case CommandLock::None:
      return nullptr;
    case CommandLock::State:
      return &shared.state_lock;
    case CommandLock::Proxy:
      return &shared.proxy_lock;
  }
  return nullptr;
}

// The state for a command of `lock`: only under the state lock.
HelperState* state_for(CommandLock lock, SharedState& shared) {
  return lock == CommandLock::State ? &shared.state : nullptr;
}

}  // namespace

// Commands are matched by exact bytes: no trimming, no case folding.
Reply dispatch(Request request, SharedState& shared) {
  const CommandRow* row = find_command_row(request.cmd);
  if (!row) return unknown(request);
  const Request fields = keep_fields(std::move(request), row->info.reads);
  std::unique_lock<std::mutex> lock;
  if (std::mutex* mu = lock_of(row->info.lock, shared)) lock = std::unique_lock(*mu);
  return row->handler(CommandInput{fields, state_for(row->info.lock, shared)});
}

std::optional<Reply> dispatch_at_once(const Request& request, SharedState& shared) {
  const CommandRow* row = find_command_row(request.cmd);
  if (!row || !row->at_once) return std::nullopt;
  std::unique_lock<std::mutex> lock;
  if (std::mutex* mu = lock_of(row->info.lock, shared)) {
    lock = std::unique_lock(*mu, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
  }
  const Request fields = keep_fields(request, row->info.reads);
  return row->at_once(CommandInput{fields, state_for(row->info.lock, shared)});
}

}  // namespace brox
