#!/usr/bin/env bash
# Checks the build information that -version prints, as real builds make it:
#   - the date is the time of the build that linked the binary: a rebuild
#     after a source change, a second or more later, shows a later date,
#     while a build with nothing to do links nothing and keeps the date;
#   - the commit is the short commit, with "-dirty" while tracked files
#     differ from it, and without once they are committed;
#   - the build mode is the configuration built, also under a
#     multi-configuration generator.
# It builds the tervane target with Unix Makefiles and with Ninja Multi-Config
# (Debug, to keep the builds short), in a copy of the tree made into a git
# repository of its own in a scratch directory, so neither this work tree nor
# its build trees are touched.
#
#   check-build-info.sh [SOURCE_DIR]   the tree to copy (default: this one)
#   JOBS                               parallel build jobs (default: nproc)
#
# Exits non-zero when any check fails.
set -euo pipefail
"$(dirname "$0")/setup.sh" --hardening
source_dir=$(cd "${1:-$(dirname "$0")/..}" && pwd)
jobs=${JOBS:-$(nproc)}
# Reproducible builds take the date from here; these checks want the clock.
unset SOURCE_DATE_EPOCH

work=$(mktemp -d "${TMPDIR:-/tmp}/tervane-build-info.XXXXXX")
trap 'rm -rf "$work"' EXIT
src=$work/src

passed=0
failed=0
check() { # DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
    passed=$((passed + 1))
  else
    echo "FAILED: $what" >&2
    failed=$((failed + 1))
  fi
}

git_src() { git -C "$src" -c user.name=check -c user.email=check@localhost "$@"; }

# The files git knows in SOURCE_DIR (tracked or not ignored), as they are now.
copy_tree() {
  mkdir -p "$src"
  (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard) |
    while IFS= read -r -d '' f; do
      [ -e "$source_dir/$f" ] || continue # deleted, not yet committed
      mkdir -p "$src/$(dirname "$f")"
      cp -p "$source_dir/$f" "$src/$f"
    done
  git_src init -q
  git_src add -A
  git_src commit -qm base
}

build() { # DIR [cmake --build options...]
  local dir=$1
  shift
  cmake --build "$dir" -j "$jobs" --target tervane "$@" >"$work/build.log" 2>&1 ||
    {
      tail -30 "$work/build.log" >&2
      exit 1
    }
}

# The version line's fields: "VERSION (COMMIT) built on DATE [MODE] ...".
version_line() { "$1" -version; }
commit_of() { sed -n 's/^[^ ]* (\([^)]*\)) built on .*/\1/p' <<<"$1"; }
date_of() { sed -n 's/.* built on \([^ ]*\) \[.*/\1/p' <<<"$1"; }
mode_of() { sed -n 's/.* built on [^ ]* \[\([^]]*\)\] with .*/\1/p' <<<"$1"; }
utc_now() { date -u +%Y-%m-%dT%H:%M:%SZ; }

# Waits until the UTC clock shows a later second than DATE.
after_second() { while [ "$(utc_now)" = "$1" ]; do sleep 0.2; done; }

# Builds in DIR (the binary BIN) three times: from the tree as it is, again
# with nothing changed, and once more a second later after a change to
# main.cpp. Checks the dates, and leaves the first and last version lines in
# first_line and last_line.
dates_follow_links() { # DIR BIN [cmake --build options...]
  local dir=$1 bin=$2
  shift 2
  local before again
  before=$(utc_now)
  build "$dir" "$@"
  first_line=$(version_line "$bin")
  echo "  $first_line"
  check "the date is the time of the build ($(date_of "$first_line"), build started $before)" \
    test ! "$(date_of "$first_line")" \< "$before"

  after_second "$(date_of "$first_line")"
  build "$dir" "$@"
  again=$(version_line "$bin")
  check "a build with nothing to do keeps the date" test "$(date_of "$again")" = "$(date_of "$first_line")"

  echo "// $(date +%s%N)" >>"$src/main.cpp"
  build "$dir" "$@"
  last_line=$(version_line "$bin")
  echo "  $last_line"
  check "a rebuild a second later shows a later date" test "$(date_of "$first_line")" \< "$(date_of "$last_line")"
}

copy_tree
head=$(git_src rev-parse --short HEAD)

# Unix Makefiles, one configuration: the first build is from a clean tree,
# the last from one with a change to main.cpp.
make_dir=$work/make
cmake -S "$src" -B "$make_dir" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Debug >/dev/null
echo "check-build-info: Unix Makefiles (a full Debug build)"
dates_follow_links "$make_dir" "$make_dir/tervane"
check "a clean tree shows the short commit" test "$(commit_of "$first_line")" = "$head"
check "the build mode is the build type" test "$(mode_of "$first_line")" = debug
check "uncommitted changes mark the commit" test "$(commit_of "$last_line")" = "$head-dirty"
git_src commit -qam change
head=$(git_src rev-parse --short HEAD)
build "$make_dir"
line=$(version_line "$make_dir/tervane")
echo "  $line"
check "once committed, the new commit shows without the mark" test "$(commit_of "$line")" = "$head"

# Ninja Multi-Config: the mode is the configuration built, and the date
# follows the links as with make.
if command -v ninja >/dev/null; then
  ninja_dir=$work/ninja
  cmake -S "$src" -B "$ninja_dir" -G "Ninja Multi-Config" >/dev/null
  echo "check-build-info: Ninja Multi-Config (a full Debug build)"
  dates_follow_links "$ninja_dir" "$ninja_dir/Debug/tervane" --config Debug
  check "the build mode is the configuration built" test "$(mode_of "$first_line")" = debug
else
  echo "FAILED: ninja is not installed (Debian: apt-get install ninja-build)" >&2
  failed=$((failed + 1))
fi

echo "check-build-info: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
