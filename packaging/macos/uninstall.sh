#!/bin/bash
# Removes brox-helper (the launchd daemon dev.brox.client) after it has put
# the Mac's settings back. Run as root on the Mac:
#
#   sudo packaging/macos/uninstall.sh [--force]
#
# In this order:
#   1. through the running helper: stop (ends any proxy core or front),
#      ipv6-restore, dns-restore, and proxy-restore when a proxy snapshot
#      exists (with the installed brox-helperctl, and only when nobody but
#      root can change it or a directory above it);
#   2. brox-helperctl doctor: when anything is still left to put back (a
#      journal or the snapshot that could not be restored, a core still
#      running, a TUN lock), the report is shown and nothing is removed;
#      --force removes everything anyway, and the records are lost;
#   3. launchctl bootout and brox-helperctl doctor once more (when
#      something was changed meanwhile, the job is started again and
#      nothing is removed), then the job and the logs' newsyslog
#      configuration, the helper's directory (programs, journals, snapshot,
#      front log and its archives, core working directories), the control
#      socket, brox-helperctl and the helper's log directory.
#
# The app's own data in ~/Library/Application Support/dev.brox.client is
# left alone.
#
# DESTROOT (tests only): a directory that stands in for "/"; every file is
# looked for below it. launchctl is then whatever PATH finds.
set -euo pipefail

label=dev.brox.client
root=${DESTROOT:-}
helper_dir="$root/Library/PrivilegedHelperTools/$label"
plist="$root/Library/LaunchDaemons/$label.plist"
log_dir="$root/Library/Logs/$label"
ctl="$root/usr/local/bin/brox-helperctl"
rotation="$root/etc/newsyslog.d/$label.conf"
socket="$root/var/run/$label.sock"
force=no

die() {
  echo "uninstall: $*" >&2
  exit 1
}
say() { echo "uninstall: $*"; }

while [ $# -gt 0 ]; do
  case $1 in
    --force) force=yes; shift ;;
    -h | --help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) die "unknown argument: $1 (see --help)" ;;
  esac
done

[ "$(id -u)" -eq 0 ] || die "must run as root (sudo $0)"
[ ! -L "$helper_dir" ] || die "refusing: $helper_dir is a symbolic link"

job_loaded() { launchctl print "system/$label" >/dev/null 2>&1; }

# True when nobody but root can change PATH: it and every directory above
# it, up to the root, belong to root and are writable by nobody else (no
# ACL either). The installed brox-helperctl is run as root only then:
# /usr/local/bin may belong to a package manager's user.
root_only() {
  local p=$1 mode uid
  while :; do
    read -r mode _ uid _ < <(LC_ALL=C ls -ldn -- "$p" 2>/dev/null) || return 1
    [ "$uid" = 0 ] && [ "${mode:5:1}" != w ] && [ "${mode:8:1}" != w ] && [ "${mode:10:1}" != + ] || return 1
    [ "$p" != / ] && [ "$p" != "$root" ] || return 0
    p=$(dirname -- "$p")
  done
}

have_ctl=no
if [ -f "$ctl" ] && [ -x "$ctl" ]; then
  if root_only "$ctl"; then
    have_ctl=yes
  else
    say "$ctl (or a directory above it) can be changed by someone other than root, so it is not run as root;"
    say "put everything back as the console user first (brox-helperctl stop, ipv6-restore, dns-restore, proxy-restore)"
  fi
fi

# 1. Put everything back through the helper while it runs. A helper that
# has just been (re)started by launchd may need a moment for its socket.
reachable=no
if [ $have_ctl = yes ] && job_loaded; then
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    if "$ctl" version >/dev/null 2>&1; then
      reachable=yes
      break
    fi
    sleep 1
  done
fi
if [ $reachable = yes ]; then
  for command in stop ipv6-restore dns-restore; do
    say "brox-helperctl $command: $("$ctl" "$command" 2>&1 || true)"
  done
  if [ -e "$helper_dir/proxy-snapshot.json" ]; then
    say "brox-helperctl proxy-restore: $("$ctl" proxy-restore 2>&1 || true)"
  fi
else
  say "the helper is not running; nothing can be put back through it"
fi

# 2. Anything left?
if [ $have_ctl = yes ]; then
  if report=$("$ctl" doctor --dir "$helper_dir" 2>&1); then
    :
  else
    echo "$report"
    if [ $force = yes ]; then
      say "--force: removing anyway; the records above are lost"
    else
      die "something is still left to put back (above); settle it and run again, or use --force"
    fi
  fi
elif [ -e "$helper_dir/front-dns.tsv" ] || [ -e "$helper_dir/front-ipv6.tsv" ] ||
  [ -e "$helper_dir/proxy-snapshot.json" ]; then
  [ $force = yes ] || die "restore records remain in $helper_dir and brox-helperctl cannot be used; use --force to remove them anyway"
fi

# 3. Take the job down, then remove the job and the files. The app may have
# asked the helper for something since the look above (a front, a DNS
# takeover); once the helper is down nothing changes any more, so look once
# more before removing: what shows up now stays, and the helper is started
# again to put it back.
if job_loaded; then
  launchctl bootout "system/$label" || die "launchctl bootout system/$label failed"
  if [ $have_ctl = yes ] && [ $force = no ] && ! report=$("$ctl" doctor --dir "$helper_dir" 2>&1); then
    echo "$report"
    launchctl bootstrap system "$plist" || say "launchctl bootstrap system $plist failed"
    die "something was changed while the helper was being taken down (above); it is started again and puts DNS and IPv6 back; run this again"
  fi
fi
remove() {  # remove PATH: one fixed, non-empty path below the root
  case $1 in
    "" | / | "$root" | "$root/") die "internal error: refusing to remove '$1'" ;;
  esac
  if [ -e "$1" ] || [ -L "$1" ]; then
    rm -rf -- "$1"
    say "removed $1"
  fi
}
remove "$plist"
remove "$rotation"
remove "$helper_dir"
if [ -S "$socket" ]; then
  remove "$socket"
fi
remove "$ctl"
remove "$log_dir"
say "brox-helper is uninstalled"
