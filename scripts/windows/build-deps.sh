#!/usr/bin/env bash
# Cross-builds the libraries the Windows program links, from Debian's source packages, into a
# cache outside the repository:
#
#   ${XDG_CACHE_HOME:-$HOME/.cache}/zelko-windows/prefix    (include, lib, lib/cmake)
#
# Each library has a key that hashes its inputs: its recipe below, its pinned version and
# patches, the toolchain file, the cross compiler's version, and the keys of the libraries it
# is built against. A library whose key matches its stamp is not built again, so an unchanged
# cache is reused in seconds and a change rebuilds only the libraries it reaches. A failed run
# resumes where it stopped. The last line printed is the prefix. To start from nothing, remove
# the zelko-windows folder.
#
# Sources are fetched by name and exact version (sources.txt) through a private apt setup whose
# deb-src entries are derived from this machine's own Debian sources: apt checks the signed
# Sources index and each file's checksum, dpkg-source -x checks the .dsc. /etc/apt is never
# modified. Nothing prebuilt is fetched.
#
# ZELKO_WINDEPS_JOBS sets the build parallelism (default: nproc).
set -euo pipefail
shopt -s inherit_errexit

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
toolchain=$repo/cmake/toolchains/mingw-w64.cmake
triple=x86_64-w64-mingw32
jobs=${ZELKO_WINDEPS_JOBS:-$(nproc)}
root=${XDG_CACHE_HOME:-$HOME/.cache}/zelko-windows
prefix=$root/prefix
build=$root/build

log() { echo "build-deps: $*" >&2; }

# --- Toolchain packages (only the missing ones) -----------------------------------------------
install_toolchain() {
  local wanted missing=() pkg
  mapfile -t wanted < <(grep -v '^\s*#' "$here/debian-packages.txt" | grep -v '^\s*$')
  for pkg in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing ${missing[*]}"
  local sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null
}
install_toolchain

mkdir -p "$root"
# One run at a time: a second one waits, then finds the work done.
exec 9>"$root/lock"
flock 9

# --- Private apt setup for deb-src -------------------------------------------------------------
apt_dir=$root/apt
apt_opts=(
  -o "Dir::Etc::sourcelist=$apt_dir/sources.list"
  -o "Dir::Etc::sourceparts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "APT::Sandbox::User=root"
)
apt_ready=
setup_apt() {
  [ -n "$apt_ready" ] && return 0
  rm -rf "$apt_dir/sources.list.d" "$apt_dir/sources.list"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  # The machine's Debian entries (the suites of its own release), as deb-src. Other
  # repositories configured on the machine are left out.
  python3 - "$apt_dir" <<'PY'
import glob, os, re, sys
out = sys.argv[1]
codename = ""
for line in open("/etc/os-release"):
    if line.startswith("VERSION_CODENAME="):
        codename = line.split("=", 1)[1].strip().strip('"')
if not codename:
    sys.exit("no VERSION_CODENAME in /etc/os-release")
def ours(suites):
    return suites and all(s == codename or s.startswith(codename + "-") for s in suites)
stanzas = []
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    for block in re.split(r"\n\s*\n", open(path).read()):
        fields, last = {}, None
        for line in block.splitlines():
            if line.startswith("#") or not line.strip():
                continue
            if line[0] in " \t" and last:
                fields[last] += "\n" + line
                continue
            name, _, value = line.partition(":")
            last = name.strip()
            fields[last] = value.strip()
        if "deb" not in fields.get("Types", "").split():
            continue
        if fields.get("Enabled", "yes").lower() == "no" or not ours(fields.get("Suites", "").split()):
            continue
        fields["Types"] = "deb-src"
        stanzas.append("\n".join(f"{k}: {v}" for k, v in fields.items()))
lines = []
for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    if not os.path.exists(path):
        continue
    for line in open(path):
        m = re.match(r"\s*deb\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)(.*)", line)
        if m and ours([m.group(3)]):
            lines.append(f"deb-src {m.group(1) or ''}{m.group(2)} {m.group(3)}{m.group(4)}")
if not stanzas and not lines:
    sys.exit(f"no Debian {codename} entries in /etc/apt")
open(os.path.join(out, "sources.list.d", "debian-src.sources"), "w").write("\n\n".join(stanzas) + "\n")
open(os.path.join(out, "sources.list"), "w").write("\n".join(lines) + ("\n" if lines else ""))
PY
  apt-get "${apt_opts[@]}" update -qq
  apt_ready=1
}

