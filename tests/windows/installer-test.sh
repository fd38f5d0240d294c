#!/usr/bin/env bash
# The Windows installer under wine, as an administrator uses it:
#   install silently -> the service runs (its command port answers), its
#   configuration, the files, the Start-menu shortcut and the Add/Remove
#   entry; "$SET CODE" and "$SET OUTPUT" through the command port; upgrade to
#   the next version built from the same tree -> every value of the service's
#   key kept, the service runs the new file; a downgrade refused; uninstall ->
#   no service, no key, no programs, no shortcut, no entry, the logs and the
#   INI file kept. Then a custom folder (INSTALLDIR) that upgrade and removal
#   find again, and from which the service refuses to start while every user
#   may write it. The installed service's path is quoted.
# Each run copies one booted template prefix. The service's key is filled
# before the install with loopback addresses and free ports (as an
# administrator's policy would), so that it talks to nothing else.
# Usage: installer-test.sh WINDOWS_BUILD_DIR LINUX_BUILD_DIR
# QEL_KEEP_WORK=1 keeps the prefixes and msiexec's logs in /tmp/qel-wine-msi.*.
set -euo pipefail

windows_build=$(realpath "$1")
cmd=$(realpath "$2")/tools/qel-corvane-cmd
# shellcheck source=/dev/null
source "$windows_build/tests/windows/installer-test.env"  # version, next_version, msi, next_msi, probe, console
work=$(mktemp -d /tmp/qel-wine-msi.XXXXXX)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
key='HKLM\SYSTEM\CurrentControlSet\Services\QelCorvane'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
prefixes=()

