#!/usr/bin/env bash
# Builds the third-party libraries of the Windows build (mingw-w64, static) from Debian's source
# packages into a cached prefix whose name is keyed by the package versions, the compiler and this
# script. Prints the prefix on standard output; progress goes to standard error.
#
#   scripts/windows/build-deps.sh            # build what is missing, print the prefix
#   TALVORA_WINDOWS_DEPS_CACHE=DIR ...       # where prefixes live (default ~/.cache/talvora)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
host=x86_64-w64-mingw32
cache="${TALVORA_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/talvora}"
jobs="${TALVORA_BUILD_JOBS:-$(nproc)}"
log() { echo "windows-deps: $*" >&2; }

source_version() {
  apt-cache showsrc --only-source "$1" 2>/dev/null | awk '/^Version:/{print $2}' | sort -V | tail -1
}

# Bump when the way the libraries are built changes: a new key builds a new prefix.
recipe=3
packages=(opus libsodium brotli curl libsamplerate flac libogg lame libopusenc libshout opusfile)
declare -A versions
key_text="recipe=$recipe"
for pkg in "${packages[@]}"; do
  versions[$pkg]="$(source_version "$pkg")"
  if [[ -z ${versions[$pkg]} ]]; then
    log "no source package '$pkg' (is the deb-src entry there and 'apt-get update' done?)"
    exit 1
  fi
  key_text+=" $pkg=${versions[$pkg]}"
done
key_text+=" gtest=$(dpkg-query -W -f='${Version}' libgtest-dev)"
key_text+=" gcc=$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)"
key_text+=" crt=$(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev)"
key="$(echo "$key_text" | sha256sum | cut -c1-12)"
prefix="$cache/mingw-deps-$key"

if [[ -f $prefix/.complete ]]; then
  echo "$prefix"
  exit 0
fi

# One build at a time; whoever waited finds the prefix done.
mkdir -p "$cache"
exec 9>"$cache/mingw-deps.lock"
flock 9
if [[ -f $prefix/.complete ]]; then
  echo "$prefix"
  exit 0
fi

log "building into $prefix ($key_text)"
work="$(mktemp -d "$cache/work.XXXXXX")"
trap 'rm -rf "$work"' EXIT
rm -rf "$prefix"
mkdir -p "$prefix"
started=$SECONDS

export CC=$host-gcc-posix CXX=$host-g++-posix TALVORA_WINDOWS_DEPS_BUILDING=1
toolchain="$here/../../cmake/mingw-w64-x86_64.cmake"

fetch() {  # fetch PKG: unpacks Debian's source (with Debian's patches) and prints its folder
  local pkg=$1
  (cd "$work" && apt-get source -qq --only-source "$pkg=${versions[$pkg]}" >/dev/null 2>&1) || {
    log "apt-get source $pkg=${versions[$pkg]} failed"
    return 1
  }
  find "$work" -maxdepth 1 -mindepth 1 -type d -name "$pkg-*" | head -1
}

autotools_build() {  # autotools_build DIR [configure options...]
  local dir=$1
  shift
  (cd "$dir" && ./configure -q --host=$host --prefix="$prefix" --disable-shared --enable-static "$@" \
     && make -s -j"$jobs" && make -s install) >"$work/$(basename "$dir").log" 2>&1 || {
    tail -40 "$work/$(basename "$dir").log" >&2
    return 1
  }
}

cmake_build() {  # cmake_build SOURCE_DIR NAME [cmake options...]
  local dir=$1 name=$2
  shift 2
  (cmake -S "$dir" -B "$work/build-$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
     -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" \
     && cmake --build "$work/build-$name" -j "$jobs" && cmake --install "$work/build-$name") \
    >"$work/$name.log" 2>&1 || {
    tail -40 "$work/$name.log" >&2
    return 1
  }
}

step() {  # step NAME: times one library
  local begin=$SECONDS
  "build_$1"
  log "$1 built in $((SECONDS - begin)) s"
}

