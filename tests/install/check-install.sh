#!/bin/sh
# Installs the build into a private prefix, then builds a program outside the
# tree against it twice: with find_package(tavopkg CONFIG) and with pkg-config,
# and builds examples/library-use and runs it in a simulated NAS.
# Usage: check-install.sh BUILD_DIR WORK_DIR [EXTRA_CXXFLAGS [TOOLCHAIN_FILE]]
set -eu
build=$1
work=$2
flags=${3:-}
toolchain=${4:-}
src=$(cd "$(dirname "$0")/consumer" && pwd)
example=$(cd "$(dirname "$0")/../../examples/library-use" && pwd)
demo=$(cd "$(dirname "$0")/../../examples/demo-clock" && pwd)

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

# pkg-config; --as-needed leaves libtavoplatform out of the program's own needs, so only the
# library's $ORIGIN run path can find it
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
# shellcheck disable=SC2046,SC2086
c++ -std=c++17 $flags -o "$work/consumer-pc" "$src/main.cpp" -Wl,--as-needed \
    $(pkg-config --cflags --libs tavopkg) -Wl,--enable-new-dtags,-rpath,"$prefix/lib"
if readelf -d "$work/consumer-pc" | grep -q 'NEEDED.*libtavoplatform'; then
    echo "the program needs libtavoplatform itself: it calls the platform"; exit 1
fi
readelf -d "$prefix/lib/libtavopkg.so" | grep -q 'R.*PATH.*\$ORIGIN' \
    || { echo "libtavopkg.so has no \$ORIGIN run path"; exit 1; }
out2=$("$work/consumer-pc")
echo "pkg-config: $out2"

want='{"package":"demo","version":"1.0"} PKG_ERR_INSTALLED_ALREADY PKG_ERR_NOT_INSTALLED 0'
[ "$out" = "$want" ] && [ "$out2" = "$want" ] || { echo "unexpected output"; exit 1; }
# the public headers do not bring libcurl's
if grep -rl 'include *<curl/' "$prefix/include/tavopkg"; then
    echo "a public header includes curl"; exit 1
fi

# the example program, built against the prefix, installs a package in a simulated NAS
cmake -S "$example" -B "$work/example-build" "$@" \
      -DCMAKE_CXX_FLAGS="$flags" >"$work/example-configure.log" 2>&1 \
    || { cat "$work/example-configure.log"; exit 1; }
cmake --build "$work/example-build" >"$work/example-build.log" 2>&1 \
    || { cat "$work/example-build.log"; exit 1; }
run=$(TAVOSIM_NAS_IMAGE="$build/nas-image" "$build/tools/tavo-sandbox" -- /bin/sh -c \
    "tavopkg build '$demo' -o /tmp/demo-clock.tpk >/dev/null &&
     '$work/example-build/tavopkg-example' install /tmp/demo-clock.tpk &&
     '$work/example-build/tavopkg-example' list" 2>&1) || { echo "$run"; exit 1; }
echo "$run"
for line in "step check" "step postinst" "step done 100%" "installed demo-clock 1.0-0001, running" \
            "log: install demo-clock succeeded" "demo-clock 1.0-0001 running" "1 package(s)"; do
    case "$run" in *"$line"*) ;; *) echo "the example did not say: $line"; exit 1 ;; esac
done

# only the interface is exported: no layer-internal C++ symbols leak
if nm -D --defined-only "$prefix/lib/libtavopkg.so" | grep -q ' T .*Util.*logLine'; then
    echo "an internal helper is exported"; exit 1
fi
echo "install check: ok"
