#!/bin/sh
# run-center-test.sh SANDBOX IMAGE GROUP EXAMPLES OUT PROBE
# Runs one group of center_test.py in a fresh simulated NAS; the browser groups' screenshots
# are copied out of it into OUT. PROBE is the crypt_r probe the HTTP group preloads.
set -u
sandbox=$1 image=$2 group=$3 examples=$4 out=$5 probe=$6
here=$(cd "$(dirname "$0")" && pwd)
if [ "$group" != http ]; then
    for need in /usr/bin/chromium /usr/bin/chromedriver; do
        [ -x "$need" ] || { echo "skipped: $need is missing (scripts/setup-deps installs it)"; exit 77; }
    done
    /usr/bin/python3 -c 'import selenium' 2>/dev/null ||
        { echo "skipped: python3-selenium is missing (scripts/setup-deps installs it)"; exit 77; }
fi
# Beside OUT, not in /tmp: other tests walk /tmp while this folder comes and goes.
keep=$(mktemp -d "$(dirname "$out")/center-keep.XXXXXX")
trap 'rm -rf "$keep"' EXIT
TAVOSIM_NAS_IMAGE=$image "$sandbox" --keep "$keep/upper" -- \
    /usr/bin/python3 "$here/center_test.py" "$group" "$examples" /tmp/center-shots "$probe"
rc=$?
if [ -d "$keep/upper/tmp/center-shots" ]; then
    mkdir -p "$out"
    cp "$keep/upper/tmp/center-shots/"*.png "$out/" 2>/dev/null
    echo "screenshots: $out"
fi
exit $rc
