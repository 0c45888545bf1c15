#!/usr/bin/env bash
# The core (every folder under sources/ but the backends sources/linux and sources/win32) stays
# platform-neutral: it includes no backend, no UI library (Qt), no Avahi or FUSE, no POSIX-only
# or Win32 header, and does not branch on the platform. Discovery, below sync, includes no sync
# header. Lists each offending file:line and fails.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -d '' files < <(find sources -path sources/linux -prune -o -path sources/win32 -prune -o \
  -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.cc' -o -name '*.c' \) \
  -print0)
((${#files[@]})) || { echo "check-includes: no core sources found" >&2; exit 1; }

include='^[[:space:]]*#[[:space:]]*(include|import)[[:space:]]*'
posix='unistd|fcntl|pthread|spawn|dirent|malloc|pwd|dlfcn|signal|poll|ifaddrs|termios|syslog'
win32='windows|winsock2|ws2tcpip|shlobj|objbase|ole2|iphlpapi|windns|shellapi'
rules=(
  "${include}\"(linux|win32)/"                                  # a backend
  "${include}<(Q[A-Za-z]|qt)"                                    # Qt
  "${include}<(avahi-|fuse)"                                     # Avahi, FUSE
  "${include}<(${posix})\.h>"                                    # POSIX-only
  "${include}<(sys|netinet|arpa|net|xcb)/"                       # POSIX-only, X11
)
platform_macros='(_WIN32|__linux__|__APPLE__|__unix__)'
findings=$(
  for rule in "${rules[@]}"; do
    grep -EnH -- "$rule" "${files[@]}" || true
  done
  grep -EinH -- "${include}[<\"](${win32})\.h[>\"]" "${files[@]}" || true
  grep -EnH -- "^[[:space:]]*#[[:space:]]*(ifdef|ifndef|elif|if)\b.*\b${platform_macros}\b" \
    "${files[@]}" || true
)
status=0
if [[ -n "$findings" ]]; then
  sort -t: -k1,1 -k2,2n -u <<<"$findings"
  echo "check-includes: the core must reach the platform only through sources/platform/" >&2
  status=1
fi

# Finding peers stands below linking them: discovery hands what it finds up through its own
# interfaces (PeerDirectory, the manual prober's hooks) and never includes the sync subsystem.
mapfile -d '' discovery < <(find sources/discovery -type f \( -name '*.h' -o -name '*.hpp' \
  -o -name '*.cpp' -o -name '*.cc' -o -name '*.c' \) -print0)
layering=$(
  if ((${#discovery[@]})); then
    grep -EnH -- "${include}[<\"]sync/" "${discovery[@]}" || true
  fi
)
if [[ -n "$layering" ]]; then
  sort -t: -k1,1 -k2,2n -u <<<"$layering"
  echo "check-includes: sources/discovery must not include sync/ (sync may include discovery)" >&2
  status=1
fi
exit "$status"
