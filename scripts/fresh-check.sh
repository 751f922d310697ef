#!/usr/bin/env bash
# The newcomer's check: runs the README's commands, scripts/demo.sh and then
# scripts/test.sh, in a fresh Debian 12 root, as a new user would on a new
# machine, so that a step missing from scripts/setup.sh shows here and not
# only on someone else's machine.
#
# usage: scripts/fresh-check.sh ['COMMANDS']
#   COMMANDS  what to run in the clone instead (default:
#             'scripts/demo.sh && scripts/test.sh')
#
# Checks the committed HEAD of this repository: the root gets a clone of it at
# /src, so uncommitted changes are not seen, as on CI. Runs as root on a
# Debian machine (it uses debootstrap, chroot and mount).
#
# The root is a debootstrap of bookworm (minbase) from the Debian mirror that
# this machine's apt sources name (the check stops when they name none), with
# only what a new machine is promised installed on top (g++, cmake,
# libgtest-dev, libgmock-dev, git, ca-certificates), the /etc/hosts that
# Debian's installer writes, and proc, sys and dev (with its
# pseudo-terminals) mounted; the network, loopback included, is the host's.
# That base is kept between runs in FRESH_CACHE (default
# /var/cache/tervane/fresh) and made anew once it is older than
# FRESH_MAX_AGE_DAYS (default 7); each run works on a copy of it. A run
# removes its copy and its mounts when it ends, also on failure or a signal;
# what a run killed outright leaves behind, the next run removes. A run waits
# at most FRESH_LOCK_WAIT seconds (default 1200) for another that makes or
# copies the base.
set -euo pipefail
cd "$(dirname "$0")/.."

suite=bookworm
promised=(g++ cmake libgtest-dev libgmock-dev git ca-certificates)
commands=${1:-scripts/demo.sh && scripts/test.sh}
cache=${FRESH_CACHE:-/var/cache/tervane/fresh}
max_age_days=${FRESH_MAX_AGE_DAYS:-7}
lock_wait=${FRESH_LOCK_WAIT:-1200}
# The standard /etc/hosts that Debian's installer writes; debootstrap writes
# none, and the host's may differ.
hostname=fresh
hosts="127.0.0.1	localhost
127.0.1.1	$hostname

::1	localhost ip6-localhost ip6-loopback
ff02::1	ip6-allnodes
ff02::2	ip6-allrouters"

say() { echo "fresh-check: $*"; }
die() {
  echo "fresh-check: error: $*" >&2
  exit 1
}

