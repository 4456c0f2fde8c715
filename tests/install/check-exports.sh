#!/bin/sh
# The shared library exports its interface and nothing else: every symbol it
# defines for the dynamic linker lies in one of its two namespaces, and every
# name it exports is declared in a public header.
# Usage: check-exports.sh LIBRARY INCLUDE_DIR
set -eu
lib=$1
include=$2

syms=$(nm -D --defined-only "$lib" | awk '{print $3}')
[ -n "$syms" ] || { echo "no exported symbol in $lib"; exit 1; }

status=0
outside=$(printf '%s\n' "$syms" |
          grep -v -E '^_Z(N|NK|TVN|TIN|TSN)(15TAVOPackageTool|17TAVOPackageServer)' || true)
if [ -n "$outside" ]; then
    echo "exported outside the library's namespaces:"
    printf '%s\n' "$outside" | c++filt
    status=1
fi

# The last name of each exported function or variable, without its arguments.
names=$(printf '%s\n' "$syms" | grep -E '^_ZN' | c++filt |
        sed -e 's/\[abi:[^]]*\]//g' -e 's/(.*//' -e 's/.*:://' -e 's/^~//' | sort -u)
for n in $names; do
    grep -rqw -- "$n" "$include" || { echo "exported but in no public header: $n"; status=1; }
done
exit $status
