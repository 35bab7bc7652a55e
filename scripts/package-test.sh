#!/usr/bin/env bash
# Builds the Debian packages and proves that they install and work on a clean Debian 12
# root that has only what their Depends bring: the units verify, the system bus starts
# with the installed policy, tavrinctl reaches the helper through bus activation (as
# root and as an unprivileged user), the PolicyKit action is valid, a purge leaves
# nothing of ours behind, and lintian has nothing to say about the packages.
#
# Runs as root, non-interactively. The packages (.deb, .changes, .buildinfo) end up in
# TAVRIN_PACKAGE_DIR (default /tmp/tavrin-packages), which keeps them after the run; the
# test root and every process started in it are removed at the end, also on failure.
# TAVRIN_PACKAGE_REUSE=1 skips the build and tests the packages already there.
# The build uses ccache when it is installed (CMAKE_CXX_COMPILER_LAUNCHER, read by
# CMake) unless TAVRIN_PACKAGE_CCACHE=0, and runs at low priority.
set -euo pipefail
exec </dev/null
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8

if [ "$(id -u)" -ne 0 ]; then
  echo "package-test: must run as root (mmdebstrap, chroot, mounts)" >&2
  exit 1
fi

src=$(cd "$(dirname "$0")/.." && pwd)
out=${TAVRIN_PACKAGE_DIR:-/tmp/tavrin-packages}
suite=bookworm
packages=(tavrin-sync-helper tavrin-tavrinid-daemon tavrinctl)
mkdir -p "$out"
work=$(mktemp -d /tmp/tavrin-package-test.XXXXXX)
root="$work/root"
test_user=pkgtest
failed_step=""

# Processes whose root directory is the test root: the bus, the helper and anything
# they started. Matched by their root, so nothing outside the test root is touched.
root_pids() {
  [ -d "$root" ] || return 0
  find /proc -mindepth 2 -maxdepth 2 -name root -lname "$root" 2>/dev/null | cut -d/ -f3
}

kill_root_processes() {
  local pids
  pids=$(root_pids)
  [ -n "$pids" ] || return 0
  kill $pids 2>/dev/null || true
  for _ in $(seq 50); do
    pids=$(root_pids)
    [ -n "$pids" ] || return 0
    sleep 0.1
  done
  kill -9 $pids 2>/dev/null || true
  sleep 0.2
}

mounted_below() { findmnt -rno TARGET | grep -E "^$1(/|$)" | sort -r || true; }

