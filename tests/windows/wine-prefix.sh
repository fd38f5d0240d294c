# Sourced by the Windows test scripts: new_prefix DIR makes DIR a booted wine
# prefix. ./setup.sh windows boots one template before any test runs and
# names it in QEL_WINE_TEMPLATE; nothing runs in the template, so a copy of it
# is whole and takes about 2 s instead of the 10 s of a cold boot. Without a
# template (a script run on its own) the prefix is booted here.
new_prefix() {
  if [[ -n ${QEL_WINE_TEMPLATE:-} && -f $QEL_WINE_TEMPLATE/system.reg ]]; then
    cp -a "$QEL_WINE_TEMPLATE" "$1"
  else
    WINEPREFIX=$1 wine wineboot --init </dev/null >/dev/null 2>&1
    WINEPREFIX=$1 wineserver -w
  fi
}
