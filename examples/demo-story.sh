#!/bin/sh
# The demo's story, run inside a fresh simulated NAS by ./run-demo: builds the
# example packages with the real tool and walks through their life on the
# machine. Stops at the first step that does not go as told.
set -u

examples=$(cd "$(dirname "$0")" && pwd)
export PATH="/usr/tavo/bin:$PATH"
work=/tmp/demo
mkdir -p "$work/src" "$work/pkgs" "$work/releases" "$work/feed"

if [ -t 1 ]; then bold=$(printf '\033[1m'); dim=$(printf '\033[2m'); off=$(printf '\033[0m')
else bold=""; dim=""; off=""; fi
n=0
server_pid=""

step() {
    n=$((n + 1))
    printf '\n%s== %d. %s%s\n' "$bold" "$n" "$1" "$off"
    shift
    for line in "$@"; do printf '%s   %s%s\n' "$dim" "$line" "$off"; done
}

fail() {
    printf '\n%sdemo: step %d failed: %s%s\n' "$bold" "$n" "$1" "$off" >&2
    [ -n "$server_pid" ] && kill $server_pid 2>/dev/null
    exit 1
}

# A word as a shell user would type it.
quoted() {
    case "$1" in
    *[!A-Za-z0-9_./=:,@+-]*) printf "'%s'" "$1" ;;
    *) printf '%s' "$1" ;;
    esac
}

# Shows a command as a user would type it, then runs it.
run() {
    line=""
    for word in "$@"; do line="$line${line:+ }$(quoted "$word")"; done
    printf '%s$ %s%s\n' "$bold" "$line" "$off"
    "$@"
}

must() { run "$@" || fail "'$*' exited with $?"; }

# A refusal the story expects: the tool must say why and exit with 1.
refused() {
    run "$@"
    rc=$?
    [ "$rc" -eq 1 ] || fail "'$*' should have been refused with exit status 1, got $rc"
    printf '%s   (refused as expected, exit status 1)%s\n' "$dim" "$off"
}

# A copy of an example with another version, for upgrades.
variant() {
    rm -rf "$work/src/$1-$2"
    cp -r "$examples/$1" "$work/src/$1-$2"
    sed -i "s/^version=.*/version=\"$2\"/" "$work/src/$1-$2/INFO"
    echo "$work/src/$1-$2"
}

step "A fresh simulated NAS" \
    "Everything below happens in a throw-away copy of this machine; nothing reaches the host." \
    "The package tool is /usr/tavo/bin/tavopkg, built on libtavopkg."
must tavopkg list

step "The system's signing key, and the strictest trust level" \
    "The first key makes the NAS's key store; from then on package signatures are checked" \
    "for real. Trust level 0 installs only packages signed by the system's own publisher."
must tavopkg keys new lmx-examples --system
must sed -i 's/^pkg_source_trust_level=.*/pkg_source_trust_level="0"/' /etc/tavoinfo.conf
must tavopkg keys list

step "Build the example packages from their source folders, signed" \
    "A source folder holds INFO, package/ (the payload), scripts/, and optionally conf/," \
    "WIZARD_UIFILES/, icons and LICENSE; build packs it into a .tpk file, fills in the" \
    "payload's checksum and size, and with --sign adds a signature as the last member."
for p in demo-clock demo-web demo-notes; do
    must tavopkg build "$examples/$p" -o "$work/pkgs/$p.tpk" --sign lmx-examples
done
clock11=$(variant demo-clock 1.1-0001)
must tavopkg build "$clock11" -o "$work/pkgs/demo-clock-1.1.tpk" --sign lmx-examples

step "Only signed, unchanged packages pass the signature check" \
    "An unsigned build of demo-web, and a signed one with a member added after signing," \
    "are refused; the signed one is accepted."
must tavopkg build "$examples/demo-web" -o "$work/pkgs/unsigned-web.tpk"
refused tavopkg verify "$work/pkgs/unsigned-web.tpk"
refused tavopkg install "$work/pkgs/unsigned-web.tpk"
cp "$work/pkgs/demo-web.tpk" "$work/pkgs/tampered-web.tpk"
echo "extra" > "$work/extra"
must tar rf "$work/pkgs/tampered-web.tpk" -C "$work" extra
refused tavopkg verify "$work/pkgs/tampered-web.tpk"
must tavopkg verify "$work/pkgs/demo-web.tpk"

step "A broken source folder is refused, with the reason" \
    "Here the INFO lacks its maintainer and misspells a key; each finding names its file and line."
rm -rf "$work/src/broken" && cp -r "$examples/demo-clock" "$work/src/broken"
sed -i '/^maintainer=/d' "$work/src/broken/INFO"
echo 'maintainer_ulr="https://example.invalid"' >> "$work/src/broken/INFO"
refused tavopkg build "$work/src/broken" -o "$work/pkgs/broken.tpk"

step "Look into a package file before installing it"
must tavopkg contents "$work/pkgs/demo-web.tpk"
must tavopkg info "$work/pkgs/demo-web.tpk"
refused tavopkg check "$work/pkgs/demo-web.tpk"

step "Install demo-clock, a service that runs a background process, and start it"
must tavopkg install "$work/pkgs/demo-clock.tpk" --start
must tavopkg check "$work/pkgs/demo-web.tpk"

step "Install demo-web, which depends on demo-clock, and demo-notes with its wizard answer" \
    "demo-notes asks for a notebook title in its install wizard; --wizard gives the answer." \
    "It also declares a resource: a hook linked under /usr/local/libexec while it runs."
