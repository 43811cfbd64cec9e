// brox-helperctl doctor: a read-only report, for an administrator, of what
// the helper would still have to put back or stop, each finding with the
// command that settles it. It reads the helper's files directly, so it
// works whether the helper runs or not; it changes nothing, opens nothing
// for writing and never follows a symbolic link to a file it reads.
#pragma once

#include <string>

namespace brox::ctl {

struct DoctorOptions {
  std::string dir;     // the helper's directory
  std::string socket;  // the control socket; empty: /var/run/{name}.sock
  bool json = false;   // the report as one JSON object instead of lines
};

// Prints the report on standard output: one line per finding, or with
// `json` {"dir":..., "findings":[{"mark":"ok"|"note"|"todo", "what":...,
// "detail":..., "settle":...}, ...], "todo":N}. Returns 0 when nothing is
// left to settle, 1 when something is, 2 when the report cannot be made
// (not root).
int run_doctor(const DoctorOptions& options);

}  // namespace brox::ctl