cleanup() {
  local status=$? prefix
  if ((status != 0)); then
    echo "--- installer test failed; the ends of msiexec's and the service's logs:" >&2
    local log
    for log in "$work"/*.log; do
      { echo "==> $log"; grep -av '^Property' "$log" | tail -n 25 || true; } >&2
    done
    for prefix in "${prefixes[@]}"; do
      find "$prefix/drive_c" -name 'Qel_Corvane*.log' -exec tail -n 20 {} + >&2 2>/dev/null || true
    done
  fi
  for prefix in "${prefixes[@]}"; do WINEPREFIX=$prefix wineserver -k 2>/dev/null || true; done
  [[ -n ${QEL_KEEP_WORK:-} ]] || rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "installer test: $*" >&2; exit 1; }

started=$(date +%s%N)
step() { echo "--- [$(( ($(date +%s%N) - started) / 1000000 )) ms] $*"; }

# The product version of a version record a.b.c.d: a.b.(c * 1000 + d).
product_version() { local IFS=.; set -- $1; echo "$1.$2.$(($3 * 1000 + $4))"; }

step "template prefix"
# shellcheck source=wine-prefix.sh
source "$(dirname "$(realpath "$0")")/wine-prefix.sh"
new_prefix "$work/template"
cp "$msi" "$work/current.msi"
cp "$next_msi" "$work/next.msi"
cp "$probe" "$work/probe.exe"

# Makes prefix $1 from the template and keeps it alive: without wineserver -p
# wine ends the service soon after the last ordinary program.
use_prefix() {
  export WINEPREFIX=$work/$1
  cp -a "$work/template" "$WINEPREFIX"
  prefixes+=("$WINEPREFIX")
  wineserver -p </dev/null >/dev/null 2>&1
  wine wineboot </dev/null >/dev/null 2>&1
  drive=$WINEPREFIX/drive_c
}

# msiexec with a verbose log in $work/$1.log; its exit status (wine passes on
# the low 8 bits: 1603 arrives as 67).
msiexec_status() {
  local log=$1
  shift
  (cd "$work" && wine msiexec "$@" /qn /l*v "$log.log" </dev/null >/dev/null 2>&1)
}

probe() { (cd "$work" && wine probe.exe "$@" </dev/null | tr -d '\r'); }
# The service's configuration and state, "name=value" lines, into
# $work/service.out; service_value reads one of them.
probe_service() { probe service QelCorvane >"$work/service.out"; }
service_value() { sed -n "s/^$1=//p" "$work/service.out"; }
reg_query() { wine reg query "$@" </dev/null 2>/dev/null | tr -d '\r'; }
key_exists() { wine reg query "$1" </dev/null >/dev/null 2>&1; }
key_dump() { reg_query "$key" | grep '^    ' | sort; }
ask() { "$cmd" --host 127.0.0.1 --port "$command_port" "$@"; }
# The Linux path of a path on drive C:.
unix_path() { local path=${1#C:\\}; echo "$drive/${path//\\//}"; }
shortcuts() { find "$drive" -name 'Qel Corvane Console.lnk'; }

# The key as an administrator's policy fills it before the install.
preseed_key() {
  command_port=$(probe port)
  local closed_port
  closed_port=$(probe port)
  local name type value
  while read -r name type value; do
    wine reg add "$key" /v "${name//_/ }" /t "$type" /d "$value" /f </dev/null >/dev/null
  done <<EOF
Command_Address REG_SZ 127.0.0.1
Command_Port REG_SZ $command_port
Input_IP_Address REG_SZ 127.0.0.1
Input_Port REG_SZ $closed_port
Output_IP_Address REG_SZ 127.0.0.1
Output_Port REG_SZ $closed_port
Log_Activity REG_DWORD 1
EOF
}

# Waits up to 20 s for the command port to answer $STATUS.
wait_for_command_port() {
  for ((i = 0; i < 100; ++i)); do
    ask '$STATUS' >"$work/status.out" 2>/dev/null && grep -q '^\[CommandSocket Listening - ' "$work/status.out" && return 0
    sleep 0.2
  done
  fail "the command port $command_port does not answer \$STATUS"
}

check_installed() {
  local folder=$1 expected_version=$2 unix_folder
  unix_folder=$(unix_path "$folder")
  probe_service
  [[ $(service_value state) == 4 ]] || fail "the service does not run"
  [[ $(service_value type) == 272 ]] || fail "not an interactive own-process service: type $(service_value type)"
  [[ $(service_value start) == 2 ]] || fail "not started automatically"
  [[ $(service_value display-name) == "Qel Corvane" ]] || fail "display name $(service_value display-name)"
  [[ $(service_value description) == "TCP/IP Socket data Corvane service." ]] || fail "no description"
  # Quoted: with blanks in an unquoted path Windows would try C:\Program.exe first.
  [[ $(service_value path) == "\"${folder}Qel_Corvane.exe\"" ]] || fail "the service runs $(service_value path), not the quoted path"
  [[ $(service_value process-image-version) == "$expected_version" ]] ||
    fail "the service's process runs version $(service_value process-image-version), not $expected_version"
  [[ -f $unix_folder/Qel_Corvane.exe ]] || fail "no Qel_Corvane.exe in $unix_folder"
  [[ $(wine "${folder}Qel_Corvane.exe" --version </dev/null | tr -d '\r') == \
     "Qel_Corvane $expected_version (Qel Corvane relay service, Corvane)" ]] || fail "installed Qel_Corvane.exe is not $expected_version"
  [[ $(reg_query 'HKLM\Software\Qel Corvane' /v InstallDir) == *"REG_SZ    $folder"* ]] || fail "the folder is not remembered"
  reg_query "$uninstall_key" /s >"$work/arp.out"
  grep -qE '^ +DisplayName +REG_SZ +Qel Corvane$' "$work/arp.out" || fail "no Add/Remove entry"
  grep -qE "^ +DisplayVersion +REG_SZ +$(product_version "$expected_version")$" "$work/arp.out" || fail "the Add/Remove entry has another version"
  grep -qE '^ +Publisher +REG_SZ +Qel Corvane developers$' "$work/arp.out" || fail "no publisher"
  (($(grep -c 'DisplayName.*Qel Corvane$' "$work/arp.out") == 1)) || fail "more than one Qel Corvane in Add/Remove"
  if [[ $console == yes ]]; then
    [[ -f $unix_folder/Qel_Command.exe ]] || fail "no Qel_Command.exe in $unix_folder"
    # wine puts the shortcut into the user's Start menu even for a machine install.
    local shortcut
    shortcut=$(shortcuts)
    [[ -n $shortcut ]] || fail "no Start-menu shortcut"
    grep -aqF "${folder}Qel_Command.exe" "$shortcut" || fail "the shortcut does not start ${folder}Qel_Command.exe"
    local icon
    icon=$(reg_query 'HKLM\Software\Classes\Installer\Products' /s | sed -n 's/^ *ProductIcon *REG_SZ *//p')
    [[ -n $icon && -f $(unix_path "$icon") ]] || fail "no Add/Remove icon ($icon)"
  fi
}

check_removed() {
  local folder=$1 unix_folder
  unix_folder=$(unix_path "$folder")
  ! probe_service || fail "the service is still there"
  ! key_exists "$key" || fail "the service's key is still there"
  [[ ! -e $unix_folder/Qel_Corvane.exe && ! -e $unix_folder/Qel_Command.exe ]] || fail "programs left in $unix_folder"
  [[ -z $(shortcuts) ]] || fail "the shortcut is still there"
  [[ $(reg_query "$uninstall_key" /s) != *'Qel Corvane'* ]] || fail "the Add/Remove entry is still there"
  ! key_exists 'HKLM\Software\Qel Corvane' || fail "the remembered folder is still there"
  [[ -f $unix_folder/Qel_Corvane.log && -f $unix_folder/Qel_Corvane.ini ]] || fail "the logs or the INI file went"
}

step "install silently"
use_prefix standard
preseed_key
msiexec_status install /i current.msi || fail "install failed: status $?"
wait_for_command_port
check_installed 'C:\Program Files\Qel Corvane\' "$version"
cat "$work/status.out"