# Prints the unpacked, patched source folder of a source package listed in sources.txt.
fetch_source() {
  local name=$1 pinned version dsc
  pinned=$(grep -E "^$name=" "$here/sources.txt" | head -n1)
  [ -n "$pinned" ] || { log "$name is not in sources.txt"; return 1; }
  version=${pinned#*=}
  dsc=${name}_${version#*:}.dsc
  mkdir -p "$build/downloads"
  if [ ! -e "$build/downloads/$dsc" ]; then
    setup_apt
    (cd "$build/downloads" && apt-get "${apt_opts[@]}" source -qq --download-only "$pinned") >&2
  fi
  rm -rf "${build:?}/src/$name"
  mkdir -p "$build/src"
  dpkg-source --no-copy -x "$build/downloads/$dsc" "$build/src/$name" >&2
  local p
  for p in "$here"/patches/"$name"-*.patch; do
    [ -e "$p" ] || continue
    patch -d "$build/src/$name" -p1 --forward --quiet < "$p" >&2
  done
  echo "$build/src/$name"
}

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake_common=(
  -G Ninja
  -DCMAKE_TOOLCHAIN_FILE="$toolchain"
  -DZELKO_WINDOWS_PREFIX="$prefix"
  -DCMAKE_INSTALL_PREFIX="$prefix"
  -DCMAKE_INSTALL_LIBDIR=lib
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_CXX_STANDARD=17
  -DBUILD_SHARED_LIBS=OFF
  -DBUILD_TESTING=OFF
  -DZLIB_LIBRARY=/usr/$triple/lib/libz.a
  -DZLIB_INCLUDE_DIR=/usr/$triple/include
  "${launcher[@]}"
)

# cmake_lib NAME SOURCE_DIR [cmake args]: configure, build and install one CMake project.
cmake_lib() {
  local name=$1 src=$2
  shift 2
  cmake -S "$src" -B "$build/$name-build" "${cmake_common[@]}" "$@"
  cmake --build "$build/$name-build" -j "$jobs"
  cmake --install "$build/$name-build"
}

build_openssl() {
  local src
  src=$(fetch_source openssl)
  cd "$src"
  # no-module: the legacy provider goes into libcrypto, no DLL to ship. no-docs is refused by
  # 3.0.
  CC=$triple-gcc-posix AR=$triple-ar RANLIB=$triple-ranlib RC=$triple-windres \
    perl Configure mingw64 no-shared no-tests no-module --prefix="$prefix" --libdir=lib
  make -j "$jobs" build_libs
  make install_dev
}

build_abseil() {
  local src
  src=$(fetch_source abseil)
  cmake_lib abseil "$src" -DABSL_PROPAGATE_CXX_STD=ON
}

build_protobuf() {
  local src
  src=$(fetch_source protobuf)
  [ -e "$src/CMakeLists.txt" ] || src=$src/cmake
  # Libraries only: code is generated by the build machine's protoc.
  cmake_lib protobuf "$src" -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
    -Dprotobuf_BUILD_LIBPROTOC=OFF -Dprotobuf_WITH_ZLIB=ON
}

build_c-ares() {
  local src
  src=$(fetch_source c-ares)
  cmake_lib c-ares "$src" -DCARES_STATIC=ON -DCARES_SHARED=OFF \
    -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF
}

build_re2() {
  local src
  src=$(fetch_source re2)
  # The +dfsg source drops the generated tables; regenerate them from Debian's unicode-data as
  # debian/rules does (REBUILD_TABLES=1).
  perl "$src/re2/make_perl_groups.pl" > "$src/re2/perl_groups.cc"
  (cd "$src/re2" && python3 make_unicode_casefold.py > unicode_casefold.cc &&
    python3 make_unicode_groups.py > unicode_groups.cc)
  cmake_lib re2 "$src" -DRE2_BUILD_TESTING=OFF
}

build_grpc() {
  local src out=$build/grpc-build p
  src=$(fetch_source grpc)
  local providers=()
  for p in ABSL CARES PROTOBUF RE2 SSL ZLIB; do providers+=("-DgRPC_${p}_PROVIDER=package"); done
  cmake -S "$src" -B "$out" "${cmake_common[@]}" "${providers[@]}" \
    -DgRPC_PROTOBUF_PACKAGE_TYPE=CONFIG -DgRPC_BENCHMARK_PROVIDER=none \
    -DOPENSSL_USE_STATIC_LIBS=ON -DOPENSSL_ROOT_DIR="$prefix" \
    -DgRPC_BUILD_CODEGEN=OFF -DgRPC_BUILD_TESTS=OFF -DgRPC_BUILD_CSHARP_EXT=OFF \
    -DgRPC_INSTALL=ON -DgRPC_BACKWARDS_COMPATIBILITY_MODE=OFF
  # Only what the program links: grpc++ and its dependencies. grpc_unsecure, grpc++_unsecure,
  # alts, reflection and the plugins are a third of the objects and are never used, so they
  # are not built, and the install is done by hand (gRPC's install rule wants every target).
  cmake --build "$out" -j "$jobs" --target grpc++
  mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
  cp -r "$src/include/grpc" "$src/include/grpcpp" "$src/include/grpc++" "$prefix/include/"
  cp "$out"/*.a "$prefix/lib/"
  for p in gpr grpc grpc++; do
    cp "$out/libs/opt/pkgconfig/$p.pc" "$prefix/lib/pkgconfig/"
  done
}

build_fmtlib() {
  local src
  src=$(fetch_source fmtlib)
  cmake_lib fmtlib "$src" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON
}

build_spdlog() {
  local src
  src=$(fetch_source spdlog)
  # Debian strips the bundled fmt: use the one built above.
  # Wide file names: the log sits beside the program, whose folder may hold any character.
  cmake_lib spdlog "$src" -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_WCHAR_SUPPORT=ON \
    -DSPDLOG_WCHAR_FILENAMES=ON \
    -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF -DSPDLOG_BUILD_BENCH=OFF
}

# Inputs of build_headers besides its source packages.
inputs_headers() { dpkg-query -W librapidxml-dev; }

build_headers() {
  local src
  src=$(fetch_source cpp-httplib)
  cp "$src/httplib.h" "$prefix/include/"
  # rapidxml's source package is not served whole (its debian.tar.xz is gone from the pool):
  # its -dev package's headers are the same files.
  mkdir -p "$prefix/include/rapidxml"
  cp /usr/include/rapidxml/rapidxml*.hpp "$prefix/include/rapidxml/"
  src=$(fetch_source libstb)
  mkdir -p "$prefix/include/stb"
  cp "$src"/stb*.h "$prefix/include/stb/"
  src=$(fetch_source nlohmann-json3)
  cmake_lib nlohmann-json3 "$src" -DJSON_BuildTests=OFF \
    -DJSON_Install=ON -DNLOHMANN_JSON_CONFIG_INSTALL_DIR=lib/cmake/nlohmann_json
}

# --- Keys and steps ----------------------------------------------------------------------------
declare -A key
# What every library is built with.
common_key=$({
  cat "$toolchain"
  "$triple-g++-posix" --version | head -n1
  "$triple-gcc-posix" --version | head -n1
  dpkg-query -W libz-mingw-w64-dev
  declare -f fetch_source cmake_lib
  # Where the repository and the cache are does not change what is built.
  printf '%s\n' "${cmake_common[@]}" | sed -e "s|$repo|<repo>|g" -e "s|$root|<cache>|g"
} | sha256sum | cut -c1-16)

# step NAME [PACKAGE...] [-- DEPENDENCY...]: runs build_NAME unless its stamp holds its key.
# PACKAGEs are its source packages in sources.txt (default: NAME); DEPENDENCYs are steps it is
# built against; inputs_NAME, where defined, prints its other inputs. Output goes to
# logs/NAME.log.
total_start=$SECONDS
step() {
  local name=$1 start=$SECONDS packages=() deps=() k p f d
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do packages+=("$1"); shift; done
  [ $# -gt 0 ] && shift && deps=("$@")
  [ ${#packages[@]} -eq 0 ] && packages=("$name")
  k=$({
    echo "$common_key"
    declare -f "build_$name"
    if declare -F "inputs_$name" >/dev/null; then "inputs_$name"; fi
    for p in "${packages[@]}"; do
      grep -E "^$p=" "$here/sources.txt" || true
      for f in "$here"/patches/"$p"-*.patch; do [ -e "$f" ] && cat "$f"; done
    done
    for d in "${deps[@]}"; do echo "$d=${key[$d]}"; done
  } | sha256sum | cut -c1-16)
  key[$name]=$k
  if [ "$(head -n1 "$root/stamps/$name" 2>/dev/null)" = "$k" ]; then
    return 0
  fi
  mkdir -p "$prefix/include" "$prefix/lib" "$root/stamps" "$root/logs" "$build"
  rm -f "$root/stamps/$name"
  log "$name: building (log: $root/logs/$name.log)"
  # Run in the background and wait: inside an if condition errexit would be off.
  ("build_$name") > "$root/logs/$name.log" 2>&1 &
  if ! wait $!; then
    tail -n 40 "$root/logs/$name.log" >&2
    log "$name: FAILED after $((SECONDS - start)) s; the build folder $build is kept"
    exit 1
  fi
  printf '%s\n%s s\n' "$k" "$((SECONDS - start))" > "$root/stamps/$name"
  rm -rf "${build:?}/$name-build" "${build:?}/src/$name"
  log "$name: $((SECONDS - start)) s"
}

step openssl
step abseil
step protobuf
step c-ares
step re2
step grpc -- openssl abseil protobuf c-ares re2
step fmtlib
step spdlog -- fmtlib
step headers cpp-httplib libstb nlohmann-json3

rm -rf "$build"
[ $((SECONDS - total_start)) -gt 1 ] && log "done in $((SECONDS - total_start)) s"
echo "$prefix"