cleanup() {
  local status=$?
  set +e
  kill_root_processes
  local m
  for m in $(mounted_below "$root"); do umount -l "$m"; done
  if [ -n "$(mounted_below "$root")" ]; then
    echo "package-test: still mounted below $root, not removing $work" >&2
  else
    rm -rf --one-file-system "$work"
  fi
  if [ "$status" -ne 0 ]; then
    echo "package-test: FAILED${failed_step:+ in step \"$failed_step\"}" >&2
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

timings=()
# step NAME FUNCTION: runs one step and prints how long it took.
step() {
  local name=$1 t0 t1
  shift
  failed_step=$name
  echo
  echo "=== $name"
  t0=$(date +%s.%N)
  "$@"
  t1=$(date +%s.%N)
  local took
  took=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')
  echo "--- $name: ${took} s"
  timings+=("$(printf '%-44s %8s s' "$name" "$took")")
  failed_step=""
}

in_root() { chroot "$root" "$@"; }
as_user() { chroot --userspec="$test_user:$test_user" "$root" env -i HOME=/tmp PATH=/usr/bin:/bin "$@"; }

build_packages() {
  local tree="$out/tavrin"
  rm -rf "$tree" "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
  mkdir -p "$tree"
  # The tracked and new files of the working tree, not its build directories.
  git -C "$src" ls-files -z --cached --others --exclude-standard |
    grep -zv '^node_modules$' | (cd "$src" && tar --null -T - -cf -) | tar -xf - -C "$tree"
  local launcher=()
  if [ "${TAVRIN_PACKAGE_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null; then
    # debhelper gives the build a HOME of its own inside the tree, so ccache is told
    # where the cache and its settings are, or every build would start an empty cache.
    launcher=(env CMAKE_CXX_COMPILER_LAUNCHER=ccache "CCACHE_DIR=$(ccache -k cache_dir)")
    local conf
    for conf in "${CCACHE_CONFIGPATH:-}" "${XDG_CONFIG_HOME:-$HOME/.config}/ccache/ccache.conf" "$HOME/.ccache/ccache.conf"; do
      [ -n "$conf" ] && [ -f "$conf" ] && { launcher+=("CCACHE_CONFIGPATH=$conf"); break; }
    done
  fi
  (cd "$tree" && "${launcher[@]}" nice -n 10 dpkg-buildpackage -us -uc -b -j"${TAVRIN_PACKAGE_JOBS:-2}") \
    > "$out/build.log" 2>&1 || { tail -40 "$out/build.log"; return 1; }
  echo "build log: $out/build.log"
  ls -l "$out"/*.deb
}

# The three packages' files (the build also makes -dbgsym packages, which are not tested).
package_debs() {
  local p
  for p in "${packages[@]}"; do ls "$out/${p}_"*.deb; done
}

show_sizes() {
  local deb
  for deb in $(package_debs); do
    printf '%-28s Installed-Size: %6s KiB   .deb: %6s KiB\n' \
      "$(dpkg-deb -f "$deb" Package)" "$(dpkg-deb -f "$deb" Installed-Size)" "$(( $(stat -c %s "$deb") / 1024 ))"
  done
}

make_root() {
  # The machine's own package sources, in whichever form it keeps them.
  local sources=()
  [ -s /etc/apt/sources.list ] && sources+=(/etc/apt/sources.list)
  local f
  for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -s "$f" ] && grep -q debian "$f" && sources+=("$f")
  done
  [ ${#sources[@]} -gt 0 ] || { echo "no package sources on this machine" >&2; return 1; }
  echo "sources: ${sources[*]}"
  mmdebstrap --quiet --variant=minbase --mode=root "$suite" "$root" "${sources[@]}"
  # No service is started by a package script in the root.
  printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --make-rslave "$root/sys"
  mount --rbind /dev "$root/dev"
  mount --make-rslave "$root/dev"
  in_root apt-get update -qq
}

install_packages() {
  mkdir -p "$root/tmp/debs"
  cp $(package_debs) "$root/tmp/debs/"
  local debs=() d
  for d in "$root"/tmp/debs/*.deb; do debs+=("/tmp/debs/${d##*/}"); done
  # First show that a package whose dependency is missing is refused: the same helper
  # package, asking for a package no archive has.
  local bad="$work/bad" others=()
  for d in "${debs[@]}"; do [[ $d == */tavrin-sync-helper_* ]] || others+=("$d"); done
  mkdir -p "$bad" "$root/tmp/bad"
  dpkg-deb -R "$out"/tavrin-sync-helper_*.deb "$bad"
  sed -i 's/^Depends: /Depends: tavrin-no-such-package, /' "$bad/DEBIAN/control"
  dpkg-deb -b "$bad" "$root/tmp/bad/tavrin-sync-helper.deb" >/dev/null
  if in_root apt-get install -s -y --no-install-recommends /tmp/bad/tavrin-sync-helper.deb \
       "${others[@]}" > "$work/bad.out" 2>&1; then
    echo "apt accepted a package with a missing dependency" >&2
    cat "$work/bad.out" >&2
    return 1
  fi
  grep -q 'tavrin-no-such-package' "$work/bad.out" || { cat "$work/bad.out" >&2; return 1; }
  echo "refused as it should be: $(grep -m1 'tavrin-no-such-package' "$work/bad.out" | sed 's/^ *//')"
  rm -rf "$root/tmp/bad"
  # Recommends are left out: Depends alone must make the programs work.
  in_root apt-get install -y -q --no-install-recommends "${debs[@]}" > "$work/install.out" 2>&1 ||
    { cat "$work/install.out"; return 1; }
  sed -n '/^The following NEW packages/,/^[0-9]* upgraded/p' "$work/install.out"
  in_root dpkg-query -W -f='${Package} ${Version} ${Status}\n' "${packages[@]}"
}

install_test_tools() {
  # Only for the checks below, after the packages were installed on their own.
  # systemd-analyze, the user bus units a Type=dbus user unit needs, xmllint, the DTD.
  in_root apt-get install -y -qq --no-install-recommends systemd dbus-user-session libxml2-utils polkitd \
    > "$work/tools.out" 2>&1 ||
    { cat "$work/tools.out"; return 1; }
  in_root useradd --create-home --user-group "$test_user"
}

verify_units() {
  # verify only warns about an unknown or malformed line, so any output fails the step.
  local said
  said=$(in_root systemd-analyze verify /lib/systemd/system/tavrin-sync-helper.service 2>&1) &&
    [ -z "$said" ] || { echo "$said" >&2; return 1; }
  mkdir -p "$root/run/user/0"
  said=$(in_root env XDG_RUNTIME_DIR=/run/user/0 systemd-analyze --user verify \
           /usr/lib/systemd/user/tavrin-tavrinid-daemon.service 2>&1) &&
    [ -z "$said" ] || { echo "$said" >&2; return 1; }
  echo "both units verified"
  in_root systemd-analyze security --offline=yes /lib/systemd/system/tavrin-sync-helper.service
  in_root env XDG_RUNTIME_DIR=/run/user/0 systemd-analyze security --user --offline=yes \
    /usr/lib/systemd/user/tavrin-tavrinid-daemon.service | tail -1
}

start_system_bus() {
  mkdir -p "$root/run/dbus"
  # The bus as the system runs it, with every policy in system.d, ours among them. It is
  # not told to hand activation to systemd (none runs here), so it starts the helper
  # itself through the activation file's Exec= and its setuid launch helper.
  in_root dbus-daemon --config-file=/usr/share/dbus-1/system.conf --fork --print-pid > "$work/bus.pid"
  for _ in $(seq 50); do [ -S "$root/run/dbus/system_bus_socket" ] && break; sleep 0.1; done
  [ -S "$root/run/dbus/system_bus_socket" ] || { echo "system bus did not start" >&2; return 1; }
  echo "system bus running (pid $(cat "$work/bus.pid") in the root)"
}

# The helper's processes in the root (its executable, seen from outside the root).
helper_pids() {
  [ -d "$root" ] || return 0
  find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$root/usr/bin/tavrin-sync-helper" 2>/dev/null |
    cut -d/ -f3
}

stop_helper() {
  local p
  for p in $(helper_pids); do kill "$p"; done
  for _ in $(seq 50); do [ -z "$(helper_pids)" ] && return 0; sleep 0.1; done
  echo "the helper did not end" >&2
  return 1
}

# tavrinctl hardware as the given runner; the record must name the machine's ID.
hardware_through_activation() {
  local who=$1
  shift
  stop_helper
  [ -z "$(helper_pids)" ] || return 1
  "$@" tavrinctl hardware > "$work/hw.$who" 2> "$work/hw.$who.err" ||
    { echo "tavrinctl hardware as $who failed:" >&2; cat "$work/hw.$who" "$work/hw.$who.err" >&2; return 1; }
  "$@" tavrinctl hardware --json > "$work/hw.$who.json"
  [ -n "$(helper_pids)" ] || { echo "no helper was started for $who" >&2; return 1; }
  echo "helper activated for $who (pid $(helper_pids)); its record:"
  cat "$work/hw.$who"
  grep -q '"id": *"[^"]' "$work/hw.$who.json" || { echo "the record has no machine ID" >&2; return 1; }
}

hardware_as_user() {
  hardware_through_activation "$test_user" as_user
  # Developer mode may be read by anyone as well.
  as_user tavrinctl devmode
}
hardware_as_root() {
  hardware_through_activation root in_root
  # Both callers get the same record.
  cmp "$work/hw.$test_user.json" "$work/hw.root.json"
}

# Without systemd as PID 1 the unit itself cannot run here. What can be had without it is
# the helper under the unit's capability bounding set and no_new_privs: it must still
# make its signature file immutable (chattr) and answer the unprivileged user.
helper_with_unit_capabilities() {
  stop_helper
  local unit="$root/lib/systemd/system/tavrin-sync-helper.service" caps bset c
  caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$unit")
  bset=-all
  for c in $caps; do bset+=",+$(echo "${c#CAP_}" | tr 'A-Z' 'a-z')"; done
  local sig=/var/lib/tavrin/developer-mode/signature
  in_root chattr -i "$sig" 2>/dev/null || true
  rm -f "$root$sig"
  echo "helper started with: setpriv --bounding-set $bset --no-new-privs"
  chroot "$root" setpriv --bounding-set "$bset" --inh-caps -all --no-new-privs \
    /usr/bin/tavrin-sync-helper > "$work/confined.out" 2>&1 &
  local owned=""
  for _ in $(seq 100); do
    owned=$(in_root dbus-send --system --print-reply --dest=org.freedesktop.DBus / \
      org.freedesktop.DBus.NameHasOwner string:com.tavrin.sync.Helper 2>/dev/null | grep -o 'true' || true)
    [ -n "$owned" ] && break
    sleep 0.1
  done
  [ -n "$owned" ] || { echo "the helper did not take its name:" >&2; cat "$work/confined.out" >&2; return 1; }
  grep CapBnd "/proc/$(helper_pids)/status"
  as_user tavrinctl hardware > /dev/null
  as_user tavrinctl devmode
  [ "$(helper_pids | wc -l)" = 1 ] || { echo "another helper was started" >&2; return 1; }
  in_root test -f "$sig" || { echo "$sig was not created" >&2; return 1; }
  local attrs
  if attrs=$(in_root lsattr -d "$sig" 2>/dev/null); then
    echo "$attrs"
    case "${attrs%% *}" in
      *i*) echo "the signature file is immutable, set under the bounding set" ;;
      *) echo "the signature file is not immutable" >&2; return 1 ;;
    esac
  else
    echo "note: this file system keeps no attributes; the immutable flag was not checked"
  fi
}

