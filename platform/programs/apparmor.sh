#!/bin/sh
# AppArmor helper: records the request; fails while the apparmor-fail knob is set.
P=/var/tavo/platform
mkdir -p "$P"
printf '%s\n' "apparmor $*" >> "$P/actions.log"
[ -e "$P/apparmor-fail" ] && exit 1
exit 0
