#!/usr/bin/env bash
# Clients judge a handed-over registry by the process that made the socket listen, not by the
# daemon it was handed to: a socket made by root and served by a daemon of uid 65534 is root's
# choice, and root's clients and that uid's trust it. Needs a second real uid, so it runs as root
# outside a user namespace only.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
need_real_root "the daemon runs as uid 65534"
start_test namespace
need python3 python3
need ip iproute2
need setpriv util-linux

ip link set lo up
copy_for_other_uids "$build/bin/registryd" "$build/bin/vantle"
vantle=$build/bin/vantle
hand_over=$src/tests/install/hand_over.py

timeout -k 5 20 python3 "$hand_over" registry \
  /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups \
  "$shared_bin/registryd" 2>"$scratch/nobody.log" &
nobody_vantle() {
  timeout 10 setpriv --reuid=65534 --regid=65534 --clear-groups "$shared_bin/vantle" "$@"
}
for ((i = 0; i < 50; i++)); do
  nobody_vantle list >/dev/null 2>&1 && break
  sleep 0.1
done
expect_equal "vantle list by the daemon's own uid" "Found 0 services:" "$(nobody_vantle list 2>&1)"
timeout 10 "$build/bin/service-host" --background --exit-on-registry-loss 'root host' \
  2>"$scratch/root-host.log" ||
  fail "root's host refused the root-made socket: $(cat "$scratch/root-host.log")"
expect_equal "vantle check as root, the handed-over socket served by uid 65534" \
  "Service root host: found" "$(timeout 10 "$vantle" check 'root host' 2>&1)"
end_registry nobody_vantle
echo "$test_name: ok"
