#!/bin/sh
# Installs the build into a private prefix, then builds a program outside the
# tree against it twice: with find_package(tavopkg CONFIG) and with pkg-config.
# Usage: check-install.sh BUILD_DIR WORK_DIR [EXTRA_CXXFLAGS [TOOLCHAIN_FILE]]
set -eu
build=$1
work=$2
flags=${3:-}
toolchain=${4:-}
src=$(cd "$(dirname "$0")/consumer" && pwd)

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

for f in include/tavopkg/tavopkg.h include/tavoplatform/error.h lib/pkgconfig/tavopkg.pc \
         lib/cmake/tavopkg/tavopkgConfig.cmake; do
    [ -f "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done

# find_package
set -- -DCMAKE_PREFIX_PATH="$prefix"
[ -z "$toolchain" ] || set -- "$@" --toolchain "$toolchain"
cmake -S "$src" -B "$work/cmake-build" "$@" \
      -DCMAKE_CXX_FLAGS="$flags" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/cmake-build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
out=$("$work/cmake-build/consumer")
echo "find_package: $out"

# pkg-config
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
# shellcheck disable=SC2046,SC2086
c++ -std=c++17 $flags -o "$work/consumer-pc" "$src/main.cpp" \
    $(pkg-config --cflags --libs tavopkg) -Wl,-rpath,"$prefix/lib"
out2=$("$work/consumer-pc")
echo "pkg-config: $out2"

want='{"package":"demo","version":"1.0"} 0x2900'
[ "$out" = "$want" ] && [ "$out2" = "$want" ] || { echo "unexpected output"; exit 1; }
# only the interface is exported: no layer-internal C++ symbols leak
if nm -D --defined-only "$prefix/lib/libtavopkg.so" | grep -q ' T .*Util.*logLine'; then
    echo "an internal helper is exported"; exit 1
fi
echo "install check: ok"
