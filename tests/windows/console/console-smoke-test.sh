#!/usr/bin/env bash
# End to end on Windows: Qel_Corvane.exe installed as a service and started
# by wine's service manager, the feed and upstream simulators (Linux) on its
# default ports, and Qel_Command.exe (wine), which must show green lamps and
# the account, and whose "Set Input" of the input server must reach the
# service's settings (its key). In a network namespace with an X server of
# its own (own-display.sh), where the default ports are free.
# Usage: console-smoke-test.sh WINDOWS_BUILD_DIR LINUX_BUILD_DIR
# Screenshots go to WINDOWS_BUILD_DIR/tests/windows/console/screenshots/.
set -euo pipefail

here=$(dirname "$(realpath "$0")")
windows_build=$(realpath "$1")
linux_build=$(realpath "$2")
if [[ -z ${QEL_OWN_DISPLAY_INSIDE:-} ]]; then
  exec "$here/own-display.sh" "$0" "$windows_build" "$linux_build"
fi

key='HKLM\SYSTEM\CurrentControlSet\Services\QelCorvane'
exe='C:\QelCorvane\Qel_Corvane.exe'
work=$(mktemp -d /tmp/qel-console-smoke.XXXXXX)
pids=()
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if ((status != 0)); then
    echo "--- console smoke test failed; what the service wrote:" >&2
    cat "$WINEPREFIX/drive_c/QelCorvane/"*.log >&2 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "console smoke test: $*" >&2; exit 1; }

echo "--- install"
mkdir -p "$WINEPREFIX/drive_c/QelCorvane"
cp "$windows_build/service/Qel_Corvane.exe" "$WINEPREFIX/drive_c/QelCorvane/"
wine "$exe" -INSTALL -SILENT </dev/null
set_value() { wine reg add "$key" /v "$1" /t "$2" /d "$3" /f </dev/null >/dev/null; }
set_value "Input IP Address" REG_SZ 127.0.0.1
set_value "Output IP Address" REG_SZ 127.0.0.1
set_value "AccessCode" REG_SZ smoke@example.com

echo "--- peers on the default ports"
"$linux_build/tools/qel_feed_sim" --bind 127.0.0.1 --port 50000 --rate 20 >"$work/feed.out" 2>&1 &
pids+=($!)
"$linux_build/tools/qel_upstream_sim" --bind 127.0.0.1 --port 51000 >"$work/upstream.out" 2>&1 &
pids+=($!)

echo "--- net start QelCorvane"
wine net start QelCorvane </dev/null
for ((i = 0; i < 100; ++i)); do
  (exec 3<>/dev/tcp/127.0.0.1/45000) 2>/dev/null && break
  sleep 0.2
done

echo "--- the console"
QEL_SMOKE=1 QEL_SCREENSHOTS="$windows_build/tests/windows/console/screenshots" \
  wine "$windows_build/tests/windows/console/console_window_tests.exe" --gtest_filter='ConsoleSmoke.*'
wine reg query "$key" /v "Input Server Port" </dev/null | tr -d '\r' | grep -qE 'Input Server Port +REG_SZ +50002$' ||
  fail "the console's Set did not reach the service's key"

echo "--- net stop QelCorvane"
wine net stop QelCorvane </dev/null
wine "$exe" -UNINSTALL -SILENT </dev/null
echo "--- console smoke test passed"
