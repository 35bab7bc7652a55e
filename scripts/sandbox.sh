#!/usr/bin/env bash
# The sandbox: private session and "system" buses, a Secret Service keyring, the
# stand-in services and the daemons under a test root with a temporary HOME. Prints
# what a user would want to see, then keeps running until Ctrl-C so that a person can
# poke it with gdbus (the exported variables are printed). Ctrl-C stops everything it
# started. TAVRIN_BUILD_DIR names another build directory than build/.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
build=${TAVRIN_BUILD_DIR:-build}
case $build in /*) ;; *) build=$src/$build ;; esac

# The steps in scripts/sandbox.d, in the order they run; each may use what the ones before
# it set up:
#   web         the web stand-in over TLS; its URL and test CA are used by later steps
#   activation  the activation-information stand-in on the system bus
#   helper      the system helper, started on demand by the system bus
#   zelid       sends the helper's account-service requests to the web stand-in (after web
#               and helper)
#   ovcloud     the app cloud service: a login through the login-client stand-in, its
#               state, a message to the app stand-in and a password-change notification
#   account     the account object before and after the login, and one developer unlock
#   sync        settings synchronisation against s3rver: a first run, then a changed dock file
#   store_faults  the store fails once on demand (fault proxy): one run fails, the next
#               succeeds (after sync, whose store and proxy it uses)
#   files       the app file store: a whitelisted stand-in app uploads, reads the metadata,
#               downloads and deletes one file (after ovcloud, whose whitelist it extends,
#               and after account, which leaves the account logged in)
#   gnome       a stock GNOME desk joins the account as a second machine: the GSettings
#               bridge on it; a GTK theme set there with gsettings reaches the vendor
#               desktop's settings-daemon stand-in (after sync and store_faults)
steps=(web activation helper zelid ovcloud account sync store_faults files gnome)
# What the sandbox runs, and so all it builds.
targets=(tavrin-tavrinid-daemon tavrin-sync-helper tavrinctl sim-web sim-activation sim-login_client sim-notify sim-app_callback
  sim-files_app sim-store_fault_proxy tavrin-gsettings-bridge sim-settings_daemon)

for f in scripts/sandbox.d/*.sh; do
  name=$(basename "$f" .sh)
  if [[ " ${steps[*]} " != *" $name "* ]]; then
    echo "scripts/sandbox.d/$name.sh is not in the step list of scripts/sandbox.sh; add it where it belongs." >&2
    exit 1
  fi
done

echo "tavrin sandbox"
echo "The first run installs what is missing and compiles the daemons and the stand-ins,"
echo "which takes a few minutes; later runs start within seconds."
echo
echo "== checking the packages it needs"
bash scripts/install-deps.sh
echo "== building ${targets[*]} in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j "$(nproc)" "${targets[@]}"

work=$(mktemp -d /tmp/tavrin-sandbox-XXXXXX)
pids=()
cleanup() {
  trap - INT TERM EXIT
  # Stopping must finish even when the output has gone (a pipe whose reader Ctrl-C ended).
  set +e
  trap '' PIPE
  echo
  echo "stopping the sandbox..."
  for p in "${pids[@]}"; do kill -- "-$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # Whatever the buses started on demand ran in their process groups, ended above.
  # (Not in a pipeline: its other members carry the sandbox's environment and would count.)
  local left
  if left=$(bash "$src/scripts/check-leftovers.sh" "$work"); then echo "nothing left running."; else echo "$left"; fi
  rm -rf "$work"
  echo "stopped."
}
trap cleanup EXIT
trap "exit 0" INT TERM

# Runs a command in its own process group, so that cleanup reaches its children too.
spawn() { setsid "$@" & pids+=($!); }
# Prints part of the state for a person (Debian's python3, which has the GLib bindings);
# a part that cannot be shown does not stop the sandbox.
show() { /usr/bin/python3 "$src/scripts/lib/sandbox_show.py" "$@" || true; }
# What tavrinctl shows, indented like the rest; its failures are shown, not fatal.
ctl() { "$build/src/ctl/tavrinctl" "$@" 2>&1 | sed 's/^/   /' || true; }

echo "== starting the buses, the keyring, the stand-ins and the daemon"
root=$work/root
mkdir -p "$root/usr/share/tavrin-tavrinid-daemon/settings" "$work/home" "$work/tmp" "$work/run"
chmod 700 "$work/run"
sed -e 's/^LogLevel.*/LogLevel = debug/' data/settings.ini \
  > "$root/usr/share/tavrin-tavrinid-daemon/settings/settings.ini"

