#!/bin/bash
# The packaged log rules with the real service, in a temporary directory
# instead of /var/log/qel-corvane: the logrotate rule passes logrotate's own
# check, and after a rotation the service writes to the new activity log (the
# rule's "systemctl kill --signal=HUP" reaches the service through a stand-in
# for systemctl); the tmpfiles rule removes input logs not written for 30 days
# and keeps today's, the activity log and its rotations. Skips (77) when not
# root or when logrotate or systemd-tmpfiles is missing.
#   log_rules_test.sh QEL_CORVANE LOGROTATE_RULE TMPFILES_RULE
set -euo pipefail

corvane=$(readlink -f "$1")
logrotate_rule=$(readlink -f "$2")
tmpfiles_rule=$(readlink -f "$3")

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }
[[ $(id -u) == 0 ]] || skip "needs root (logrotate's su and create)"
for program in logrotate systemd-tmpfiles; do
  command -v "$program" >/dev/null || skip "$program is not installed"
done

work=$(mktemp -d)
relay=
cleanup() {
  [[ -z $relay ]] || kill -KILL "$relay" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
logs=$work/logs
mkdir -m 0750 "$logs" "$work/bin"
# The rules as packaged, with the temporary directory and root for the service's user.
sed -e "s#/var/log/qel-corvane#$logs#g" -e 's/qelcorvane qelcorvane/root root/g' "$logrotate_rule" >"$work/logrotate.conf"
sed -e "s#/var/log/qel-corvane#$logs#g" -e 's/qelcorvane qelcorvane/root root/g' "$tmpfiles_rule" >"$work/tmpfiles.conf"

echo "--- logrotate -d accepts the rule"
check=$(logrotate -d -s "$work/state" "$work/logrotate.conf" 2>&1) || { echo "$check"; fail "logrotate -d failed"; }
! grep -qi "error" <<<"$check" || { echo "$check"; fail "logrotate -d reports an error"; }

echo "--- after a rotation the service writes to the new activity log"
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\QelCorvane]\r\n"Command Address"="127.0.0.1"\r\n"Command Port"="0"\r\n"Input IP Address"="127.0.0.1"\r\n"Input Port"="1"\r\n"Log Activity"=dword:00000001\r\n' >"$work/HKLM.reg"
QEL_CORVANE_HOME=$work QEL_CORVANE_LOGS=$logs QEL_REGISTRY=$work/HKLM.reg "$corvane" 2>"$work/relay.err" &
relay=$!
for _ in $(seq 50); do grep -qF "Qel Corvane started" "$work/relay.err" && break; sleep 0.1; done
grep -qF "Qel Corvane started" "$work/relay.err" || { cat "$work/relay.err"; fail "the service did not start"; }
cat >"$work/bin/systemctl" <<SHIM
#!/bin/sh
[ "\$*" = "kill --signal=HUP QelCorvane.service" ] && kill -HUP $relay
SHIM
chmod +x "$work/bin/systemctl"
PATH=$work/bin:$PATH logrotate -f -s "$work/state" "$work/logrotate.conf"
[[ -f $logs/Qel_Corvane.log.1 ]] || fail "no rotated log: $(ls "$logs")"
grep -qF -- "---- [] ---- Qel_Corvane started at: " "$logs/Qel_Corvane.log.1" || fail "the rotated log lacks the start line"
[[ $(stat -c '%a %U' "$logs/Qel_Corvane.log") == "640 root" ]] || fail "the new log is $(stat -c '%a %U' "$logs/Qel_Corvane.log")"
kill -TERM "$relay"
wait "$relay" || fail "the service did not stop cleanly"
relay=
grep -qF -- "---- [] ---- Qel_Corvane shutdown at: " "$logs/Qel_Corvane.log" ||
  fail "the shutdown line is not in the new log (rotated: $(tail -1 "$logs/Qel_Corvane.log.1"))"
! grep -qF "shutdown at" "$logs/Qel_Corvane.log.1" || fail "the service kept writing to the rotated log"

echo "--- input logs not written for 30 days go, the rest stays"
day() { date -d "$1 days ago" +%F; }
for file in "Qel_Corvane_$(day 40).log" "Qel_Corvane_$(day 31).log" "Qel_Corvane_$(day 29).log" Qel_Corvane.log.2.gz; do
  echo old >"$logs/$file"
done
touch -m -d "40 days ago" "$logs/Qel_Corvane_$(day 40).log" "$logs/Qel_Corvane.log" "$logs/Qel_Corvane.log.1" "$logs/Qel_Corvane.log.2.gz"
touch -m -d "31 days ago" "$logs/Qel_Corvane_$(day 31).log"
touch -m -d "29 days ago" "$logs/Qel_Corvane_$(day 29).log"
echo today >"$logs/Qel_Corvane_$(day 0).log"
systemd-tmpfiles --clean "$work/tmpfiles.conf"
for gone in "Qel_Corvane_$(day 40).log" "Qel_Corvane_$(day 31).log"; do
  [[ ! -e $logs/$gone ]] || fail "$gone was kept"
done
for kept in "Qel_Corvane_$(day 29).log" "Qel_Corvane_$(day 0).log" Qel_Corvane.log Qel_Corvane.log.1 Qel_Corvane.log.2.gz; do
  [[ -e $logs/$kept ]] || fail "$kept was removed"
done
echo "log rules passed"
