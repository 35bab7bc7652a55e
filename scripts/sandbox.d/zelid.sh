# Sandbox step: the helper's account-service requests go to the web stand-in (which
# serves the local-binding routes and issues installation identities), trusting its CA;
# the activation code comes from the activation-information stand-in.
sed -i "s|exec env PATH=|exec env TAVRINID_OAUTH_URI=$TAVRINID_OAUTH_URI SSL_CERT_FILE=$SSL_CERT_FILE PATH=|" \
  "$work/bus-system/services/com.tavrin.sync.Helper.service"

zelid_report() {
  echo "-- the installation identity (ZELID), issued by the web stand-in on first use:"
  gdbus call --system -d com.tavrin.sync.Helper -o /com/tavrin/sync/Helper \
    -m com.tavrin.sync.Helper.ZELID || true
  echo "   stored in $root/etc/tavrin-tavrinid-daemon/zelid"
  echo "-- privacy consent (ConfirmPrivacy, then HasConfirmPrivacy):"
  gdbus call --system -d com.tavrin.sync.Helper -o /com/tavrin/sync/Helper \
    -m com.tavrin.sync.Helper.ConfirmPrivacy sandbox-user >/dev/null || true
  gdbus call --system -d com.tavrin.sync.Helper -o /com/tavrin/sync/Helper \
    -m com.tavrin.sync.Helper.HasConfirmPrivacy sandbox-user || true
}
if declare -F sandbox_report >/dev/null; then
  eval "_zelid_previous_report() $(declare -f sandbox_report | tail -n +2)"
else
  _zelid_previous_report() { :; }
fi
sandbox_report() { _zelid_previous_report; zelid_report; }
