# Sandbox step: the app cloud service (com.tavrin.ovcloud.Daemon). A login through the
# login-client stand-in, the state it leaves (UserData, switches), one server message
# handed to the app stand-in, and a password change announced by the notification
# stand-in, which also ends the login. Runs after the web step; the account step after it
# finds the login gone and logs in again itself.
if [ ! -f "$root/etc/os-version" ]; then
  mkdir -p "$root/etc"
  printf '[Version]\nEditionName=Professional\nMajorVersion=20\nMinorVersion=9\n' > "$root/etc/os-version"
fi

spawn "$build/sim/sim-notify" > "$work/notify.out" 2>&1
spawn "$build/sim/sim-app_callback" com.example.Notes /com/example/Notes com.example.Notes.OnMessage > "$work/app.out" 2>&1
for f in notify app; do
  for _ in $(seq 100); do grep -q READY "$work/$f.out" 2>/dev/null && break; sleep 0.1; done
done

# Asks the web stand-in to answer PATH with the cloud envelope around DATA, TIMES times
# (0: always).
ovcloud_script() {  # path data times
  curl -sS --cacert "$SSL_CERT_FILE" -o /dev/null -X POST "$web_url/_sim/script" \
    -d "{\"path\":\"$1\",\"times\":$3,\"reply\":{\"envelope\":{\"result\":true,\"code\":0,\"msg\":\"ok\",\"data\":$2}}}"
}
# The whitelist the web stand-in answers, one JSON object per application. Later steps add
# theirs; it is handed to the stand-in when the login starts, after every step was read.
ovcloud_apps=('{"name":"notes","appid":"app-notes","path":"/usr/bin/notes","lang_path":"","msg_callback":"{\"dbus_name\":\"com.example.Notes\",\"dbus_path\":\"/com/example/Notes\",\"dbus_method\":\"com.example.Notes.OnMessage\"}","show_switcher":true}')
echo "app stand-in:     com.example.Notes (whitelisted as app-notes, /usr/bin/notes); notification stand-in: com.tavrin.wnx.osd"

ovcloud_show() { /usr/bin/python3 "$src/scripts/sandbox.d/ovcloud_show.py" "$@" || true; }

ovcloud_report() {
  echo
  echo "-- the app cloud service com.tavrin.ovcloud.Daemon"
  ovcloud_script /api/v0/access/list "[$(IFS=,; echo "${ovcloud_apps[*]}")]" 0
  echo "   logging in through the login-client stand-in (Login, then its OnAuthorized call back):"
  spawn "$build/sim/sim-login_client" > "$work/ovcloud_login_client.out" 2>&1
  local client_pid=${pids[-1]}
  for _ in $(seq 100); do grep -q READY "$work/ovcloud_login_client.out" 2>/dev/null && break; sleep 0.1; done
  ovcloud_show login
  # The account step runs its own login client later.
  kill -- "-$client_pid" 2>/dev/null || true
  ovcloud_show state
  local cache_dir="${XDG_CACHE_HOME:-$HOME/.cache}/tavrin/ovcloud"
  echo "   download cache (private to the user): $cache_dir $(stat -c '(%A, owner %U)' "$cache_dir" 2>/dev/null || echo '(not made yet)')"

  echo "   a server message for app-notes, fetched with PullMessage:"
  ovcloud_script /api/v0/msg/client '[{"msgid":"1","to_uid":"open-1","content_type":2,"content":{"appid":"app-notes","optType":1,"fileName":"notes.db","deviceid":"another-machine"}}]' 1
  ovcloud_show pull
  for _ in $(seq 50); do grep -q '^MSG' "$work/app.out" && break; sleep 0.1; done
  echo "   the app received:  $(grep '^MSG' "$work/app.out" | tail -n 1 | sed 's/^MSG //')"

  echo "   a password change on the server, fetched with PullMessage:"
  ovcloud_script /api/v0/msg/client '[{"msgid":"2","to_uid":"open-1","content_type":1,"content":{"unionid":"union-1","optType":1}}]' 1
  ovcloud_show pull
  for _ in $(seq 50); do grep -q '^NOTIFY' "$work/notify.out" && break; sleep 0.1; done
  local note
  note=$(grep '^NOTIFY' "$work/notify.out" | tail -n 1 | sed 's/^NOTIFY //')
  echo "   the notification:  $(/usr/bin/python3 -c 'import json,sys; a=json.loads(sys.argv[1]); print(f"{a[0]}: {a[4]}")' "$note" 2>/dev/null || echo "${note:-none shown}")"
}