start_bus() {  # name -> prints the address
  local name=$1 dir=$work/bus-$1
  mkdir -p "$dir/services"
  cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/socket</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$dir/services</servicedir>
  <policy context="default">
    <allow user="*"/><allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
  </policy>
</busconfig>
CONF
  echo "unix:path=$dir/socket"
}

export TAVRIN_SYSROOT=$root
session_addr=$(start_bus session)
system_addr=$(start_bus system)
spawn dbus-daemon --config-file="$work/bus-session/bus.conf" --nofork 2>>"$work/buses.log"
spawn dbus-daemon --config-file="$work/bus-system/bus.conf" --nofork 2>>"$work/buses.log"
for s in session system; do
  for _ in $(seq 100); do [ -S "$work/bus-$s/socket" ] && break; sleep 0.05; done
done
export DBUS_SESSION_BUS_ADDRESS=$session_addr
export DBUS_SYSTEM_BUS_ADDRESS=$system_addr
export HOME=$work/home XDG_DATA_HOME=$work/home/.local/share XDG_CACHE_HOME=$work/home/.cache XDG_RUNTIME_DIR=$work/run TMPDIR=$work/tmp

# Secret Service with an unlocked login collection (the password comes on standard input;
# not through a pipe, whose subshell would keep the process out of the list to stop; and
# not through spawn, whose background command would read /dev/null instead).
setsid gnome-keyring-daemon --foreground --unlock --components=secrets < <(printf pw) >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 100); do
  gdbus call --session -d org.freedesktop.secrets -o /org/freedesktop/secrets \
    -m org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null | grep -q collection && break
  sleep 0.1
done

for step in "${steps[@]}"; do
  . "scripts/sandbox.d/$step.sh"
done

spawn "$build/tavrin-tavrinid-daemon" > "$work/daemon.out" 2>&1
daemon_pid=${pids[-1]}
ready=no
for _ in $(seq 100); do grep -q "所有dbus 导出完毕" "$work/daemon.out" 2>/dev/null && { ready=yes; break; }; sleep 0.1; done

logfile=$(sed -n 's/^=================logFileName=\(.*\),cfg level=.*/\1/p' "$work/daemon.out")
echo
echo "================ tavrin sandbox ================"
echo "test root:        $root"
echo "session bus:      $DBUS_SESSION_BUS_ADDRESS"
echo "system bus:       $DBUS_SYSTEM_BUS_ADDRESS"
echo "daemon:           pid $daemon_pid, $( [ $ready = yes ] && echo "all objects exported" || echo "not ready after 10 s (output: $work/daemon.out)")"
echo "daemon log:       ${logfile:-(not named yet; output in $work/daemon.out)}"
echo
echo "-- names on the session bus:"
show names session
echo "-- names on the system bus (the helper appears once something calls it):"
show names system
for step in "${steps[@]}"; do
  if declare -F "${step}_report" >/dev/null; then "${step}_report"; fi
done
echo
echo "-- daemon log so far (last 20 lines):"
tail -n 20 "$logfile" 2>/dev/null || true
echo
echo "To poke it from another shell:"
echo "  export DBUS_SESSION_BUS_ADDRESS='$DBUS_SESSION_BUS_ADDRESS' DBUS_SYSTEM_BUS_ADDRESS='$DBUS_SYSTEM_BUS_ADDRESS'"
echo "  gdbus introspect --session -d <name> -o <path>"
echo "Without a logged-in account the daemon leaves after 300 s without bus traffic."
echo "Ctrl-C stops the sandbox."

while kill -0 "$daemon_pid" 2>/dev/null; do sleep 1; done
echo "the daemon has exited:"
tail -n 3 "$logfile" 2>/dev/null || true
while true; do sleep 60; done
