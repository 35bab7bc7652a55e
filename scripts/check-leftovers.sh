#!/usr/bin/env bash
# Fails when processes are left running whose command line or environment points into one
# of the given directories (a test run's temporary root, its build directories): every
# process a test starts must end with the test program. Lists and ends what it finds.
#   scripts/check-leftovers.sh <dir>...
# Reads /proc with shell built-ins only, so that the check itself (which names the
# directories too) is never among what it finds.
set -uo pipefail
[ $# -gt 0 ] || { echo "usage: $0 <dir>..." >&2; exit 2; }
dirs=()
for d in "$@"; do dirs+=("${d%/}"); done

# This shell and the ones that started it mention the directories legitimately.
declare -A exempt=([$$]=1 [$BASHPID]=1)
p=$PPID
while [ "${p:-0}" -gt 1 ] && [ -z "${exempt[$p]:-}" ]; do
  exempt[$p]=1
  read -r stat 2>/dev/null < "/proc/$p/stat" || break
  rest=${stat##*) }           # the fields after the command name, which may hold spaces
  read -r _ p _ <<< "$rest"   # state, then the parent's id
done

mentions() {  # file -> true when one of its NUL-separated strings names one of the dirs
  local -a items
  mapfile -d '' -t items 2>/dev/null < "$1" || return 1
  local item d
  for item in "${items[@]}"; do
    for d in "${dirs[@]}"; do
      case "$item" in *"$d" | *"$d"/* | *"$d":*) return 0 ;; esac
    done
  done
  return 1
}

left=()
for proc in /proc/[0-9]*; do
  pid=${proc#/proc/}
  [ -n "${exempt[$pid]:-}" ] && continue
  if mentions "$proc/cmdline" || mentions "$proc/environ"; then
    left+=("$pid")
  fi
done

[ ${#left[@]} -eq 0 ] && { echo "no test process left running"; exit 0; }
echo "processes left running by the tests:"
for pid in "${left[@]}"; do
  mapfile -d '' -t args 2>/dev/null < "/proc/$pid/cmdline" || args=()
  echo "  $pid: ${args[*]:-(gone)}"
done
for pid in "${left[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
exit 1