must tavopkg install "$work/pkgs/demo-web.tpk" --start
must tavopkg install "$work/pkgs/demo-notes.tpk" --start --wizard '{"NOTES_TITLE": "Shopping list"}'
must ls -l /usr/local/libexec/demo/notes-hook/

step "List the installed packages and ask about them"
must tavopkg list
must tavopkg status demo-clock
must tavopkg deps demo-clock
sleep 2
must tavopkg log demo-web

step "Stop the dependency: its dependant stops first"
must tavopkg stop demo-clock
must tavopkg list

step "Upgrade demo-clock to 1.1 from a new package file, then start both again"
must tavopkg install "$work/pkgs/demo-clock-1.1.tpk"
must tavopkg start demo-clock
must tavopkg start demo-web
must tavopkg list

step "Publish a feed and serve it" \
    "An author publishes packages as a feed: plain files that any web server can host." \
    "tavopkg feed judges every package file as an install would and writes the feed" \
    "folder; tavopkg feed serve serves it on 127.0.0.1 for trying. The feed offers" \
    "demo-hello and a newer demo-clock (1.2), signed with the feed's own key."
hello=$(variant demo-hello 1.0-0001)
head -c 786432 /dev/urandom > "$hello/package/share/sample.bin"
must tavopkg build "$hello" -o "$work/releases/demo-hello-1.0-0001.tpk"
clock12=$(variant demo-clock 1.2-0001)
must tavopkg build "$clock12" -o "$work/releases/demo-clock-1.2-0001.tpk"
must tavopkg keys new lmx-feed
# Served before it is written, so that the feed's links can name the port it was given.
serve() {  # folder, file for its output; sets served to its address
    printf '%s$ tavopkg feed serve %s --port 0 &%s\n' "$bold" "$(quoted "$1")" "$off"
    tavopkg feed serve "$1" --port 0 >"$2" 2>"$2.log" &
    server_pid="$server_pid $!"
    i=0
    while ! grep -q '^Feed: ' "$2" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    served=$(sed -n 's|^Feed: \(http://[^/]*\)/feed.json$|\1|p' "$2")
    [ -n "$served" ] || fail "tavopkg feed serve did not start: $(cat "$2.log")"
    echo "   serving $1 at $served"
}
serve "$work/feed" "$work/feed.out"
feed_url=$served
must tavopkg feed "$work/releases" -o "$work/feed" --base-url "$feed_url" --sign lmx-feed
must ls -R "$work/feed"

step "An owner adds the feed" \
    "The machine asks the maker's package server first (here it offers nothing: one" \
    "static file, served the same way), then the feeds in its feeds file, which the" \
    "management interface writes. A feed's key is a known publisher: trust level 1 takes" \
    "its packages, where level 0 takes only the system's own."
mkdir -p "$work/maker/api"
echo '{"packages": []}' > "$work/maker/api/getPackageList.php"
serve "$work/maker" "$work/maker.out"
maker_url=$served
# The system's package server setting points at it (the last key="value" line wins).
echo "package_server=\"$maker_url\"" >> /etc.defaults/tavoinfo.conf
must sed -i 's/^pkg_source_trust_level=.*/pkg_source_trust_level="1"/' /etc/tavoinfo.conf
echo "[{\"feed\": \"$feed_url/feed.json\"}]" > /usr/tavo/etc/packages/feeds
must cat /usr/tavo/etc/packages/feeds
must tavopkg server list --feeds
must tavopkg keys list

step "Install demo-hello from the feed" \
    "The download goes through a task record that the web desktop would show; the tool" \
    "draws its progress. The file's size, MD5 and signature are checked before it installs."
must tavopkg server install demo-hello
must tavopkg list

step "The periodic upgrade check" \
    "The system runs 'tavopkg chkupgradepkg' on a schedule; it finds demo-clock 1.2 in" \
    "the feed and tells the administrators on the desktop. A feed's packages are never" \
    "upgraded by themselves: the owner upgrades them."
must tavopkg chkupgradepkg
must tavopkg settings
printf '   desktop notifications sent:\n'
tail -n 2 /var/tavo/platform/notifications.log | sed 's/^/     /'

step "Bulk stop and start, as at shutdown and boot"
must tavopkg stop-all
must tavopkg start-all
must tavopkg list

step "Uninstall: refused while a package depends on it; then dependant first"
refused tavopkg uninstall demo-clock
must tavopkg uninstall demo-web
must tavopkg uninstall demo-clock
must tavopkg list

step "The package log keeps the history, also of removed packages"
must tavopkg log demo-clock

step "The package center: the web page administrators use" \
    "It serves the page on 127.0.0.1 only, here on a free port (--port 0); a browser on this" \
    "machine opens the address it prints while" \
    "it runs (tools/sandbox -- tavopkg center, see docs/package-center.md)."
tavopkg center --port 0 > "$work/center.out" 2>&1 &
center_pid=$!
i=0
while ! grep -q "http://" "$work/center.out" 2>/dev/null && [ $i -lt 50 ]; do
    sleep 0.1; i=$((i + 1))
done
grep "http://" "$work/center.out" || fail "the package center did not start: $(cat "$work/center.out")"
kill "$center_pid" 2>/dev/null

kill $server_pid 2>/dev/null
printf '\n%sThe demo ran every step successfully.%s\n' "$bold" "$off"
printf 'Try it yourself: tools/sandbox -- /bin/sh, then tavopkg --help.\n'
