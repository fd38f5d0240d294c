#!/usr/bin/env bash
# Set-up for a fresh Debian 12 machine (run as root): installs what is missing,
# builds everything and then either runs the service or runs every test.
#   ./setup.sh run    build Qel_Corvane only, then run it in the foreground with its built-in defaults
#   ./setup.sh test   build, then run every test through ctest
#   ./setup.sh fuzz   build the libFuzzer targets with clang into build-fuzz/ and
#                     run each for a short while (QEL_FUZZ_SECONDS, default 25)
#   ./setup.sh package  build the Debian packages qel-corvane and
#                     qel-corvane-console with dpkg-buildpackage into build-deb/
#                     and check them with lintian and desktop-file-validate
#   ./setup.sh soak [--minutes N]  build the soak benchmark into build-bench/ and
#                     run the service under a venue-shaped load for N minutes
#                     (default 30); see bench/README.md
#   ./setup.sh windows  cross-build Qel_Corvane.exe, Qel_Command.exe, their
#                     tests and the installer qel-corvane-<version>-x64.msi
#                     (wixl) with mingw-w64 into build-windows/, run the tests
#                     under wine, then the service smoke test
#                     (tests/windows/service-smoke-test.sh), the console's
#                     (tests/windows/console/console-smoke-test.sh) and the
#                     installer test (tests/windows/installer-test.sh)
# QEL_BUILD_DIR names another build directory, QEL_CMAKE_ARGS adds CMake
# options: QEL_BUILD_DIR=build-asan QEL_CMAKE_ARGS=-DQEL_SANITIZE=ON ./setup.sh test
# runs every test under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")"

# clang-14 and its runtime libraries: the fuzz build. curl: a test sends an
# HTTP request to the command port.
PACKAGES=(build-essential cmake ninja-build pkg-config libasio-dev qt6-base-dev
          libgtest-dev libgmock-dev libbenchmark-dev libsimpleini-dev
          iproute2 util-linux clang-14 libclang-rt-14-dev curl)
# The Windows build, its installer compiler and wine, for the windows stage
# only; wine's own fonts (Tahoma), an X server, xdotool, xwd and ImageMagick
# for the console's window tests and their screenshots.
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix mingw-w64-tools wixl wine64 wine fonts-wine xvfb xdotool x11-apps
                  imagemagick)
BUILD_DIR=${QEL_BUILD_DIR:-build}

install_missing() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# Builds everything, or what the arguments name (--target X).
build() {
  cmake -S . -B "$BUILD_DIR" -G Ninja ${QEL_CMAKE_ARGS:-}
  cmake --build "$BUILD_DIR" -j "$(nproc)" "$@"
}

# dpkg-buildpackage writes beside the source tree; the results are moved into
# build-deb/. A lintian error or a bad desktop entry fails the stage.
package() {
  local version out=build-deb
  version=$(dpkg-parsechangelog -S Version)
  rm -rf "$out" && mkdir -p "$out"
  dpkg-buildpackage -us -uc -b
  mv ../qel-corvane*_"$version"_*.deb ../qel-corvane_"$version"_*.buildinfo ../qel-corvane_"$version"_*.changes "$out"/
  lintian --fail-on error --info "$out"/*.changes
  desktop-file-validate dist/desktop/qel-corvane-console.desktop
  debian/rules clean
}

case "${1:-}" in
  run)
    install_missing
    # Only the program it runs: a first run need not wait for every test.
    build --target Qel_Corvane
    exec "$BUILD_DIR/service/Qel_Corvane"
    ;;
  test)
    # polkitd, its pkcheck and a bus daemon test the polkit rule; systemd holds
    # the actions the rule is about, and systemd-tmpfiles and logrotate apply
    # the log rules.
    PACKAGES+=(polkitd dbus-daemon systemd logrotate)
    # The console's window tests start their own X server and read the
    # window's properties (xprop, xwininfo) with Debian's default fonts.
    PACKAGES+=(xvfb x11-utils fonts-dejavu-core)
    # The status server's tests: prometheus (with promtool) scrapes it and
    # checks its metrics, headless chromium renders its page.
    PACKAGES+=(prometheus chromium)
    install_missing
    build
    ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 300
    ;;
  package)
    # debhelper's own tools; systemd gives the unit directory (systemd.pc);
    # CI's .ci/package-check boots a throwaway Debian root with the last two.
    PACKAGES+=(debhelper dpkg-dev help2man lintian desktop-file-utils systemd debootstrap systemd-container)
    install_missing
    package
    ;;
  fuzz)
    install_missing
    BUILD_DIR=${QEL_BUILD_DIR:-build-fuzz}
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DQEL_FUZZ=ON -DQEL_BUILD_CONSOLE=OFF \
          -DQEL_FUZZ_SECONDS="${QEL_FUZZ_SECONDS:-25}" ${QEL_CMAKE_ARGS:-}
    cmake --build "$BUILD_DIR" -j "$(nproc)" --target fuzz_targets
    ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" -L fuzz
    ;;
  soak)
    # gnuplot draws the soak's plot.
    PACKAGES+=(gnuplot-nox)
    install_missing
    BUILD_DIR=${QEL_BUILD_DIR:-build-bench}
    cmake -S . -B "$BUILD_DIR" -G Ninja -DQEL_BUILD_BENCH=ON -DQEL_BUILD_CONSOLE=OFF -DQEL_BUILD_TESTS=OFF ${QEL_CMAKE_ARGS:-}
    cmake --build "$BUILD_DIR" -j "$(nproc)" --target soak_bench
    shift
    "$BUILD_DIR/bench/soak_bench" "$@"
    ;;
  windows)
    PACKAGES+=("${WINDOWS_PACKAGES[@]}")
    install_missing
    BUILD_DIR=${QEL_BUILD_DIR:-build-windows}
    # The smoke test's peers are the Linux simulators; the installer test
    # talks to the command port with qel-corvane-cmd.
    cmake -S . -B build -G Ninja ${QEL_CMAKE_ARGS:-}
    cmake --build build -j "$(nproc)" --target qel_feed_sim qel_upstream_sim qel_corvane_cmd
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake ${QEL_CMAKE_ARGS:-}
    cmake --build "$BUILD_DIR" -j "$(nproc)"
    # One booted template that every test copies (tests/windows/wine-prefix.sh)
    # and nothing runs in; ctest's programs share a copy of their own, kept
    # alive for the run (a wine program started by ctest would otherwise start
    # wine's background processes on ctest's pipes and hold them open). Both
    # are ended and removed whatever happens.
    wine_work=$(mktemp -d /tmp/qel-wine-tests.XXXXXX)
    export QEL_WINE_TEMPLATE=$wine_work/template WINEPREFIX=$wine_work/ctest
    export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    trap 'wineserver -k 2>/dev/null || true; rm -rf "$wine_work"' EXIT
    source tests/windows/wine-prefix.sh
    new_prefix "$QEL_WINE_TEMPLATE"
    new_prefix "$WINEPREFIX"
    wineserver -p </dev/null >/dev/null 2>&1
    wine wineboot </dev/null >/dev/null 2>&1
    ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --timeout 300
    tests/windows/service-smoke-test.sh "$BUILD_DIR" build
    tests/windows/console/console-smoke-test.sh "$BUILD_DIR" build
    tests/windows/installer-test.sh "$BUILD_DIR" build
    ;;
  *)
    echo "usage: $0 run|test|fuzz|package|soak|windows" >&2
    exit 2
    ;;
esac
