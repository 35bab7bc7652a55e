# Sandbox step: the vendor web services' stand-in over TLS with its own test CA. The
# settings and the endpoint variables point every service at it, and the programs
# trust its CA through SSL_CERT_FILE. Script its answers with POST /_sim/script and
# read what it received with GET /_sim/requests (see sim/web/main.cpp).
spawn "$build/sim/sim-web" --tls --devmode-fixtures "$src/tests/fixtures/devmode" > "$work/web.out" 2>&1
for _ in $(seq 100); do grep -q '^CA=' "$work/web.out" 2>/dev/null && break; sleep 0.05; done
web_port=$(sed -n 's/^PORT=//p' "$work/web.out")
web_url=https://127.0.0.1:$web_port
export SSL_CERT_FILE=$(sed -n 's/^CA=//p' "$work/web.out")
sed -i -e "s|^Server.*|Server = $web_url|" "$root/usr/share/tavrin-tavrinid-daemon/settings/settings.ini"
export TAVRINID_OAUTH_URI=$web_url
export TAVRIN_SYNC_SERVER_API=$web_url/api/v1
export OPENAPI_ZEL_API=$web_url
echo "web stand-in:     $web_url (CA $SSL_CERT_FILE)"
