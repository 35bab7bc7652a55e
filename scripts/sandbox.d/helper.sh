# Sandbox step: the system helper, started by the private system bus on the first call to
# its name (as the installed activation file does on a real system). The test root gets a
# fixture machine (firmware, disks, network cards, processor, memory, battery) and the
# helper finds the stand-in lsblk, lspci and lsusb first on its PATH. The bus was started
# before its own address was exported, so the activation line names it.
cp -r tests/fixtures/hardware/roots/dmi/. "$root/"
# Files under the test root cannot take the immutable attribute; the helper's calls of
# chattr only need to succeed.
mkdir -p "$root/usr/bin" && printf '#!/bin/sh\nexit 0\n' > "$root/usr/bin/chattr" && chmod 755 "$root/usr/bin/chattr"
helper_path=$src/tests/fixtures/hardware/bin:/usr/sbin:/usr/bin:/sbin:/bin
sed -e "s|^Exec=@CMAKE_INSTALL_FULL_BINDIR@/\(.*\)|Exec=/bin/sh -c 'exec env PATH=$helper_path DBUS_SYSTEM_BUS_ADDRESS=$system_addr $build/\1 >>$work/helper.out 2>\&1'|" \
  data/com.tavrin.sync.Helper.service.in > "$work/bus-system/services/com.tavrin.sync.Helper.service"
echo "system helper:    com.tavrin.sync.Helper, started on demand on the system bus (output: $work/helper.out)"

helper_report() {
  echo "-- the hardware record the system helper reports (tavrinctl hardware):"
  ctl hardware
  ctl devmode
}
