#!/bin/sh
# Code-signing tool: --verify FILE, --addserver KEYRINGS URL, --delserver URL.
P=/var/tavo/platform
mkdir -p "$P/codesign"
case "$1" in
    --verify)
        printf '%s\n' "codesign --verify $2" >> "$P/actions.log"
        status=0
        if [ -f "$P/codesign/verify-status" ]; then
            status=$(head -n 1 "$P/codesign/verify-status")
            case "$status" in
                ''|*[!0-9]*) status=0 ;;
            esac
        fi
        exit "$status"
        ;;
    --addserver)
        # The caller deletes its keyrings file afterwards: keep a copy.
        n=1
        while [ -e "$P/codesign/keyrings-$n.json" ]; do n=$((n + 1)); done
        [ -f "$2" ] && cp "$2" "$P/codesign/keyrings-$n.json"
        printf '%s\n' "codesign --addserver $2 $3" >> "$P/actions.log"
        exit 0
        ;;
    --delserver)
        printf '%s\n' "codesign --delserver $2" >> "$P/actions.log"
        exit 0
        ;;
esac
echo "codesign.php: unknown command $1" >&2
exit 1
