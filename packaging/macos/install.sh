#!/bin/bash
# Installs brox-helper as the launchd daemon dev.brox.client, or upgrades an
# existing installation in place. Run as root on the Mac:
#
#   sudo packaging/macos/install.sh [--build DIR] [--core PATH]
#
#   --build DIR   the CMake build directory holding brox-helper and
#                 brox-helperctl (default: build/ of this checkout)
#   --core PATH   the proxy core (mihomo) to install as brox-core; needed on
#                 a first install, optional on an upgrade (the installed
#                 one is kept)
#
# What it puts where (owner root:wheel throughout):
#   /Library/PrivilegedHelperTools/dev.brox.client/              0700
#   /Library/PrivilegedHelperTools/dev.brox.client/brox-helper   0755
#   /Library/PrivilegedHelperTools/dev.brox.client/brox-core     0755
#   /usr/local/bin/brox-helperctl                                0755
#   /Library/LaunchDaemons/dev.brox.client.plist                 0644
#   /Library/Logs/dev.brox.client/                               0755 (the helper's log)
#   /etc/newsyslog.d/dev.brox.client.conf                        0644 (rotates the logs)
#
# An upgrade stops the running helper (launchctl bootout), replaces the
# programs and the job, and starts it again. The helper's records in its
# directory -- the DNS and IPv6 journals, the proxy snapshot and the front
# log -- are never touched; the new helper puts DNS and IPv6 back from the
# journals when it starts.
#
# DESTROOT (tests only): a directory that stands in for "/"; every file goes
# below it. launchctl is then whatever PATH finds.
set -euo pipefail

label=dev.brox.client
root=${DESTROOT:-}
helper_dir="$root/Library/PrivilegedHelperTools/$label"
plist_dest="$root/Library/LaunchDaemons/$label.plist"
log_dir="$root/Library/Logs/$label"
bin_dir="$root/usr/local/bin"
ctl="$bin_dir/brox-helperctl"
rotation_dir="$root/etc/newsyslog.d"
rotation="$rotation_dir/$label.conf"

here=$(cd "$(dirname "$0")" && pwd)
build="$here/../../build"
core=""

die() {
  echo "install: $*" >&2
  exit 1
}
say() { echo "install: $*"; }

while [ $# -gt 0 ]; do
  case $1 in
    --build) [ $# -ge 2 ] || die "--build needs a directory"; build=$2; shift 2 ;;
    --core) [ $# -ge 2 ] || die "--core needs a path"; core=$2; shift 2 ;;
    -h | --help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) die "unknown argument: $1 (see --help)" ;;
  esac
done

[ "$(id -u)" -eq 0 ] || die "must run as root (sudo $0)"

# Every source must be a regular file before anything is changed.
plist_src="$here/$label.plist"
rotation_src="$here/$label.newsyslog.conf"
for f in "$build/brox-helper" "$build/brox-helperctl" "$plist_src" "$rotation_src" ${core:+"$core"}; do
  [ -f "$f" ] || die "not a regular file: $f"
done
[ -n "$core" ] || [ -f "$helper_dir/brox-core" ] ||
  die "no brox-core installed yet: give the proxy core with --core PATH"
for d in "$helper_dir" "$log_dir" "$plist_dest" "$ctl" "$rotation"; do
  [ ! -L "$d" ] || die "refusing to install through a symbolic link: $d"
done

job_loaded() { launchctl print "system/$label" >/dev/null 2>&1; }

# Copies $1 to $2 with mode $3, owner root:wheel (uid 0, gid 0), through a
# temporary file in the same directory, so that the target is replaced in
# one step and a running program is never overwritten in place.
put() {
  local src=$1 dest=$2 mode=$3
  local tmp
  tmp="$(dirname "$dest")/.$(basename "$dest").new"
  rm -f -- "$tmp"
  install -o 0 -g 0 -m "$mode" "$src" "$tmp"
  mv -f -- "$tmp" "$dest"
}

# An upgrade that fails once the helper is down starts the job again, with
# whatever is in place (each file is either the old or the new one), so that
# the helper goes on putting DNS and IPv6 back from its journals.
booted_out=no
# shellcheck disable=SC2317  # run by the EXIT trap
start_again_on_failure() {
  local status=$?
  if [ "$status" -ne 0 ] && [ "$booted_out" = yes ] && [ -f "$plist_dest" ] && ! job_loaded; then
    echo "install: failed with the helper taken down; starting the job again" >&2
    launchctl bootstrap system "$plist_dest" || echo "install: launchctl bootstrap system $plist_dest failed" >&2
  fi
}
trap start_again_on_failure EXIT

if job_loaded; then
  say "upgrading: stopping the running helper (its journals and snapshot stay)"
  # The client of this build, not the installed one: /usr/local/bin may
  # belong to another user, and nothing they can change is run as root.
  if [ -x "$build/brox-helperctl" ]; then
    "$build/brox-helperctl" stop || true  # ends a running core the orderly way, if the helper can
  fi
  launchctl bootout "system/$label" || die "launchctl bootout system/$label failed"
  booted_out=yes
  # launchd may still be taking the job down when bootout returns; a
  # bootstrap before it is gone fails.
  for _ in $(seq 1 50); do
    job_loaded || break
    sleep 0.2
  done
fi

# Directories of the system are created only when missing and otherwise left
# as they are (/usr/local/bin may belong to a package manager's user).
for d in "$root/Library/PrivilegedHelperTools" "$root/Library/LaunchDaemons" "$bin_dir" "$rotation_dir"; do
  [ -d "$d" ] || install -d -o 0 -g 0 -m 0755 "$d"
done
# The helper's own directory is private to root, as the helper keeps it.
install -d -o 0 -g 0 -m 0700 "$helper_dir"
install -d -o 0 -g 0 -m 0755 "$log_dir"
put "$build/brox-helper" "$helper_dir/brox-helper" 0755
if [ -n "$core" ]; then
  put "$core" "$helper_dir/brox-core" 0755
fi
put "$build/brox-helperctl" "$ctl" 0755
put "$plist_src" "$plist_dest" 0644
put "$rotation_src" "$rotation" 0644

for kept in front-dns.tsv front-ipv6.tsv proxy-snapshot.json; do
  if [ -e "$helper_dir/$kept" ]; then
    say "kept $helper_dir/$kept; the helper puts it back (see: brox-helperctl doctor)"
  fi
done

launchctl bootstrap system "$plist_dest" || die "launchctl bootstrap system $plist_dest failed"

# The helper answers once it has cleaned up after an earlier run and bound
# its socket.
for _ in 1 2 3 4 5 6 7 8 9 10; do
  if version=$("$build/brox-helperctl" version 2>/dev/null); then
    say "brox-helper is running: $version"
    say "its log: $log_dir/brox-helper.log"
    exit 0
  fi
  sleep 1
done
die "brox-helper does not answer; see $log_dir/brox-helper.log and: launchctl print system/$label"
