// The configuration copy a core runs from, and the record that spares a
// second check of a text the copy already holds.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sys/files.hpp"
#include "sys/result.hpp"

namespace brox {

// A core never reads the user's configuration file: the helper reads the
// text once, checks it against the policy, writes it to a copy of its own
// and starts the core on the copy, so a file the user changes after the
// check changes nothing the core runs.
//
// Threat model. The console user (and any local process of theirs) owns
// the configuration file and may change it, or swap it for a link, at any
// moment, and may send "start" or "front_start" as often as they like.
// Only root writes in the directory of a copy (root's own, 0700), and a
// copy is written whole through an exclusive private temporary beside it
// (0600, no link followed), flushed, renamed into place, and the directory
// flushed: a link or a file left at the copy's name or at a temporary name
// can neither redirect the write nor keep another owner or mode.
//
// The record: after a write, the copy's stamp (file, size, modification
// and status change times; its modification time is set one second into
// the past, so that no later write can leave the same stamp) is kept with
// its path. A later text that the copy at that path still holds byte for
// byte, under that very stamp, is the text that passed the check, so the
// check and the write are spared. Anything that writes, replaces, truncates
// or re-modes the copy gives it another stamp and the text is checked
// again. What it does not guard against: root itself rewriting the copy
// and restoring all of its times, which root could do to the core anyway.
class ConfigCopy {
 public:
  // True when the last write() went to `path` and the file there still
  // carries the stamp it was sealed with and holds exactly `text`.
  bool holds(const std::string& path, std::string_view text) const;

  // Writes `text` to `path` durably as above (mode 0600) and records its
  // stamp; the record is dropped first, so after a failure nothing is
  // spared. The failure names the step (writing the temporary file, the
  // rename, the directory's flush) and carries the system error text.
  [[nodiscard]] std::expected<void, PutFailure> write(const std::string& path, std::string_view text);

 private:
  struct Sealed {
    std::string path;
    FileStamp stamp;
  };
  std::optional<Sealed> sealed_;
};

}  // namespace brox
