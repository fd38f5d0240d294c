#!/usr/bin/env bash
# Smoke test of Qel_Corvane.exe as a real Windows service under wine:
#   a throwaway WINEPREFIX; -INSTALL -SILENT; its key set to loopback peers;
#   "wine net start QelCorvane"; the feed simulator (Linux) -> the service
#   (wine) -> the upstream simulator and a consumer (Linux); "$STATUS" and
#   "$SETTINGS" on the command port; "wine net stop QelCorvane";
#   -UNINSTALL -SILENT; the key gone.
# Usage: service-smoke-test.sh WINDOWS_BUILD_DIR LINUX_BUILD_DIR
# Everything runs on 127.0.0.1; every wait has a time limit.
set -euo pipefail

windows_build=$(realpath "$1")
linux_build=$(realpath "$2")
work=$(mktemp -d /tmp/qel-wine-smoke.XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
key='HKLM\SYSTEM\CurrentControlSet\Services\QelCorvane'
exe='C:\QelCorvane\Qel_Corvane.exe'
pids=()

cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  if ((status != 0)); then
    echo "--- smoke test failed; what the service wrote:" >&2
    cat "$WINEPREFIX/drive_c/QelCorvane/"*.log >&2 2>/dev/null || true
    cat "$work"/*.out >&2 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "smoke test: $*" >&2; exit 1; }

# Waits up to $2 seconds for file $1 to hold a line matching $3.
wait_for_line() {
  local file=$1 limit=$2 pattern=$3
  for ((i = 0; i < limit * 10; ++i)); do
    grep -qE "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no line matching '$pattern' in $file after $limit s"
}

# Port of a simulator from its "listening on ADDR:PORT" line.
listening_port() { sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$1" | head -n1; }

echo "--- wine prefix"
# shellcheck source=wine-prefix.sh
source "$(dirname "$(realpath "$0")")/wine-prefix.sh"
new_prefix "$WINEPREFIX"
# Keeps the prefix alive between programs: wine would otherwise end the
# service shortly after the last ordinary program exits. Its background
# processes start detached, away from our pipes.
wineserver -p </dev/null >/dev/null 2>&1
wine wineboot </dev/null >/dev/null 2>&1

mkdir -p "$WINEPREFIX/drive_c/QelCorvane"
cp "$windows_build/service/Qel_Corvane.exe" "$WINEPREFIX/drive_c/QelCorvane/"

echo "--- version"
# The version the build compiled into the resource, from its generated script.
version_rc=$windows_build/service/Qel_Corvane_version.rc
version=$(sed -n 's/^ *VALUE "FileVersion", "\([0-9.]*\)"$/\1/p' "$version_rc" 2>/dev/null || true)
[[ -n $version ]] || fail "no FileVersion in $version_rc"
wine "$exe" --version </dev/null | tr -d '\r' |
  grep -qxF "Qel_Corvane $version (Qel Corvane relay service, Corvane)" ||
  fail "--version does not read the VERSIONINFO resource ($version)"

echo "--- install"
wine "$exe" -INSTALL -SILENT </dev/null
wine reg query "$key" /v Description </dev/null | grep -q 'TCP/IP Socket data Corvane service.' ||
  fail "no Description after -INSTALL"

echo "--- peers"
"$linux_build/tools/qel_feed_sim" --bind 127.0.0.1 --port 0 --rate 20 >"$work/feed.out" 2>&1 &
pids+=($!)
"$linux_build/tools/qel_upstream_sim" --bind 127.0.0.1 --port 0 >"$work/upstream.out" 2>&1 &
pids+=($!)
wait_for_line "$work/feed.out" 10 '^listening on'
wait_for_line "$work/upstream.out" 10 '^listening on'
feed_port=$(listening_port "$work/feed.out")
upstream_port=$(listening_port "$work/upstream.out")
command_port=$((20000 + RANDOM % 20000))
output_port=$((command_port + 1))

set_value() { wine reg add "$key" /v "$1" /t "$2" /d "$3" /f </dev/null >/dev/null; }
set_value "Input IP Address" REG_SZ 127.0.0.1
set_value "Input Port" REG_SZ "$feed_port"
set_value "Output IP Address" REG_SZ 127.0.0.1
set_value "Output Port" REG_SZ "$upstream_port"
set_value "Output Server IP" REG_SZ 127.0.0.1
set_value "Output Server Port" REG_SZ "$output_port"
set_value "Command Address" REG_SZ 127.0.0.1
set_value "Command Port" REG_SZ "$command_port"
set_value "AccessCode" REG_SZ smoke@example.com
set_value "Log Activity" REG_DWORD 1

echo "--- net start QelCorvane"
wine net start QelCorvane </dev/null

# The service's listeners come up once it runs.
for ((i = 0; i < 100; ++i)); do
  (exec 3<>"/dev/tcp/127.0.0.1/$command_port") 2>/dev/null && break
  sleep 0.2
done

echo "--- relay: feed -> service -> upstream and consumer"
timeout 20 bash -c "exec 4<>/dev/tcp/127.0.0.1/$output_port; cat <&4" >"$work/consumer.out" 2>/dev/null &
pids+=($!)
wait_for_line "$work/upstream.out" 30 '\$REGISTER smoke@example.com'
wait_for_line "$work/upstream.out" 30 '\] \$[FL],'
wait_for_line "$work/consumer.out" 30 '^\$[FL],'

echo "--- command port"
# Sends one command and keeps what comes back within two seconds.
ask() {
  timeout 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/$command_port; printf '%s\r\n' '$1' >&3; timeout 2 cat <&3" || true
}
ask '$STATUS' | tr -d '\r' >"$work/status.out"
grep -qF "[InputClient Receiving from 127.0.0.1:$feed_port]" "$work/status.out" || fail "unexpected \$STATUS reply"
ask '$SETTINGS' | tr -d '\r' >"$work/settings.out"
grep -qF "[SOURCE:smoke@example.com]" "$work/settings.out" || fail "unexpected \$SETTINGS reply"
cat "$work/status.out" "$work/settings.out"

echo "--- net stop QelCorvane"
wine net stop QelCorvane </dev/null
log="$WINEPREFIX/drive_c/QelCorvane/Qel_Corvane.log"
wait_for_line "$log" 10 'Qel_Corvane shutdown at: '

echo "--- uninstall"
wine "$exe" -UNINSTALL -SILENT </dev/null
for ((i = 0; i < 50; ++i)); do
  wine reg query "$key" </dev/null >/dev/null 2>&1 || break
  sleep 0.2
done
! wine reg query "$key" </dev/null >/dev/null 2>&1 || fail "the service's key is still there after -UNINSTALL"
echo "--- smoke test passed"
