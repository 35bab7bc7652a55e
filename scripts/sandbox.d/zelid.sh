# Sandbox step: the helper's account-service requests go to the web stand-in (which
# serves the local-binding routes and issues installation identities), trusting its CA;
# the activation code comes from the activation-information stand-in. Runs after the web
# and helper steps, whose settings it extends.
sed -i "s|exec env PATH=|exec env TAVRINID_OAUTH_URI=$TAVRINID_OAUTH_URI SSL_CERT_FILE=$SSL_CERT_FILE PATH=|" \
  "$work/bus-system/services/com.tavrin.sync.Helper.service"

zelid_report() {
  echo "-- the installation identity (ZELID), issued by the web stand-in on first use:"
  show zelid
  echo "   stored in $root/etc/tavrin-tavrinid-daemon/zelid"
  echo "-- privacy consent (ConfirmPrivacy, then HasConfirmPrivacy):"
  show privacy sandbox-user
}