validate_policy() {
  local dtd=/usr/share/polkit-1/policyconfig-1.dtd
  in_root test -f "$dtd"
  in_root xmllint --noout --dtdvalid "$dtd" /usr/share/polkit-1/actions/com.tavrin.daemon.accounts.policy
  in_root xmllint --noout /usr/share/dbus-1/system.d/com.tavrin.sync.Helper.conf
  echo "PolicyKit action valid against $dtd"
}

ours() {
  find "$root" -xdev \( -path "$root/tmp/debs" -o -path "$root/proc" -o -path "$root/sys" -o -path "$root/dev" \) -prune -o \
    \( -iname '*tavrin*' -o -iname 'com.tavrin.*' \) -print
}

purge_packages() {
  echo "before the purge: $(ours | wc -l) paths of ours, among them:"
  ours | sed "s|^$root||" | grep -v '^/var/lib/dpkg/info/' | sort | head -40
  stop_helper
  in_root apt-get purge -y -q "${packages[@]}" > "$work/purge.out" 2>&1 || { cat "$work/purge.out"; return 1; }
  local left
  left=$(ours | sed "s|^$root||")
  if [ -n "$left" ]; then
    echo "left behind by the purge:" >&2
    echo "$left" >&2
    return 1
  fi
  echo "purged; nothing of ours is left in the root"
}

run_lintian() {
  lintian --display-info --fail-on error,warning "$out"/*.changes
  echo "lintian: no error, no warning"
}

# The steps, in one function: bash has read all of it before the first step runs.
main() {
  if [ "${TAVRIN_PACKAGE_REUSE:-0}" = 1 ]; then
    package_debs >/dev/null
  else
    step "build the packages" build_packages
  fi
  step "installed sizes" show_sizes
  step "make a clean $suite root (mmdebstrap minbase)" make_root
  step "install the packages with apt" install_packages
  step "install the test tools in the root" install_test_tools
  step "systemd-analyze verify and security" verify_units
  step "start the system bus with the policy" start_system_bus
  step "tavrinctl hardware as $test_user (activation)" hardware_as_user
  step "tavrinctl hardware as root (activation)" hardware_as_root
  step "the helper under the unit's capabilities" helper_with_unit_capabilities
  step "PolicyKit action against its DTD" validate_policy
  step "apt-get purge leaves nothing" purge_packages
  step "lintian" run_lintian

  echo
  echo "=== step times"
  printf '%s\n' "${timings[@]}"
  echo "package-test: all steps passed; packages in $out"
}

main "$@"; exit
