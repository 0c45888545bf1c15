#!/usr/bin/env bash
# clang-tidy 14 with the checks of .clang-tidy (tests/.clang-tidy for the tests) over the C++
# files of sources/, tests/ and bench/ that a build compiles, with that build's
# compile_commands.json (the generated protobuf headers must exist, so it runs after the
# build). Any finding fails.
#
#   check-tidy.sh BUILD_DIR                  every file the build compiles
#   check-tidy.sh BUILD_DIR --changed N      those changed in the last N commits or not yet
#                                            committed, and those including a changed header
#   check-tidy.sh BUILD_DIR FILE...          the files named
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: check-tidy.sh BUILD_DIR [--changed N | FILE...]}
shift
clang_tidy=clang-tidy-14
command -v "$clang_tidy" >/dev/null ||
  { echo "check-tidy: $clang_tidy is missing (scripts/install-deps.sh)" >&2; exit 1; }
[[ -f "$build/compile_commands.json" ]] ||
  { echo "check-tidy: $build/compile_commands.json is missing: build first" >&2; exit 1; }

# The translation units of our own folders that the build compiles (not the generated code).
mapfile -t compiled < <(python3 - "$build/compile_commands.json" "$PWD" <<'PY'
import json, os, sys
root = sys.argv[2]
for entry in json.load(open(sys.argv[1])):
    path = os.path.relpath(os.path.join(entry["directory"], entry["file"]), root)
    if path.split(os.sep)[0] in ("sources", "tests", "bench"):
        print(path)
PY
)

wanted=()
if [[ "${1:-}" == "--changed" ]]; then
  count=${2:?--changed needs a number of commits}
  # A fresh clone may hold fewer commits: then all of them count.
  base=$(git rev-list --max-count="$((count + 1))" HEAD | tail -n 1)
  mapfile -t changed < <(git diff --name-only "$base" -- sources tests bench
                         git ls-files --others --exclude-standard -- sources tests bench)
  for file in "${changed[@]}"; do
    [[ -f "$file" ]] || continue
    case "$file" in
      *.cpp | *.cc | *.c) wanted+=("$file") ;;
      *.h | *.hpp)
        # Included as "area/name.h" from sources/ or tests/ (bench includes both).
        include=${file#sources/}
        include=${include#tests/}
        mapfile -t users < <(grep -rlF --include='*.cpp' "#include \"$include\"" sources tests bench)
        wanted+=("${users[@]}")
        ;;
    esac
  done
elif (($#)); then
  wanted=("$@")
fi

if [[ "${1:-}" == "--changed" ]] || (($#)); then
  declare -A asked=()
  for file in "${wanted[@]}"; do asked[$file]=1; done
  selected=()
  for file in "${compiled[@]}"; do [[ -z "${asked[$file]:-}" ]] || selected+=("$file"); done
else
  selected=("${compiled[@]}")
fi
((${#selected[@]})) || { echo "check-tidy: no file to check"; exit 0; }
mapfile -t selected < <(printf '%s\n' "${selected[@]}" | sort -u)
echo "check-tidy: ${#selected[@]} file(s)"
# One clang-tidy per file, as many at once as there are processors; xargs fails when any does.
# (The counts of warnings in system headers, which are not shown, are left out.)
status=0
printf '%s\0' "${selected[@]}" |
  xargs -0 -n 1 -P "$(nproc)" "$clang_tidy" -p "$build" --quiet --warnings-as-errors='*' 2>&1 |
  { grep -v '^[0-9]* warnings generated\.$' || true; } || status=$?
exit "$status"
