#!/usr/bin/env bash
# Installs what is missing, checks the layering (check-includes.sh) and the formatting
# (check-format.sh), builds, lints (check-tidy.sh), and runs every test. Tests start the services
# they need (their own Xvfb, FUSE mounts, and D-Bus plus avahi-daemon inside simulated hosts) and
# stop them again.
#
# Two Linux builds of the same sources: the release build (gcc) runs every test, the end-to-end
# tests on simulated LAN hosts included, and its program is the one packaged; the asan build
# (clang) runs the unit and loopback tests again under AddressSanitizer and UBSan, and its
# objects, instrumented for coverage too, make the libFuzzer targets: every parser of outside
# input is fuzzed for a bounded time. The tests on simulated LAN hosts run the release build
# only, since they measure deadlines on a shared machine. The Debian package is built
# (scripts/package.sh), checked with lintian and run from its unpacked tree
# (tests/linux/package/package_test.sh). Last, the Windows build (the windows preset, cross-built
# with MinGW-w64) runs its tests under Wine; its libraries, built once from Debian's source
# packages into a cache, start building right away under the idle scheduling class (and idle
# I/O), so that a first run builds them beside the Linux builds: they get only the processor
# time nothing else wants, so they go on while tests run (whose deadlines a busy machine would
# miss) without taking time from them.
#
# Each phase's duration is printed at the end, also when a phase failed.
# ZELKO_SKIP_ASAN=1 and ZELKO_SKIP_WINDOWS=1 leave those parts out.
set -euo pipefail
cd "$(dirname "$0")/.."

phases=()
run_start=$SECONDS
# phase NAME COMMAND...: runs the command and records how long it took.
phase() {
  local name=$1 start=$SECONDS rc=0
  shift
  "$@" || rc=$?
  phases+=("$(printf '%-28s %5d s%s' "$name" $((SECONDS - start)) "$([[ $rc == 0 ]] || echo "  (exit $rc)")")")
  return "$rc"
}
report() {
  echo "== phases =="
  printf '%s\n' "${phases[@]}"
  printf '%-28s %5d s\n' "whole run" $((SECONDS - run_start))
}

phase "check includes" bash scripts/check-includes.sh
phase "install packages" bash scripts/install-deps.sh
phase "check format" bash scripts/check-format.sh
windows_log=
if [[ "${ZELKO_SKIP_WINDOWS:-0}" != 1 ]]; then
  windows_log=$(mktemp --tmpdir zelko-windows-libraries.XXXXXX.log)
  windows_start=$SECONDS
  # A process group of its own, ended with this script if the script stops early.
  # SCHED_IDLE is inherited by every compiler the build starts.
  (exec setsid chrt --idle 0 ionice -c 3 nice -n 19 bash scripts/windows/build-deps.sh \
    >"$windows_log" 2>&1) &
  windows_libraries=$!
  trap 'kill -- -"$windows_libraries" 2>/dev/null || true; report' EXIT
else
  trap report EXIT
fi
# tests DIR [ctest arguments]: one ctest run.
tests() {
  local dir=$1
  shift
  (cd "$dir" && ctest --output-on-failure -j"$(nproc)" "$@")
}

phase "release build" bash scripts/build.sh release
status=0
# clang-tidy reads the release build's compile_commands.json. Over the whole tree it took 26
# minutes on the two shared cores this runs on (16 minutes of processor time), too much of
# CI's hour: the files changed in the last 10 commits, and those that include a changed header,
# are checked (`bash scripts/check-tidy.sh build` checks every file).
phase "clang-tidy (recent)" bash scripts/check-tidy.sh build --changed 10 || status=$?
phase "release tests" tests build --timeout 600 "$@" || status=$?
deb=
phase "package build" bash -c 'bash scripts/package.sh >build/package-path' && deb=$(cat build/package-path)
if [[ -n "$deb" ]]; then
  phase "package test" bash tests/linux/package/package_test.sh "$deb" build || status=$?
else
  status=1
fi

if [[ "${ZELKO_SKIP_ASAN:-0}" != 1 ]]; then
  phase "asan build" bash scripts/build.sh asan
  phase "fuzzing" bash -c 'set -o pipefail; bash scripts/fuzz.sh "${ZELKO_FUZZ_SECONDS:-30}" 2>&1 |
    tail -n 60' || status=$?
  # Leaks are reported at exit; UB stops the test at its first finding. (strict_string_checks
  # would flag libxkbcommon's strndup on X replies that are not NUL-terminated, in Qt's start.)
  # Full stacks on every allocation, so that suppressions can name the library frames.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:fast_unwind_on_malloc=0}
  # Appended, so options set by the caller do not drop the suppressions of system libraries.
  export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$PWD/tests/sanitizers/lsan.supp"
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  phase "asan tests" tests build-asan --timeout 900 -LE 'e2e|simulated_lan' "$@" || status=$?
fi

if [[ -n "$windows_log" ]]; then
  if phase "windows libraries (wait)" wait "$windows_libraries"; then
    phases+=("$(printf '%-28s %5d s' "  (libraries ready after)" $((SECONDS - windows_start)))")
    grep -v '^/' "$windows_log" || true
    phase "windows build" bash scripts/build.sh windows
    phase "windows tests" tests build-windows --timeout 600 "$@" || status=$?
  else
    tail -n 60 "$windows_log"
    echo "The Windows libraries did not build (log: $windows_log)" >&2
    status=1
  fi
fi
exit "$status"
