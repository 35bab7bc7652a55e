# Sandbox step: the app file store of com.tavrin.ovcloud.Daemon. The stand-in application
# sim-files_app, whitelisted under its own executable, uploads a file, reads its metadata,
# downloads it to a target in a directory that does not exist yet, and deletes it. The
# bytes go to the object-store stand-in inside sim-web through one-time signed addresses.
# Runs after the cloud login step, which hands the whitelist to the web stand-in, and
# after the account step, which leaves the account logged in.
files_app=$(readlink -f "$build/sim/sim-files_app")
ovcloud_apps+=("{\"name\":\"files\",\"appid\":\"app-files\",\"path\":\"$files_app\",\"lang_path\":\"\",\"msg_callback\":\"\",\"show_switcher\":true}")

files_report() {
  echo
  echo "-- the app file store (Upload, Metadata, Download, Delete)"
  if ! /usr/bin/python3 "$src/scripts/lib/sandbox_show.py" logged-in; then
    echo "   not logged in: the file store needs the cloud account (see the account step above)"
    return
  fi
  local call=(gdbus call --session -d com.tavrin.ovcloud.Daemon -o /com/tavrin/ovcloud/Daemon)
  # Both switches on: the service's own and the app's, which exists once the whitelist
  # fetched at the login was taken over.
  "${call[@]}" -m com.tavrin.ovcloud.Daemon.SwitcherSet enabled true >/dev/null 2>&1 || true
  local on=no
  for _ in $(seq 50); do
    if "${call[@]}" -m com.tavrin.ovcloud.Daemon.SwitcherSet "$files_app" true >/dev/null 2>&1 &&
      "${call[@]}" -m com.tavrin.ovcloud.Daemon.SwitcherGet "$files_app" 2>/dev/null | grep -q true; then
      on=yes
      break
    fi
    sleep 0.1
  done
  echo "   app stand-in:   $files_app (app-files), switch $( [ $on = yes ] && echo on || echo "not found in the switches")"

  local dir=$work/home/Documents
  local key="$dir/shopping list.txt" target="$work/home/Restored/shopping list.txt"
  mkdir -p "$dir"
  printf 'bread\nmilk\ncoffee\n' > "$key"
  echo "   the file:       $key ($(stat -c %s "$key") bytes, md5 $(md5sum < "$key" | cut -d' ' -f1))"
  files_step() {  # label, arguments of sim-files_app
    local label=$1 out
    shift
    out=$("$build/sim/sim-files_app" "$@" 2>&1) || true
    printf '   %-15s %s\n' "$label:" "$out"
  }
  files_step Upload upload "$key"
  files_step Metadata metadata "$key"
  files_step Download download "$key" "$target"
  if [ -f "$target" ]; then
    echo "   downloaded:     $target ($(stat -c %s "$target") bytes, $(cmp -s "$key" "$target" && echo "same bytes as the upload" || echo "DIFFERENT bytes"))"
  fi
  files_step Delete delete "$key"
  files_step "Metadata again" metadata "$key"
  # The same upload from a program outside the whitelist.
  local refused
  refused=$("${call[@]}" -m com.tavrin.ovcloud.Daemon.Upload "$key" 2>&1 | sed -n 's/.*GDBus.Error:\(.*\)/\1/p' | head -n 1 || true)
  echo "   from gdbus:     ${refused:-accepted (it should not be)}"
}
