#!/usr/bin/env bash
# Runs a command (a wine program: "wine PROGRAM ...", or a script that starts
# them) with an X server and a network namespace of its own:
#   a fresh network namespace with loopback only (the console's fixed ports
#   45000, 50003 and 50000 are free there, and nothing leaves the machine);
#   Xvfb on a free display; a booted wine prefix (a copy of the template in
#   QEL_WINE_TEMPLATE, else a new one) with wine's own fonts and without the window
#   manager's part (Managed=N: wine draws the frames itself), and its own
#   wineserver, which makes the sockets in this namespace.
# Usage: own-display.sh COMMAND [ARGUMENTS...]
# Every wait has a time limit; everything started here is ended here.
set -euo pipefail

if [[ ${QEL_OWN_DISPLAY_INSIDE:-} != 1 ]]; then
  exec env QEL_OWN_DISPLAY_INSIDE=1 unshare --net -- "$0" "$@"
fi
ip link set lo up

work=$(mktemp -d /tmp/qel-wine-display.XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
xvfb=
cleanup() {
  wineserver -k 2>/dev/null || true
  [[ -n $xvfb ]] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=../wine-prefix.sh
source "$(dirname "$(realpath "$0")")/../wine-prefix.sh"
new_prefix "$WINEPREFIX"
cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f </dev/null >/dev/null 2>&1
# QEL_DPI: the screen's dots per inch (96 when unset).
if [[ -n ${QEL_DPI:-} ]]; then
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$QEL_DPI" /f </dev/null >/dev/null 2>&1
fi
wineserver -k
wineserver -w

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" </dev/null >/dev/null 2>&1 &
xvfb=$!
for ((i = 0; i < 100; ++i)); do
  [[ -s $work/display ]] && break
  sleep 0.05
done
[[ -s $work/display ]] || { echo "own-display.sh: Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(cat "$work/display")

# Kept alive for the run: wine's background processes start detached, away
# from the test's pipes.
wineserver -p </dev/null >/dev/null 2>&1
"$@"
