# Sandbox step: a stock GNOME desk joins the sandbox's account. It is a second machine with
# buses, keyring, test root (another machine ID), home and daemon of its own, dconf on its
# session bus and tavrin-gsettings-bridge serving GNOME's settings. The sandbox's own machine
# plays the vendor's desktop: a second settings-daemon stand-in serves its appearance from
# $work/vendor/appearance.json. The report lets the desk take the account's appearance,
# changes the GTK theme there with GSettings (gsettings set), and shows the vendor desktop's
# stand-in receive the new theme with its other fields as they were. Runs after the sync
# and store_faults steps, whose store and scripted answers it uses.
ninja -C "$build" tavrin-gsettings-bridge >/dev/null
mkdir -p "$work/vendor"
printf '%s' '{"font_size":10.5,"gtk":"Vendor","icon":"VendorIcons","cursor":"VendorCursor","font_standard":"Vendor Sans","font_monospace":"Vendor Mono","version":"1.0"}' \
  > "$work/vendor/appearance.json"
spawn "$build/sim/sim-settings_daemon" "$work/vendor" appearance > "$work/vendor.out" 2>&1
gnome=$work/gnome
echo "GNOME desk:       a second machine of the account in $gnome (started by the report)"

# The GNOME desk's environment: its buses, home, XDG directories and test root. on_gnome
# runs a command there; spawn "${gnome_env[@]}" starts one there.
gnome_env=()
on_gnome() { "${gnome_env[@]}" "$@"; }
gnome_prop() {
  on_gnome gdbus call --session -d com.tavrin.sync.Daemon -o /com/tavrin/sync/Daemon \
    -m org.freedesktop.DBus.Properties.Get com.tavrin.sync.Daemon "$1" | sed -e 's/^(<\(.*\)>,)$/\1/' -e 's/^int64 //'
}
# Asks for a run on one machine ("" for the sandbox's, on_gnome for the desk) until the sync
# service lets one through (at most one in 30 s), and shows what the run did per module.
run_on() {
  local prefix=$1 out
  for _ in $(seq 40); do
    out=$($prefix "$build/src/ctl/tavrinctl" sync --timeout 60 2>&1) && break
    [[ $out == *"try again"* ]] || break
    sleep 2
  done
  printf '%s\n' "$out" | sed 's/^/     /'
}

