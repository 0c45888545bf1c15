#!/usr/bin/env bash
# The Debian package as a user's computer would see it: lintian finds no error or warning; the
# tree unpacked from it (dpkg-deb -x) answers --version and --help, carries a valid desktop
# entry, its icons and a manual page; and the unpacked program, started under its own Xvfb with
# a private HOME in a private network namespace, reads the TLS material from the unpacked
# usr/share/zelko and starts its server once a PIN is typed. With a build folder as second
# argument, the tree `cmake --install` makes from it is checked too: it must never read the
# deployment settings from the source tree it was built from.
#
#   tests/linux/package/package_test.sh build-package/zelko_<version>_amd64.deb [build]
set -euo pipefail
deb=$(realpath "$1")
build=${2:+$(realpath "$2")}
cd "$(dirname "$0")/../../.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

# --- lintian: errors and warnings fail; what is overridden says why in the overrides file.
if lintian --fail-on error,warning "$deb" >"$work/lintian.txt" 2>&1
then
  pass "lintian"
else
  cat "$work/lintian.txt" >&2
  fail "lintian reports errors or warnings"
fi
grep -v '^running with root privileges' "$work/lintian.txt" || true

# --- the unpacked tree
root=$work/root
dpkg-deb -x "$deb" "$root"
version=$(dpkg-deb -f "$deb" Version)
program=$root/usr/bin/zelko

# --help and --version answer without a display, a lock or a log: no XDG folder is touched.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/config XDG_STATE_HOME=$work/home/state
export XDG_CACHE_HOME=$work/home/cache XDG_RUNTIME_DIR=$work/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$program" --version) && [ "$out" = "zelko $version" ] &&
  pass "--version: $out" || fail "--version printed '$out', wanted 'zelko $version'"
help=$(env -u DISPLAY -u WAYLAND_DISPLAY "$program" --help) &&
  grep -q '^Usage: zelko' <<<"$help" && grep -qF "$root/usr/share/zelko/" <<<"$help" &&
  pass "--help names the unpacked deployment folder" || fail "--help: $help"
[ -z "$(ls -A "$XDG_RUNTIME_DIR")" ] && [ ! -e "$XDG_STATE_HOME" ] &&
  pass "--help and --version leave no lock and no log" ||
  fail "--help or --version created files: $(find "$work/home" "$XDG_RUNTIME_DIR" -mindepth 1)"

desktop=$root/usr/share/applications/zelko.desktop
desktop-file-validate "$desktop" && pass "desktop entry validates" || fail "desktop-file-validate"
for key in Name=Zelko Exec=zelko Icon=zelko Categories=Utility\; Type=Application; do
  grep -qxF "$key" "$desktop" || fail "desktop entry lacks $key"
done
for size in 16 22 24 32 48 64 128 256; do
  icon=$root/usr/share/icons/hicolor/${size}x${size}/apps/zelko.png
  file -b "$icon" 2>/dev/null | grep -q "^PNG image data, $size x $size, 8-bit/color RGBA" ||
    fail "icon ${size}x$size: $(file -b "$icon" 2>&1)"
done
man_warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/zelko.1.gz" 2>&1 >/dev/null)
[ -z "$man_warnings" ] && pass "manual page renders cleanly" || fail "man: $man_warnings"
for file in copyright changelog.gz; do
  [ -s "$root/usr/share/doc/zelko/$file" ] || fail "usr/share/doc/zelko/$file missing"
done

# --- the program itself. Root is needed for the private network namespace (the server's port
# is then nobody else's, and nothing leaves the machine) and for /dev/fuse.
run_program() { # PREFIX NAME: starts PREFIX/bin/zelko, types a PIN; the log is left in $work/NAME
  local prefix=$1 name=$2
  local home=$work/$name
  mkdir -p "$home/run" && chmod 700 "$home/run"
  unshare --net --mount --propagation private -- env -u WAYLAND_DISPLAY HOME="$home" \
    XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" XDG_CACHE_HOME="$home/cache" \
    XDG_RUNTIME_DIR="$home/run" bash tests/linux/package/run_unpacked.sh "$prefix/bin/zelko" \
    >"$home/out.txt" 2>&1
}
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: starting the unpacked program needs root (network namespace, /dev/fuse)"
else
  if run_program "$root/usr" unpacked; then
    pass "the unpacked program started its server with the unpacked TLS material"
  else
    fail "the unpacked program: $(cat "$work/unpacked/out.txt")"
  fi
  if [ -n "$build" ]; then
    # Installed from a build tree whose source tree holds the same files: with the installed
    # key gone the program must report it missing, not read the source tree's.
    cmake --install "$build" --prefix "$work/prefix" >/dev/null
    rm "$work/prefix/share/zelko/tls/server-key.pem"
    if ZELKO_EXPECT_LOG="TLS: missing deployment file tls/server-key.pem" \
      run_program "$work/prefix" installed; then
      pass "an installed program does not fall back to the source tree"
    else
      fail "installed program: $(cat "$work/installed/out.txt")"
    fi
  fi
fi

[ "$failures" -eq 0 ] && echo "package test: all passed" || echo "package test: $failures failed"
exit $((failures > 0))
