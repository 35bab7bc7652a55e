#!/usr/bin/env bash
# The sandbox: private session and "system" buses, a Secret Service keyring, the
# stand-in services and the daemons under a test root with a temporary HOME. Prints
# what a user would want to see, then keeps running until Ctrl-C so that a person can
# poke it with gdbus (the exported variables are printed).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j "$(nproc)" >/dev/null

work=$(mktemp -d /tmp/tavrin-sandbox-XXXXXX)
pids=()
cleanup() {
  trap - INT TERM EXIT
  echo
  echo "stopping the sandbox..."
  for p in "${pids[@]}"; do kill -- "-$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
  echo "stopped."
}
trap cleanup EXIT
trap "exit 0" INT TERM

# Runs a command in its own process group, so that cleanup reaches its children too.
spawn() { setsid "$@" & pids+=($!); }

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
export HOME=$work/home XDG_DATA_HOME=$work/home/.local/share XDG_RUNTIME_DIR=$work/run TMPDIR=$work/tmp

# Secret Service with an unlocked login collection.
printf pw | spawn gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1
for _ in $(seq 100); do
  gdbus call --session -d org.freedesktop.secrets -o /org/freedesktop/secrets \
    -m org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null | grep -q collection && break
  sleep 0.1
done

# Sandbox scenario steps that later capabilities add are dropped into scripts/sandbox.d/.
for step in scripts/sandbox.d/*.sh; do
  [ -f "$step" ] && . "$step"
done

spawn build/tavrin-tavrinid-daemon > "$work/daemon.out" 2>&1
daemon_pid=${pids[-1]}
for _ in $(seq 100); do grep -q "所有dbus 导出完毕" "$work/daemon.out" 2>/dev/null && break; sleep 0.1; done

logfile=$(sed -n 's/^=================logFileName=\(.*\),cfg level=.*/\1/p' "$work/daemon.out")
echo
echo "================ tavrin sandbox ================"
echo "test root:        $root"
echo "session bus:      $DBUS_SESSION_BUS_ADDRESS"
echo "system bus:       $DBUS_SYSTEM_BUS_ADDRESS"
echo "daemon pid:       $daemon_pid"
echo "daemon log:       $logfile"
echo
echo "-- names on the session bus:"
gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.ListNames
echo "-- names on the system bus:"
gdbus call --system -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.ListNames
if declare -F sandbox_report >/dev/null; then sandbox_report; fi
echo
echo "-- daemon log so far:"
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
