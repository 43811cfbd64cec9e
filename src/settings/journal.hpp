// Restore journals shared by the DNS takeover and the IPv6 block: one line
// per service, flushed to disk before the setting it records is changed,
// read back line by line, settled line by line, deleted once all settled.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/journal_lines.hpp"

namespace brox {

// Restore journals: lines "{service}\t{value}\n", appended to, never
// rewritten, deleted whole once restored.
namespace journal {

// A service name that a journal line can hold and give back as it was: no
// tab, no line break.
bool recordable_service(std::string_view service);

enum class Append { Written, OpenFailed, WriteFailed };

// Appends `line` (ending in "\n") whole: the file is opened like read()
// opens it, created with mode 0666 less the umask when missing, set to
// 0600, and flushed to disk, its directory too.
// A line that may not have reached the disk is a WriteFailed, and is cut
// off again (a failed write or flush cuts off what it wrote), so that a
// later reading never takes it for a record. A torn last line left by an
// earlier failure is cut off first, for the same reason.
Append append_line(const std::string& path, std::string_view line);

// Flushes the journal and its directory to disk: a record found in the
// file may have been written by a process that died before its flush; a
// change that relies on it waits for this. False when the journal cannot
// be opened or either flush fails.
bool make_durable(const std::string& path);

enum class Settled {
  NoJournal,  // missing or unreadable: nothing done
  Deleted,    // every record settled, the journal deleted (and flushed so)
  Kept,       // a record is not settled yet: the journal kept (its settled
              // records dropped when it could be rewritten)
  NotDeleted, // every record settled, but the deletion failed or could not
              // be flushed to disk: a power loss may bring the journal back
};

// Reads the journal and hands every record, in order, to `settle` (true:
// settled, nothing left to do for it), and every line that is not UTF-8 to
// `unreadable` (such a line cannot be one the helper wrote and counts as
// settled). Deletes the journal when every record settled, and flushes its
// directory, so that a finished restore stays finished after a power loss.
// Otherwise, when some records settled, the journal is replaced (whole,
// flushed) by the records that did not: a settled record must not stand
// for a later takeover of its service.
Settled settle(const std::string& path, const std::function<bool(const Line&)>& settle,
               const std::function<void(std::string_view)>& unreadable);

// front_log on a log file of the caller's choice (opened like the journal:
// never through a link, never waiting; failures ignored).
void log_to(const std::string& path, std::string_view message);

}  // namespace journal

}  // namespace brox