step "\$SET CODE and \$SET OUTPUT"
upstream_port=$(probe port)
ask '$SET CODE installer@example.com' "\$SET OUTPUT 127.0.0.1 $upstream_port" | tr -d '\r' >"$work/set.out"
grep -qxF '[SOURCE:installer@example.com]' "$work/set.out" || fail "unexpected \$SET CODE reply"
grep -qxF "[OutputClient Set to:127.0.0.1:$upstream_port]" "$work/set.out" || fail "unexpected \$SET OUTPUT reply"
# A value written by hand, as an administrator may.
wine reg add "$key" /v "Refresh Interval" /t REG_DWORD /d 30 /f </dev/null >/dev/null
key_dump >"$work/key-before.txt"
folder=$drive/Program\ Files/Qel\ Corvane
cp "$folder/Qel_Corvane.log" "$work/activity-before.txt"
tr -d '\r' <"$folder/Qel_Corvane.ini" | sort >"$work/ini-before.txt"
probe_service
pid_before=$(service_value pid)

step "upgrade to $next_version"
msiexec_status upgrade /i next.msi || fail "upgrade failed: status $?"
wait_for_command_port
check_installed 'C:\Program Files\Qel Corvane\' "$next_version"
[[ $(service_value pid) != "$pid_before" ]] || fail "the service was not restarted"
key_dump >"$work/key-after.txt"
missing=$(comm -23 "$work/key-before.txt" "$work/key-after.txt")
[[ -z $missing ]] || fail "the upgrade lost values of the service's key: $missing"
ask '$SETTINGS' | tr -d '\r' >"$work/settings.out"
grep -qxF '[SOURCE:installer@example.com]' "$work/settings.out" || fail "the access code did not survive"
grep -qxF "[OutputClient Set to:127.0.0.1:$upstream_port]" "$work/settings.out" || fail "the upstream address did not survive"
# The logs and the INI file are the old ones, carried on.
cmp -s -n "$(stat -c %s "$work/activity-before.txt")" "$work/activity-before.txt" "$folder/Qel_Corvane.log" ||
  fail "the activity log was not kept"
grep -q 'Qel_Corvane shutdown at: ' "$folder/Qel_Corvane.log" || fail "the old service did not stop"
missing=$(comm -23 "$work/ini-before.txt" <(tr -d '\r' <"$folder/Qel_Corvane.ini" | sort))
[[ -z $missing ]] || fail "the upgrade lost lines of the INI file: $missing"

step "downgrade to $version"
pid_before=$(service_value pid)
if msiexec_status downgrade /i current.msi; then fail "the downgrade was not refused"; fi
grep -aqE '^Property\(S\): NEWERVERSIONFOUND = \{' "$work/downgrade.log" || fail "refused, but not as a downgrade"
[[ $(probe refusals current.msi) == 'A newer version of Qel Corvane is already installed. '* ]] || fail "no downgrade message"
check_installed 'C:\Program Files\Qel Corvane\' "$next_version"
[[ $(service_value pid) == "$pid_before" ]] || fail "the refused downgrade touched the service"

step "uninstall"
msiexec_status uninstall /x next.msi || fail "uninstall failed: status $?"
check_removed 'C:\Program Files\Qel Corvane\'

step "custom folder: install, upgrade, uninstall"
use_prefix custom
preseed_key
msiexec_status custom-install /i current.msi 'INSTALLDIR=C:\Relay\' || fail "install into C:\\Relay failed: status $?"
wait_for_command_port
check_installed 'C:\Relay\' "$version"

step "custom folder that every user may write: the service refuses to start"
# wine gives a folder of Unix mode o+w the permissions "Everyone: Modify".
wine net stop QelCorvane </dev/null >/dev/null 2>&1 || fail "net stop failed"
chmod o+w "$drive/Relay"
# wine's "net start" reports success once the process runs: the state tells.
wine net start QelCorvane </dev/null >/dev/null 2>&1 || true
for ((i = 0; i < 50; ++i)); do
  probe_service
  [[ $(service_value state) == 1 ]] && break
  sleep 0.2
done
[[ $(service_value state) == 1 ]] || fail "the service runs from a folder every user may write (state $(service_value state))"
grep -aF 'Service QelCorvane refused to start: C:\Relay lets Everyone' "$drive/Relay/Qel_Corvane.log" |
  grep -qF 'could replace the program it runs' || fail "no refusal in the activity log"
chmod o-w "$drive/Relay"
wine net start QelCorvane </dev/null >/dev/null 2>&1 || fail "the service does not start again once the folder is safe"
wait_for_command_port

msiexec_status custom-upgrade /i next.msi || fail "upgrade in C:\\Relay failed: status $?"
wait_for_command_port
check_installed 'C:\Relay\' "$next_version"
[[ ! -e "$drive/Program Files/Qel Corvane" ]] || fail "the upgrade did not find C:\\Relay"
msiexec_status custom-uninstall /x next.msi || fail "uninstall from C:\\Relay failed: status $?"
check_removed 'C:\Relay\'
step "installer test passed"
