#!/usr/bin/env bash
# Every C and C++ file under sources/, tests/ and bench/ is formatted as .clang-format says, by
# Debian 12's clang-format 14 (other versions lay some constructs out differently, so the check
# names the version it was made with). Lists the files that differ and fails; `clang-format-14
# -i FILE` mends one.
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=clang-format-14
command -v "$clang_format" >/dev/null ||
  { echo "check-format: $clang_format is missing (scripts/install-deps.sh)" >&2; exit 1; }

mapfile -d '' files < <(find sources tests bench -type f \
  \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' -o -name '*.c' \) -print0)
((${#files[@]})) || { echo "check-format: no sources found" >&2; exit 1; }

# --dry-run reports each replacement it would make as "FILE:LINE:COLUMN: error: ...".
report=$(printf '%s\0' "${files[@]}" |
  xargs -0 "$clang_format" --style=file --dry-run --Werror 2>&1) && exit 0
differing=$(grep -oE '^[^:]+:[0-9]+:[0-9]+: error' <<<"$report" | cut -d: -f1 | sort -u || true)
if [[ -z "$differing" ]]; then
  echo "$report" >&2  # clang-format failed for another reason
else
  sed 's/^/  /' <<<"$differing"
  echo "check-format: these files differ from .clang-format ($clang_format -i FILE)" >&2
fi
exit 1