build_opus() {
  # Debian's tarball lacks the file its CMake build needs; autotools works.
  autotools_build "$(fetch opus)" --disable-doc --disable-extra-programs
}
build_libsodium() {
  local dir
  dir="$(fetch libsodium)"
  (cd "$dir" && autoreconf -fi) >/dev/null 2>&1
  autotools_build "$dir"
}
build_brotli() {
  cmake_build "$(fetch brotli)" brotli -DBROTLI_DISABLE_TESTS=ON
  # The static archives are named *-static.a while brotli's .pc files ask for -lbrotlienc.
  local lib
  for lib in brotlicommon brotlidec brotlienc; do
    [[ -f $prefix/lib/lib$lib-static.a ]] && cp "$prefix/lib/lib$lib-static.a" "$prefix/lib/lib$lib.a"
  done
  rm -f "$prefix"/bin/*.dll "$prefix"/lib/*.dll.a
}
build_curl() {
  cmake_build "$(fetch curl)" curl -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON \
    -DCURL_ZLIB=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_DISABLE_LDAP=ON
}
build_libsamplerate() {
  cmake_build "$(fetch libsamplerate)" libsamplerate -DBUILD_TESTING=OFF -DLIBSAMPLERATE_EXAMPLES=OFF \
    -DLIBSAMPLERATE_INSTALL=ON
}
build_flac() {
  # libFLAC alone: no Ogg container, no C++ wrapper, no programs.
  cmake_build "$(fetch flac)" flac -DWITH_OGG=OFF -DBUILD_CXXLIBS=OFF -DBUILD_PROGRAMS=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF -DBUILD_DOCS=OFF -DINSTALL_MANPAGES=OFF \
    -DWITH_STACK_PROTECTOR=OFF -DWITH_FORTIFY_SOURCE=OFF
}
# The broadcast's libraries. Those that depend on another find it in the prefix alone (their
# pkg-config files), never on the Linux system.
prefix_pkg_config() {
  PKG_CONFIG=pkg-config PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH= "$@"
}
build_libogg() {
  autotools_build "$(fetch libogg)"
}
build_lame() {
  # Debian's patches change configure.in and the Makefile.am files (its pkg-config file among
  # them). The encoder alone: no programs, no MP3 decoder.
  local dir
  dir="$(fetch lame)"
  (cd "$dir" && autoreconf -fi) >/dev/null 2>&1
  autotools_build "$dir" --disable-frontend --disable-decoder --disable-gtktest
}
build_libopusenc() {
  prefix_pkg_config autotools_build "$(fetch libopusenc)" --disable-doc --disable-examples
}
build_libshout() {
  # Ogg is required; Vorbis, Theora and Speex are optional and left out (we send Opus and MP3).
  # TLS would need OpenSSL, which the prefix does not have: configure leaves it out by itself.
  prefix_pkg_config autotools_build "$(fetch libshout)" --disable-examples --disable-tools
}
build_opusfile() {
  # Decodes what a listener receives in the broadcast's tests; no streaming from URLs (OpenSSL).
  prefix_pkg_config autotools_build "$(fetch opusfile)" --disable-http --disable-doc \
    --disable-examples
}
build_googletest() {
  cmake_build /usr/src/googletest googletest -Dgtest_disable_pthreads=OFF
}

# Two libraries at a time: the machine has two cores and each build is mostly serial.
build_all() {  # build_all LIB...: returns when every one is installed
  local lib pid pids=()
  for lib in "$@"; do
    step "$lib" &
    pids+=($!)
    if ((${#pids[@]} >= 2)); then
      wait "${pids[0]}" || exit 1
      pids=("${pids[@]:1}")
    fi
  done
  for pid in "${pids[@]}"; do wait "$pid" || exit 1; done
}
build_all opus libsodium brotli curl libsamplerate flac googletest libogg lame
# These link against libraries of the first round (libopus, libogg).
build_all libopusenc libshout opusfile

# Header-only libraries come from the Linux packages; nlohmann's CMake package config comes along.
mkdir -p "$prefix/include" "$prefix/share/cmake"
cp -r /usr/include/asio /usr/include/asio.hpp "$prefix/include/"
cp -r /usr/include/nlohmann "$prefix/include/"
cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
touch "$prefix/.complete"
log "done in $((SECONDS - started)) s"
echo "$prefix"
