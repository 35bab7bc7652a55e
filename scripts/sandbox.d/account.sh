# Sandbox step: the account object (com.tavrin.tavrinid) before and after a login, and one
# developer unlock end to end: the open API's stand-in (sim-web with --devmode-fixtures)
# signs an authorisation for this machine with the test authority, and the real system
# helper verifies it before it switches developer mode on. Runs after the web and helper
# steps, and after the cloud login step where there is one (it then only shows the state).
#
# The cloud service in the daemon reads the system's edition and version at start, and
# ends the daemon without them; an earlier step may have written them already.
if [ ! -f "$root/etc/os-version" ]; then
  mkdir -p "$root/etc"
  printf '[Version]\nEditionName=Professional\nMajorVersion=20\nMinorVersion=9\n' > "$root/etc/os-version"
fi

# The helper's test root trusts the test authority, and has the executable-verification
# device, without which the helper counts the machine as already in developer mode.
mkdir -p "$root/usr/share/ca-certificates/tavrin/certs" "$root/dev"
cp tests/fixtures/devmode/certs/ca.crt "$root/usr/share/ca-certificates/tavrin/certs/ca.crt"
: > "$root/dev/elf_verifier"
echo "devmode authority: the test CA of tests/fixtures/devmode, trusted by the helper's test root"

# The helper asks PolicyKit before it switches developer mode on (a password dialog on a
# desktop). The stand-in authority allows that one action and nothing else.
account_admin_action=com.tavrin.daemon.accounts.user-administration
if ! gdbus call --system -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.NameHasOwner \
  org.freedesktop.PolicyKit1 2>/dev/null | grep -q true; then
  spawn /usr/bin/python3 -m dbusmock --system --template polkitd > "$work/polkit.out" 2>&1
  for _ in $(seq 100); do
    gdbus call --system -d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.NameHasOwner \
      org.freedesktop.PolicyKit1 2>/dev/null | grep -q true && break
    sleep 0.1
  done
fi
if gdbus call --system -d org.freedesktop.PolicyKit1 -o /org/freedesktop/PolicyKit1/Authority \
  -m org.freedesktop.DBus.Mock.SetAllowed "['$account_admin_action']" >/dev/null 2>&1; then
  echo "PolicyKit:        stand-in on the system bus, allows only $account_admin_action"
else
  echo "PolicyKit:        no stand-in answers on the system bus; the unlock will be refused (output: $work/polkit.out)"
fi

account_report() {
  echo
  echo "-- the account object com.tavrin.tavrinid"
  if /usr/bin/python3 "$src/scripts/lib/sandbox_show.py" logged-in; then
    # An earlier step (the cloud login) has logged in already.
    echo "   already logged in by an earlier step; the state before the login is not shown here"
  else
    echo "   before the login (tavrinctl status):"
    ctl status
    echo "   logging in with tavrinctl login (the account object's Login, answered by the login-client stand-in):"
    spawn "$build/sim/sim-login_client" > "$work/login_client.out" 2>&1
    for _ in $(seq 100); do grep -q READY "$work/login_client.out" 2>/dev/null && break; sleep 0.1; done
    ctl login --timeout 60
  fi
  echo "   after the login (tavrinctl status):"
  ctl status
  echo "-- developer unlock (UnlockDevice): open API stand-in, then the helper verifies the authorisation"
  show unlock
  show devmode
}
