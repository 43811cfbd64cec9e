// The simulator's files under a root directory: the network state with its
// lock, the tool call log and the stand-in core's files. Inside the sandbox
// the root is "" (the real root); the fixture passes the sandbox root as
// the host sees it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "netstate.hpp"
#include "sys/fd.hpp"

namespace macsim {

class Store {
 public:
  explicit Store(std::string root = "") : root_(std::move(root)) {}

  std::string path(const char* inside) const { return root_ + inside; }

  // Who makes the changes written through this store, in the event log.
  void set_actor(std::string actor) { actor_ = std::move(actor); }

  // Exclusive flock on the lock file; released when the descriptor closes.
  // Invalid (with `error`) when the lock cannot be taken.
  brox::UniqueFd lock(std::string& error) const;
  // Reads the state; the caller holds the lock. A missing file is the
  // default layout.
  std::optional<NetState> read(std::string& error) const;
  // Replaces the state file atomically; the caller holds the lock.
  bool write(const NetState& state, std::string& error) const;
  // Lock, read, fn, write back when fn returns true.
  bool update(const std::function<bool(NetState&)>& fn, std::string& error) const;
  std::optional<NetState> load(std::string& error) const;

  // The call log: one record per call, appended in one write.
  bool append_call(const std::vector<std::string>& argv) const;
  std::vector<std::vector<std::string>> calls() const;
  bool clear_calls() const;

 private:
  std::string root_;
  std::string actor_ = "user";
};

// Reads a whole file; nothing when it cannot be opened.
std::optional<std::string> read_text(const std::string& path);
// Creates or truncates `path` and writes `text`.
bool write_text(const std::string& path, const std::string& text, int mode = 0644);
// Appends `text` with one write to `path` (created when missing).
bool append_text(const std::string& path, const std::string& text);

}  // namespace macsim