[ $# -le 1 ] || die "usage: scripts/fresh-check.sh ['COMMANDS']"
[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, chroot, mount)"
[[ $lock_wait =~ ^[0-9]+$ ]] || die "FRESH_LOCK_WAIT is a number of seconds, not '$lock_wait'"
commit=$(git rev-parse --verify HEAD) || die "no commit to check"
repo=$(pwd)
[ -z "$(git status --porcelain)" ] || say "note: uncommitted changes are not part of the check"

# Runs "$@", and once more if it fails: a mirror drops a download now and then.
retry_once() {
  "$@" && return
  say "failed: $*; trying once more"
  "$@"
}

# --- Mounts and processes -------------------------------------------------

# Mount points at DIR or below it, deepest first.
mounts_under() {
  findmnt -rn -o TARGET | awk -v d="$1" '$0 == d || index($0, d "/") == 1' | sort -r
}

# The descriptors of the locks that this script holds; see for_root.
lock_fds=()

# Runs the program "$@" for the root DIR. Whatever runs in a root or may
# outlive this script is started so (debootstrap, apt-get and the checked
# commands in the chroot, the copy and the clone): without the lock
# descriptors, so that only this script holds its locks and a run killed
# outright frees them at once; and with FRESH_CHECK_ROOT=DIR in its
# environment, so that the sweep of a later run finds and ends what such a
# run left running (end_processes). The job's shell becomes the program, so
# no shell is left between them to keep the locks or hide from the sweep;
# and it runs in the background, so that a signal to this script is handled
# at once, not once the program ends.
for_root() { # DIR PROGRAM [ARG...]
  (
    for fd in "${lock_fds[@]}"; do exec {fd}>&-; done
    export FRESH_CHECK_ROOT=$1
    shift
    exec "$@"
  ) &
  wait $!
}

# Kills every process that runs for DIR: whose root directory is DIR (what
# still runs in a chroot there), or that has FRESH_CHECK_ROOT=DIR in its
# environment (what for_root started outside the chroot, such as debootstrap
# and its downloads); and waits until they are gone.
end_processes() { # DIR
  local dir=$1 pids
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    # find fails on processes that end while it looks: that is no reason to
    # skip the second look
    mapfile -t pids < <(
      find /proc/[0-9]*/root -maxdepth 0 -printf '%h\t%l\n' 2>/dev/null |
        D=$dir awk -F '\t' '$2 == ENVIRON["D"] { print substr($1, 7) }' || true
      grep -lsxzF "FRESH_CHECK_ROOT=$dir" /proc/[0-9]*/environ | cut -d/ -f3 || true
    )
    [ ${#pids[@]} -eq 0 ] && return 0
    kill -KILL "${pids[@]}" 2>/dev/null || true
    sleep 0.2
  done
  echo "fresh-check: processes still running in $dir: ${pids[*]}" >&2
}

mount_system() { # ROOT
  mount -t proc proc "$1/proc"
  mount -t sysfs sys "$1/sys"
  mount --rbind /dev "$1/dev"
  mount --make-rslave "$1/dev"
}

# Unmounts everything at DIR or below; a mount still busy is detached
# (lazily unmounted). Fails, naming them, when mounts stay.
unmount_below() { # DIR
  local m
  for _ in 1 2 3; do
    [ -z "$(mounts_under "$1")" ] && return 0
    while read -r m; do
      umount -R "$m" 2>/dev/null || umount -R -l "$m" 2>/dev/null || true
    done < <(mounts_under "$1")
  done
  [ -z "$(mounts_under "$1")" ] && return 0
  echo "fresh-check: still mounted below $1:" >&2
  mounts_under "$1" >&2
  return 1
}

# Ends what runs in ROOT, unmounts everything below it, then deletes it,
# never across a mount point.
remove_root() { # ROOT
  [ -e "$1" ] || return 0
  end_processes "$1"
  unmount_below "$1" || { echo "fresh-check: not deleting $1" >&2; return 1; }
  rm -rf --one-file-system "$1"
}

# --- The base ---------------------------------------------------------------

# The mirrors that this machine's apt takes bookworm from: the URIs of each
# enabled "deb" entry for suite bookworm with component main, in the order in
# which apt reads its sources (sources.list, then sources.list.d/ by name; a
# .sources file in the deb822 form, a .list file in the one-line form).
debian_mirrors() {
  local list=/etc/apt/sources.list parts=/etc/apt/sources.list.d/ f files=()
  eval "$(apt-config shell list Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d 2>/dev/null)"
  [ -f "$list" ] && files+=("$list")
  for f in "$parts"*; do
    case $f in *.list | *.sources) [ -f "$f" ] && files+=("$f") ;; esac
  done
  [ ${#files[@]} -gt 0 ] || return 0
  awk -v suite="$suite" '
    function has(words, word, w, n, i) {
      n = split(words, w, /[ \t]+/)
      for (i = 1; i <= n; i++) if (w[i] == word) return 1
      return 0
    }
    function stanza_end(u, n, i) {
      if (has(f["types"], "deb") && has(f["suites"], suite) && has(f["components"], "main") &&
          tolower(f["enabled"]) !~ /^[ \t]*no[ \t]*$/) {
        n = split(f["uris"], u, /[ \t]+/)
        for (i = 1; i <= n; i++) if (u[i] != "") print u[i]
      }
      split("", f)
      key = ""
    }
    FNR == 1 { stanza_end() }
    FILENAME ~ /\.sources$/ {
      if ($0 ~ /^#/) next
      if ($0 ~ /^[ \t]*$/) { stanza_end(); next }
      if ($0 ~ /^[ \t]/) { if (key != "") f[key] = f[key] " " $0; next }
      colon = index($0, ":")
      if (colon == 0) next
      key = tolower(substr($0, 1, colon - 1))
      f[key] = substr($0, colon + 1)
      next
    }
    {
      sub(/#.*/, "")
      sub(/^[ \t]*deb[ \t]+\[[^]]*\]/, "deb") # options: [arch=... signed-by=...]
      if (match($0, /cdrom:\[[^]]*\]/)) { # the disc name, spaces and all
        uri = substr($0, RSTART, RLENGTH)
        gsub(/[ \t]/, "\001", uri)
        $0 = substr($0, 1, RSTART - 1) uri substr($0, RSTART + RLENGTH)
      }
      if ($1 != "deb" || $3 != suite) next
      uri = $2
      gsub(/\001/, " ", uri)
      for (i = 4; i <= NF; i++) if ($i == "main") { print uri; next }
    }
    END { stanza_end() }
  ' "${files[@]}"
}

# The mirror to make the base root from: the first of debian_mirrors that
# both debootstrap and apt in the root can reach, that is over http or https
# (a file: or cdrom: source is a path on this machine that the root does not
# have, and mirror+ or tor+ are apt methods that debootstrap lacks). There is
# no built-in fallback: when the sources name no such mirror, the check stops.
pick_mirror() {
  local uri skipped=()
  while read -r uri; do
    case ${uri%%://*} in
    http | https)
      mirror=$uri
      return
      ;;
    *) skipped+=("$uri") ;;
    esac
  done < <(debian_mirrors)
  die "this machine's apt sources name no Debian mirror for $suite (a 'deb' entry" \
    "for $suite main over http or https)${skipped:+; not usable here: ${skipped[*]}};" \
    "the check cannot make a root without one"
}

# Makes the base in DIR: debootstrap, then the promised packages.
make_base() { # DIR LOG
  local dir=$1 log=$2
  say "making the base root from $mirror (log: $log)"
  if ! for_root "$dir" debootstrap --variant=minbase "$suite" "$dir" "$mirror" >"$log" 2>&1; then
    say "debootstrap failed; trying once more"
    remove_root "$dir"
    mkdir "$dir"
    for_root "$dir" debootstrap --variant=minbase "$suite" "$dir" "$mirror" >>"$log" 2>&1 ||
      { tail -20 "$log" >&2; die "debootstrap failed twice, see $log"; }
  fi
  cp /etc/resolv.conf "$dir/etc/resolv.conf"
  mount_system "$dir"
  local install="apt-get update -qq && apt-get install -y -qq ${promised[*]} >/dev/null && apt-get clean"
  retry_once for_root "$dir" chroot "$dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    /bin/bash -c "$install" >>"$log" 2>&1 || { tail -20 "$log" >&2; die "installing ${promised[*]} failed, see $log"; }
  end_processes "$dir"
  unmount_below "$dir"
}

# Takes the cache lock, exclusive (-x) or shared (-s), waiting at most
# lock_wait seconds. Only a run that is alive holds it (for_root keeps it from
# all that a run starts), and no run holds it much longer than making a base
# takes: a longer wait means that run hangs, and this one stops rather than
# wait without end.
lock_cache() { # -x | -s
  local pids
  flock -n "$1" "$cache_lock" && return
  say "waiting for $cache/lock, which another run holds (at most ${lock_wait}s)"
  flock -w "$lock_wait" "$1" "$cache_lock" && return
  pids=$(
    exec {cache_lock}>&- # so that only the others are found
    find /proc/[0-9]*/fd -lname "$cache/lock" 2>/dev/null | cut -d/ -f3 | grep -vx "$$" | sort -un | paste -sd ' ' || true
  )
  die "gave up after ${lock_wait}s waiting for the lock $cache/lock: another run holds it" \
    "(processes that have it open: ${pids:-none left}); end that run if it hangs, then try again"
}

# A base in the cache that is complete (only a finished base is renamed
# there) and not too old.
base_usable() {
  [ -x "$base/bin/bash" ] && [ -z "$(find "$base" -maxdepth 0 -mmin +$((max_age_days * 24 * 60)))" ]
}

# --- One run ----------------------------------------------------------------

# What this run made and has not handed on yet: a base being made, this
# run's root and its lock file.
making="" run_lock="" run_root=""
# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  exec 1>&"$out" 2>&"$err"
  disown -a # what is killed below is no job to report
  if [ -n "$making" ]; then
    remove_root "$making" || status=1
  fi
  if [ -n "$run_root" ]; then
    if remove_root "$run_root"; then
      rm -f "$run_lock"
    else
      say "keeping $run_lock, so that the next run tries to remove $run_root again"
      status=1
    fi
  fi
  exit "$status"
}
# This script's own output, for the traps: a signal may come while a
# command's output goes to a log.
exec {out}>&1 {err}>&2
trap cleanup EXIT
for signal in INT:130 TERM:143 HUP:129; do
  # shellcheck disable=SC2064 # expanded now, for each signal
  trap "exec 1>&$out 2>&$err; say 'stopped by SIG${signal%:*}; cleaning up'; exit ${signal#*:}" "${signal%:*}"
done

start=$SECONDS
# First, so that a machine that cannot make a root learns it now, not once
# the cached base has grown too old.
mirror=""
pick_mirror
if ! command -v debootstrap >/dev/null; then
  retry_once sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null'
fi
mkdir -p "$cache"
cache=$(cd "$cache" && pwd -P) # as /proc/PID/root shows it
base=$cache/base-$suite

# The cache lock: held exclusively to sweep, make or replace the base, shared
# while a run copies it.
exec {cache_lock}>"$cache/lock"
lock_fds+=("$cache_lock")
lock_cache -x

# Sweep what earlier runs left: a half-made base (only a run that holds the
# cache lock exclusively makes one), and each run's root whose lock file no
# run holds. A run's lock file is deleted only once its root is gone, by that
# run or by a sweep: a root that could not be removed keeps its lock file,
# unlocked once its run has ended, so that every later sweep tries it again
# until it is gone.
for d in "$cache"/.making.*; do
  [ -e "$d" ] || continue
  say "removing $d, left by a run that was stopped"
  remove_root "$d" || say "could not remove $d; the next run tries again"
done
for l in "$cache"/run.*.lock; do
  [ -e "$l" ] || continue
  exec {fd}<"$l"
  if flock -n "$fd"; then
    say "removing ${l%.lock}, left by an earlier run"
    if remove_root "${l%.lock}"; then
      rm -f "$l"
    else
      say "could not remove ${l%.lock}; keeping $l, so that the next run tries again"
    fi
  fi
  exec {fd}<&-
done

if ! base_usable; then
  making=$(mktemp -d "$cache/.making.XXXXXX")
  chmod 0755 "$making" # a root directory's mode, not mktemp's 0700
  make_base "$making" "$cache/base.log"
  if [ -e "$base" ]; then
    old=$(mktemp -d "$cache/.making.XXXXXX")
    mv -T "$base" "$old/base"
    remove_root "$old" || true
  fi
  mv -T "$making" "$base"
  making=""
  say "base root ready in $((SECONDS - start))s"
fi
lock_cache -s

# This run's root: a copy of the base, removed by cleanup().
run_lock=$(mktemp --suffix=.lock "$cache/run.XXXXXX")
exec {run_lock_fd}>"$run_lock"
lock_fds+=("$run_lock_fd")
flock -x "$run_lock_fd"
run_root=${run_lock%.lock}
mkdir "$run_root"
for_root "$run_root" cp -a "$base/." "$run_root/"
exec {cache_lock}>&-
lock_fds=("$run_lock_fd")

cp /etc/resolv.conf "$run_root/etc/resolv.conf"
printf '%s\n' "$hosts" >"$run_root/etc/hosts"
echo "$hostname" >"$run_root/etc/hostname"
for_root "$run_root" git clone -q --no-checkout "$repo" "$run_root/src"
for_root "$run_root" git -C "$run_root/src" checkout -q --detach "$commit"
mount_system "$run_root"
say "root ready in $((SECONDS - start))s; running '$commands' on $(git rev-parse --short "$commit")"

checked=$SECONDS
status=0
for_root "$run_root" chroot "$run_root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  TERM="${TERM:-dumb}" /bin/bash -lc "cd /src && $commands" || status=$?
say "'$commands' exited with status $status after $((SECONDS - checked))s (all: $((SECONDS - start))s)"
exit "$status"
