# Sandbox step: settings synchronisation (com.tavrin.sync.Daemon). An S3-compatible store
# (s3rver, reached through the store's fault proxy) keeps the account's settings; the web stand-in hands out its credentials and
# fresh versions (scripted answers); the settings-daemon stand-in owns three modules whose
# settings are the JSON files in $work/settings (edit them and request a run). The report
# enables synchronisation after the login, shows a first run, then changes the dock file,
# requests another run and shows the new version. Runs after the account step, which
# leaves the account logged in.
ninja -C "$build" sim-settings_daemon >/dev/null
sync_bucket=tavrin-sync
mkdir -p "$work/s3" "$work/settings"
spawn node --openssl-legacy-provider "$src/node_modules/s3rver/bin/s3rver.js" -d "$work/s3" -a 127.0.0.1 -p 0 \
  --silent --configure-bucket "$sync_bucket" > "$work/s3rver.out" 2>&1
for _ in $(seq 200); do grep -q '127.0.0.1:[0-9]' "$work/s3rver.out" 2>/dev/null && break; sleep 0.1; done
s3_url=http://$(grep -o '127.0.0.1:[0-9]*' "$work/s3rver.out" | head -n 1)
# The daemon reaches the store through the fault proxy, which passes everything on until a
# fault is armed (the store_faults step arms one).
ninja -C "$build" sim-store_fault_proxy >/dev/null
spawn "$build/sim/sim-store_fault_proxy" --upstream "$s3_url" > "$work/store_proxy.out" 2>&1
for _ in $(seq 100); do grep -q '^PORT=' "$work/store_proxy.out" 2>/dev/null && break; sleep 0.1; done
store_proxy_url=http://127.0.0.1:$(sed -n 's/^PORT=//p' "$work/store_proxy.out")

# Answers PATH with BODY (JSON text), TIMES times (0: always).
sync_script() {  # path body times
  local payload
  payload=$(/usr/bin/python3 -c 'import json,sys; print(json.dumps({"path": sys.argv[1], "times": int(sys.argv[3]), "reply": {"body": sys.argv[2], "content_type": "application/json"}}))' "$1" "$2" "$3")
  curl -sS --cacert "$SSL_CERT_FILE" -o /dev/null -X POST "$web_url/_sim/script" -d "$payload"
}
sync_script /api/v1/backend "{\"service\":\"minio\",\"bucket\":\"$sync_bucket\",\"pathPrefix\":\"users/1001\"}" 0
sync_script /api/v1/minio/auth "{\"access_key_id\":\"S3RVER\",\"secret_access_key\":\"S3RVER\",\"session_token\":\"sandbox\",\"bucket\":\"$sync_bucket\",\"minio_url\":\"$store_proxy_url\",\"region\":\"us-east-1\",\"expiration\":\"2100-01-01T00:00:00Z\"}" 0
# Versions are Unix seconds and a counter; enough for the runs of a sandbox session.
sync_base=$(date +%s)
for i in $(seq 0 199); do sync_script /api/v1/timeVersion "{\"timeVersion\":\"$(printf '%s%04d' "$sync_base" "$i")\"}" 1; done

printf '%s' '{"version":"1.0","icon_size":36,"position":"bottom","docked_apps":["files","terminal"]}' > "$work/settings/dock.json"
printf '%s' '{"version":"1.0","screen_black_lock":true,"sleep_lock":false}' > "$work/settings/power.json"
printf '%s' '{"version":"1.0","connections":[{"type":"wifi","filename":"home","contents":"c3NpZD1ob21l"}]}' > "$work/settings/network.json"
spawn "$build/sim/sim-settings_daemon" "$work/settings" dock power network > "$work/settings.out" 2>&1
echo "object store:     $s3_url (bucket $sync_bucket), reached through the fault proxy $store_proxy_url; settings daemons: dock, power, network ($work/settings/*.json)"

sync_call() { gdbus call --session -d com.tavrin.sync.Daemon -o /com/tavrin/sync/Daemon -m "com.tavrin.sync.Daemon.$1" "${@:2}"; }
sync_prop() {
  gdbus call --session -d com.tavrin.sync.Daemon -o /com/tavrin/sync/Daemon \
    -m org.freedesktop.DBus.Properties.Get com.tavrin.sync.Daemon "$1" | sed -e 's/^(<\(.*\)>,)$/\1/' -e 's/^int64 //'
}
sync_objects() {
  curl -sS "$s3_url/$sync_bucket?list-type=2" | grep -o '<Key>[^<]*</Key>' | sed -e 's/<[^>]*>//g' -e 's/^/     /'
}
cloud_call() { gdbus call --session -d com.tavrin.ovcloud.Daemon -o /com/tavrin/ovcloud/Daemon -m "com.tavrin.ovcloud.Daemon.$1" "${@:2}"; }
# The master switch as each service answers it: one value, shared inside the daemon.
master_switch() {
  echo "sync $(sync_call SwitcherGet enabled | tr -d '(),'), cloud $(cloud_call SwitcherGet enabled | tr -d '(),')"
}
sync_report() {
  echo
  echo "-- settings synchronisation com.tavrin.sync.Daemon"
  echo "   registered:      $(grep '^REGISTERED' "$work/settings.out" | sed 's/^REGISTERED //' | tr '\n' ' ')"
  if ! /usr/bin/python3 "$src/scripts/lib/sandbox_show.py" logged-in; then
    echo "   no account logged in; nothing to synchronise"
    return
  fi
  spawn gdbus monitor --session -d com.tavrin.sync.Daemon -o /com/tavrin/sync/Daemon > "$work/sync_monitor.out" 2>&1
  sleep 0.3
  echo "   State before:    $(sync_prop State)"
  echo "   switching on the modules and synchronisation (tavrinctl switch on dock power network enabled);"
  echo "   the first run follows at once:"
  local before_first
  before_first=$(sync_prop LastSyncTime)
  ctl switch on dock power network enabled
  for _ in $(seq 100); do [ "$(sync_prop LastSyncTime)" != "$before_first" ] && break; sleep 0.2; done
  echo "   State seen:      $(grep -o "'State': <([^>]*)>" "$work/sync_monitor.out" | sed "s/'State': <\(.*\)>/\1/" | tr '\n' ' ')"
  echo "   State now:       $(sync_prop State)"
  local t
  t=$(sync_prop LastSyncTime)
  echo "   LastSyncTime:    $t ($(date -d "@$t" 2>/dev/null || echo '?'))"
  echo "   switches (tavrinctl switches):"
  ctl switches
  cloud_call SwitcherSet enabled false >/dev/null
  echo "   master switch:   off through the cloud service: $(master_switch)"
  sync_call SwitcherSet enabled true >/dev/null
  echo "                    on through the sync service:   $(master_switch)"
  echo "   objects in the store:"
  sync_objects
  echo "   changing the dock file (position left); runs are at most one in 30 s, so waiting..."
  printf '%s' '{"version":"1.0","icon_size":36,"position":"left","docked_apps":["files","terminal"]}' > "$work/settings/dock.json"
  sleep 31
  echo "   a run now, per module (tavrinctl sync):"
  ctl sync --timeout 60
  echo "   tavrinctl status:"
  ctl status
  echo "   dock versions in the store (the newest holds the change):"
  sync_objects | grep '/dock\.'
}