gnome_report() {
  echo
  echo "-- a GNOME desk joins the account (tavrin-gsettings-bridge)"
  if ! /usr/bin/python3 "$src/scripts/lib/sandbox_show.py" logged-in; then
    echo "   no account logged in; nothing to synchronise"
    return
  fi
  echo "   the vendor desktop's appearance ($work/vendor/appearance.json):"
  echo "     $(cat "$work/vendor/appearance.json")"
  ctl switch on appearance
  echo "   a run on the vendor desktop (tavrinctl sync), which uploads it:"
  run_on ""

  mkdir -p "$gnome/home" "$gnome/run" "$gnome/tmp"
  chmod 700 "$gnome/run"
  cp -r "$root" "$gnome/root"
  printf 'e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7e7\n' > "$gnome/root/etc/machine-id"
  gnome_session=$(start_bus gnome-session)
  gnome_system=$(start_bus gnome-system)
  gnome_env=(env TAVRIN_SYSROOT="$gnome/root" DBUS_SESSION_BUS_ADDRESS="$gnome_session"
    DBUS_SYSTEM_BUS_ADDRESS="$gnome_system" HOME="$gnome/home" XDG_CONFIG_HOME="$gnome/home/.config"
    XDG_DATA_HOME="$gnome/home/.local/share" XDG_STATE_HOME="$gnome/home/.local/state"
    XDG_CACHE_HOME="$gnome/home/.cache" XDG_RUNTIME_DIR="$gnome/run" TMPDIR="$gnome/tmp"
    GSETTINGS_BACKEND=dconf XDG_CURRENT_DESKTOP=GNOME)
  sed -e "s|^Exec=@CMAKE_INSTALL_FULL_BINDIR@/\(.*\)|Exec=/bin/sh -c 'exec env PATH=$helper_path DBUS_SYSTEM_BUS_ADDRESS=$gnome_system TAVRIN_SYSROOT=$gnome/root $build/\1 >>$gnome/helper.out 2>\&1'|" \
    data/com.tavrin.sync.Helper.service.in > "$work/bus-gnome-system/services/com.tavrin.sync.Helper.service"
  # dconf, started by the desk's bus on the first write, with the desk's directories.
  printf '[D-BUS Service]\nName=ca.desrt.dconf\nExec=/usr/bin/env XDG_CONFIG_HOME=%s XDG_RUNTIME_DIR=%s /usr/libexec/dconf-service\n' \
    "$gnome/home/.config" "$gnome/run" > "$work/bus-gnome-session/services/ca.desrt.dconf.service"
  spawn "${gnome_env[@]}" dbus-daemon --config-file="$work/bus-gnome-session/bus.conf" --nofork 2>>"$work/buses.log"
  spawn "${gnome_env[@]}" dbus-daemon --config-file="$work/bus-gnome-system/bus.conf" --nofork 2>>"$work/buses.log"
  for s in gnome-session gnome-system; do
    for _ in $(seq 100); do [ -S "$work/bus-$s/socket" ] && break; sleep 0.05; done
  done
  setsid "${gnome_env[@]}" gnome-keyring-daemon --foreground --unlock --components=secrets < <(printf pw) >/dev/null 2>&1 & pids+=($!)
  for _ in $(seq 100); do
    on_gnome gdbus call --session -d org.freedesktop.secrets -o /org/freedesktop/secrets \
      -m org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null | grep -q collection && break
    sleep 0.1
  done
  spawn "${gnome_env[@]}" "$build/tavrin-gsettings-bridge" > "$gnome/bridge.out" 2>&1
  spawn "${gnome_env[@]}" "$build/tavrin-tavrinid-daemon" > "$gnome/daemon.out" 2>&1
  for _ in $(seq 100); do grep -q "所有dbus 导出完毕" "$gnome/daemon.out" 2>/dev/null && break; sleep 0.1; done
  spawn "${gnome_env[@]}" "$build/sim/sim-login_client" > "$gnome/login_client.out" 2>&1
  for _ in $(seq 100); do grep -q READY "$gnome/login_client.out" 2>/dev/null && break; sleep 0.1; done
  # A wallpaper of the desk's own (GNOME's default image is not installed here).
  mkdir -p "$gnome/home/Pictures"
  printf 'an image of the GNOME desk' > "$gnome/home/Pictures/desk.png"
  on_gnome gsettings set org.gnome.desktop.background picture-uri "'file://$gnome/home/Pictures/desk.png'"
  echo "   the desk's GTK theme before:  $(on_gnome gsettings get org.gnome.desktop.interface gtk-theme)"
  echo "   logging the desk in (tavrinctl login) and switching on its bridged modules:"
  on_gnome "$build/src/ctl/tavrinctl" login --timeout 60 2>&1 | sed 's/^/     /' || true
  on_gnome "$build/src/ctl/tavrinctl" switch on appearance background peripherals screensaver audio dock enabled 2>&1 |
    sed 's/^/     /' || true
  echo "   the bridge registered: $(grep -o 'registered module [a-z]*' "$gnome/bridge.out" | sed 's/registered module //' | tr '\n' ' ')"
  echo "   a run on the desk (tavrinctl sync):"
  run_on on_gnome
  echo "   after its first run the desk has the account's appearance:"
  echo "     gtk-theme $(on_gnome gsettings get org.gnome.desktop.interface gtk-theme)," \
    "font-name $(on_gnome gsettings get org.gnome.desktop.interface font-name)"

  echo "   gsettings set org.gnome.desktop.interface gtk-theme 'HighContrast' on the desk;"
  echo "   the bridge asks the desk's sync service for a run two seconds later (again while it is held back):"
  on_gnome gsettings set org.gnome.desktop.interface gtk-theme "'HighContrast'"
  local before
  before=$(gnome_prop LastSyncTime)
  for _ in $(seq 60); do [ "$(gnome_prop LastSyncTime)" != "$before" ] && break; sleep 1; done
  grep -E 'changed|run' "$gnome/bridge.out" | tail -n 4 | sed 's/^/     bridge: /'
  echo "   a run on the vendor desktop (tavrinctl sync):"
  run_on ""
  echo "   the vendor desktop's stand-in received:"
  grep '^SET appearance' "$work/vendor.out" | tail -n 1 | sed 's/^/     /'
  echo "   its file now: $(cat "$work/vendor/appearance.json")"
  echo "   (the desk: bridge output $gnome/bridge.out, kept records $gnome/home/.local/state/tavrin-gsettings-bridge/)"
}
