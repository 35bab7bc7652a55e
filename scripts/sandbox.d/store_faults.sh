# Sandbox step: the object store fails on demand. The fault proxy that the sync step put in
# front of s3rver answers the next index write with 503: that run fails (State 1005, the
# index is not written), and the next run, with nothing armed, succeeds. Faults are armed
# by hand the same way:
#   curl -d '{"method":"PUT","key":"*/index.*","kind":"503","nth":1}' $store_proxy_url/_fault/arm
# (kinds 500, 503, cut, stall, expired; GET $store_proxy_url/_fault/fired lists what fired).
store_fault() { curl -sS -o /dev/null -X POST "$store_proxy_url/_fault/$1" "${@:2}"; }
# The newest index object in the store, read behind the proxy's back.
store_index() {
  local key
  key=$(curl -sS "$s3_url/$sync_bucket?list-type=2&prefix=users/1001/index." | grep -o '<Key>[^<]*</Key>' |
    sed -e 's/<[^>]*>//g' | sort | tail -n 1)
  [ -n "$key" ] && echo "$key: $(curl -sS "$s3_url/$sync_bucket/$key")"
}
# Requests a run and waits until the state is no longer "Synchronizing" and either the last
# run time moved on or the state is an error.
store_faults_run() {
  local before=$1 state
  cloud_call SwitcherSet enabled false >/dev/null
  sync_call SwitcherSet enabled true >/dev/null
  for _ in $(seq 150); do
    sleep 0.2
    state=$(sync_prop State)
    [[ $state == *100,* ]] && continue
    [[ $state == *1004,* || $state == *1005,* || "$(sync_prop LastSyncTime)" != "$before" ]] && break
  done
}

store_faults_report() {
  echo
  echo "-- the store fails on demand (fault proxy $store_proxy_url in front of $s3_url)"
  if ! /usr/bin/python3 "$src/scripts/lib/sandbox_show.py" logged-in; then
    echo "   no account logged in; nothing to synchronise"
    return
  fi
  local t
  t=$(sync_prop LastSyncTime)
  printf '%s' '{"version":"1.0","icon_size":48,"position":"right","docked_apps":["files","terminal"]}' > "$work/settings/dock.json"
  store_fault arm -d '{"method":"PUT","key":"*/index.*","kind":"503","nth":1,"times":1}'
  echo "   dock changed (position right); armed: the next index write is answered 503"
  echo "   runs are at most one in 30 s, so waiting..."
  sleep 31
  store_faults_run "$t"
  echo "   run 1: State $(sync_prop State)"
  echo "          faults fired: $(curl -sS "$store_proxy_url/_fault/fired")"
  echo "          newest index: $(store_index)"
  store_faults_run "$t"
  echo "   run 2: State $(sync_prop State); LastSyncTime $(sync_prop LastSyncTime)"
  echo "          newest index: $(store_index)"
  echo "   dock versions in the store:"
  sync_objects | grep '/dock\.'
  store_fault clear
}
