"""The package center through plain HTTP: who may do what, and what nobody who can connect may
do to it (slow or many connections, large or malformed bodies, login guessing, probing files)."""

import json
import os
import socket
import stat
import subprocess
import threading
import time
import urllib.error
import urllib.request

from center_support import (ADMIN, HISTORY, LOGINS_SCRIPT, PLAIN, TOOL, WORK, Catalogue, Center,
                            Client, as_user, check, make_package, png_icon, raw_request, sh,
                            wait_for, wait_job)


def busy_port_refused():
    """A port another program listens on is refused with a reason, not taken over."""
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        held.listen()
        port = held.getsockname()[1]
        r = subprocess.run([TOOL, "center", "--port", str(port)], capture_output=True, text=True,
                           timeout=30)
        check(r.returncode == 1 and "cannot listen on 127.0.0.1:%d" % port in r.stderr,
              "a busy port is refused: %s %s" % (r.returncode, r.stderr))


def second_center_refused(center):
    """A second center on the port of one that runs is refused: a port the two shared would
    hand each of them part of the owner's requests."""
    r = subprocess.run([TOOL, "center", "--port", str(center.port)], capture_output=True,
                       text=True, timeout=30)
    check(r.returncode == 1 and "cannot listen on 127.0.0.1:%d" % center.port in r.stderr,
          "a second center on a center's port is refused: %s %s" % (r.returncode, r.stderr))


def refusals(center, admin, pkg):
    """Nothing without a session, a token or the right Host; names and files checked."""
    anon = Client(center.base)
    for method, path, body in (("GET", "/api/packages", None), ("GET", "/api/log", None),
                               ("GET", "/api/catalogue", None),
                               ("POST", "/api/action", {"op": "start", "name": "plain-clock"})):
        status, data, _ = anon.call(method, path, body)
        check(status == 401 and "not logged in" in data["error"]["message"],
              "%s %s without a session: %s %s" % (method, path, status, data))
    change = {"op": "install", "source": "file", "file": pkg}
    for token, what in ((False, "no token"), ("0" * 64, "a wrong token")):
        saved = admin.csrf
        if token:
            admin.csrf = token
        status, data, _ = admin.call("POST", "/api/action", change, token=bool(token))
        admin.csrf = saved
        check(status == 403 and "token" in data["error"]["message"],
              "install with %s refused: %s %s" % (what, status, data))
    status, data, _ = admin.call("POST", "/api/logout", {}, token=False)
    check(status == 403, "logout without the token refused: %s" % status)
    _, data, _ = admin.call("GET", "/api/packages")
    check(data["packages"] == [] and data["jobs"] == [], "nothing ran after the refusals: %s" % data)
    for body, words in (({"op": "start", "name": "../etc"}, "not a package name"),
                        ({"op": "stop", "name": "a:b"}, "not a package name"),
                        ({"op": "stop", "name": ".."}, "not a package name"),
                        ({"op": "uninstall", "name": ""}, "not a package name"),
                        ({"op": "chmod", "name": "plain-clock"}, "unknown operation"),
                        ({"op": "install", "source": "ftp", "name": "plain-clock"},
                         "unknown source"),
                        ({"op": "install", "source": "file", "file": "rel/x.tpk"},
                         "named by its full path"),
                        ({"op": "install", "source": "file", "file": "/etc/passwd"},
                         "not a package")):
        status, data, _ = admin.call("POST", "/api/action", body)
        check(status == 400 and words in data["error"]["message"],
              "%s refused (%s): %s %s" % (body, words, status, data))
    for body, words in (({"desktop": True, "email": False, "auto_update": "sometimes"},
                         "off, all or selected"),
                        ({"desktop": True, "email": False, "auto_update": "selected",
                          "packages": []}, "choose the packages"),
                        ({"desktop": True, "email": False, "auto_update": "selected",
                          "packages": ["a,b"]}, "not a package name: a,b"),
                        ({"desktop": "yes", "email": False, "auto_update": "off"}, "expected")):
        status, data, _ = admin.call("POST", "/api/settings", body)
        check(status == 400 and words in data["error"]["message"],
              "settings %s refused (%s): %s %s" % (body, words, status, data))
    _, data, _ = admin.call("GET", "/api/settings")
    check(data.get("auto_update") == "off" and data.get("desktop_notification") is False,
          "refused settings stored nothing: %s" % data)
    # No package server answers yet: the page is told why, not that it went well.
    status, data, _ = admin.call("GET", "/api/catalogue")
    message = data.get("error", {}).get("message", "")
    check(status == 502 and "could not be asked: no connection to it" in message,
          "the catalogue of a server that does not answer: %s %s" % (status, data))
    status, data, _ = admin.call("GET", "/api/log?name=../x")
    check(status == 400, "log of a bad name refused: %s" % status)
    # No other site may frame the page, run its scripts in it, or read an answer as another type.
    for path in ("/", "/api/session"):
        with urllib.request.urlopen(center.base + path, timeout=30) if path == "/" else \
                admin.opener.open(center.base + path, timeout=30) as r:
            h = r.headers
        csp = h.get("Content-Security-Policy", "")
        check(h.get("X-Frame-Options") == "DENY" and "frame-ancestors 'none'" in csp and
              "default-src 'self'" in csp and "unsafe" not in csp and
              h.get("X-Content-Type-Options") == "nosniff" and
              not h.get("Access-Control-Allow-Origin"), "the headers of %s: %s" % (path, dict(h)))
    status, data, _ = Client(center.base, host="evil.example:80").call("GET", "/api/session")
    check(status == 403 and "127.0.0.1" in data["error"]["message"],
          "other Host refused: %s %s" % (status, data))


def tokens(admin):
    """Only the session's whole token counts: no part of it, nothing more."""
    full = admin.csrf
    for token, ok in ((full, True), (full[:-1], False), (full[:32], False), (full[:1], False),
                      ("", False), (full + "0", False), (full[:-1] + "x", False),
                      (full.upper(), False)):
        saved = admin.csrf
        admin.csrf = token
        status, data, _ = admin.call("POST", "/api/cancel", {"job": 999999})
        admin.csrf = saved
        check((status == 404) if ok else (status == 403 and "token" in data["error"]["message"]),
              "token of %d characters %s: %s %s" % (len(token), "taken" if ok else "refused",
                                                    status, data))


def bad_input(center, admin):
    """Wrong JSON types and malformed bodies: 400 and the one error object, never a 500."""
    port = center.port
    deep = "[" * 200 + "]" * 200
    for path, text in (("/api/action", '{"op": {}}'),
                       ("/api/action", '{"op": "install", "source": "file", "file": [1]}'),
                       ("/api/action", '{"op": "start", "name": 5}'),
                       ("/api/action", '{"op": "install", "name": "x", "wizard": "a"}'),
                       ("/api/action", '{"op": "install", "name": "x", "wizard": {"K": 1}}'),
                       ("/api/action", '{"op": "start", "op": "stop", "name": "x"}'),
                       ("/api/action", '[]'), ("/api/action", '{'), ("/api/action", deep),
                       ("/api/action", '{"op": "start", "name": "x"} {}'),
                       ("/api/login", '{"user": [], "password": "x"}'),
                       ("/api/login", '{"user": "owner", "password": null}'),
                       ("/api/cancel", '{"job": "1"}'), ("/api/cancel", '{"job": -1}'),
                       ("/api/cancel", '{"job": 1.5}'),
                       ("/api/answer", '{"job": 1, "wizard": []}'),
                       ("/api/wizard", '{"file": {}}'),
                       ("/api/settings", '{"desktop": 1, "email": false, "auto_update": "off"}')):
        status, data = raw_request(port, "POST", path, {
            "Content-Type": "application/json", "Content-Length": str(len(text)),
            "Cookie": admin.cookie(), "X-CSRF-Token": admin.csrf}, text.encode())
        err = data.get("error", {}) if isinstance(data, dict) else {}
        check(status == 400 and err.get("status") == 400 and err.get("message") and
              set(data) == {"error"}, "bad input %s %s: %s %s" % (path, text[:60], status, data))


def content_types(center, admin):
    """Exactly JSON (with a UTF-8 charset at most) for requests that change something."""
    body = b'{"job": 999999}'
    for ctype, ok in (("application/json", True), ("application/json; charset=utf-8", True),
                      ("Application/JSON", True), ("application/jsonp", False),
                      ("application/json-seq", False), ("application/json; x=y", False),
                      ("application/json; charset=latin1", False), ("text/plain", False),
                      ("application/x-www-form-urlencoded", False), ("multipart/form-data", False),
                      ("application/octet-stream", False), ("", False)):
        status, data = raw_request(center.port, "POST", "/api/cancel", {
            "Content-Type": ctype, "Content-Length": str(len(body)), "Cookie": admin.cookie(),
            "X-CSRF-Token": admin.csrf}, body)
        check(status == (404 if ok else 415),
              "Content-Type %r %s: %s %s" % (ctype, "taken" if ok else "refused", status, data))


def body_limits(center, admin):
    """Small bodies for JSON, the upload's limit for uploads only; a length is always said."""
    port = center.port
    big = b'{"user": "owner", "password": "' + b"a" * (100 * 1024) + b'"}'
    for path, headers, body, code in (
            ("/api/login", {"Content-Type": "application/json",
                            "Content-Length": str(len(big))}, big, 413),
            ("/api/action", {"Content-Type": "application/json",
                             "Content-Length": str(300 * 1024 ** 2)}, b"", 413),
            ("/api/login", {"Content-Type": "application/json",
                            "Transfer-Encoding": "chunked"}, b"5\r\n{}   \r\n0\r\n\r\n", 411),
            ("/api/login", {"Content-Type": "application/json"}, b"", 411),
            ("/api/action", {"Content-Type": "application/json", "Content-Length": "-1"}, b"",
             400)):
        status, data = raw_request(port, "POST", path, headers, body)
        check(status == code, "body %s %s: %s %s" % (path, headers, status, data))
    status, data = raw_request(port, "GET", "/api/packages", {
        "Content-Length": "4", "Cookie": admin.cookie()}, b"abcd")
    check(status == 400, "a GET with a body is refused: %s %s" % (status, data))
    status, _, _ = admin.call("GET", "/api/session")
    check(status == 200, "the center answers after the refused bodies: %s" % status)


# Run as another user: opens argv[2] connections to port argv[1] that send a request head one
# byte a second; prints how each ended: "answered" (the center answered at once), "closed" (by
# the center, with the seconds it stayed open) or "open" (still open after argv[3] seconds).
TRICKLE_SCRIPT = r"""
import json, socket, sys, time, select
port, count, limit = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
head = b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port + b"X-Slow: " + b"a" * 4000
socks, result, t0 = [], {}, time.time()
for i in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    socks.append(s)
# Time for the center to take or refuse each.
time.sleep(1.0)
for i, s in enumerate(socks):
    r, _, _ = select.select([s], [], [], 0)
    if r:
        data = s.recv(65536)
        result[i] = ["answered", data.decode(errors="replace").split("\r\n")[0]]
print("ready", flush=True, file=sys.stderr)
sent = 0
while time.time() - t0 < limit and len(result) < count:
    for i, s in enumerate(socks):
        if i in result:
            continue
        try:
            s.send(head[sent:sent + 1])
        except OSError:
            result[i] = ["closed", round(time.time() - t0)]
            continue
        r, _, _ = select.select([s], [], [], 0)
        if r:
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            result[i] = ["closed", round(time.time() - t0)] if not data else ["answered", data.decode(errors="replace").split("\r\n")[0]]
    sent = min(sent + 1, len(head) - 1)
    time.sleep(1.0)
for i in range(count):
    result.setdefault(i, ["open", round(time.time() - t0)])
print(json.dumps([result[i] for i in range(count)]))
"""


def slow_clients(center, admin):
    """Another user who trickles request heads over many connections: only a few of them are
    taken, each is cut once its head is overdue, and the owner's page is answered meanwhile."""
    import pwd
    pw = pwd.getpwnam(PLAIN[0])

    def drop():
        os.setgroups([])
        os.setgid(pw.pw_gid)
        os.setuid(pw.pw_uid)
    count = 60
    trickler = subprocess.Popen(["/usr/bin/python3", "-c", TRICKLE_SCRIPT, str(center.port),
                                 str(count), "45"], preexec_fn=drop, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, cwd="/")
    ready = trickler.stderr.readline()
    check(ready.strip() == "ready", "the slow client connected: %r" % ready)
    status, _, _ = admin.call("GET", "/api/packages", timeout=30)
    check(status == 200, "the owner's page is answered while the slow client waits: %s" % status)
    out, err = trickler.communicate(timeout=120)
    try:
        ends = json.loads(out)
    except ValueError:
        check(False, "the slow client's report: %r %r" % (out, err))
        return
    refused = [e for e in ends if e[0] == "answered" and " 503 " in e[1] + " "]
    cut = [e for e in ends if e[0] == "closed"]
    check(len(refused) >= count - 8 and len(refused) <= count - 1,
          "only a few connections of one client are taken: %d of %d refused at once" %
          (len(refused), count))
    check(not [e for e in ends if e[0] == "open"] and len(cut) >= 1,
          "every trickling head was cut: %s" % ends)


def sessions_per_user(center, admin):
    """A user's logins never end another user's session: each user's oldest make room."""
    first = Client(center.base)
    first.login(*PLAIN)
    got = as_user(PLAIN[0], LOGINS_SCRIPT, center.base, json.dumps([list(PLAIN)] * 70))
    check(isinstance(got, list) and all(s == 200 for s, _ in got),
          "seventy logins of the plain user: %s" % (got if not isinstance(got, list) else
                                                     [s for s, _ in got]))
    status, _, _ = admin.call("GET", "/api/session")
    check(status == 200, "the administrator's session outlived them: %s" % status)
    status, _, _ = first.call("GET", "/api/session")
    check(status == 401, "the plain user's oldest session made room: %s" % status)


def idle_sessions(center):
    """A session ends after eight idle hours, and not before."""
    c = Client(center.base)
    c.login(*ADMIN)
    start = center.now()
    for offset, code in ((8 * 3600 - 1, 200), (2 * 8 * 3600 - 2, 200), (3 * 8 * 3600, 401)):
        center.set_clock(start + offset)
        status, _, _ = c.call("GET", "/api/session")
        check(status == code, "a session idle until +%d s answers %d: %s" % (offset, code, status))


def logins(center, crypt_log):
    """Equal work for every answer, the same words, and back-off per name and per client."""
    # Every answer costs one hash of the users' own kind.
    shadow = dict(l.split(":")[:2] for l in open("/etc/shadow") if ":" in l)
    real = shadow[ADMIN[0]]

    def kind(setting, full_hash):
        parts = setting.split("$")
        return parts[:-2] if full_hash else parts[:-1]
    sh("usermod", "-L", PLAIN[0])  # a locked hash: no match, the same work
    for user, password in ((ADMIN[0], "wrong"), ("nobody-here", "x"), (ADMIN[0] + "\0x", ADMIN[1]),
                           (ADMIN[0], ADMIN[1] + "\0junk"), (ADMIN[0] + " ", ADMIN[1]),
                           ("OWNER", ADMIN[1]), (PLAIN[0], PLAIN[1]), ("-rf", "x")):
        open(crypt_log, "w").close()
        status, data, _ = Client(center.base).login(user, password)
        check(status == 401 and data["error"]["message"] ==
              "login failed: wrong user name or password",
              "login %r/%r refused: %s %s" % (user, password, status, data))
        calls = open(crypt_log).read().split()
        check(len(calls) == 1 and kind(calls[0], calls[0] == real) == kind(real, True),
              "login %r cost one hash of the users' kind: %s (theirs: %s)" %
              (user, calls, kind(real, True)))
    sh("usermod", "-U", PLAIN[0])
    status, _, _ = Client(center.base).login(*ADMIN)
    check(status == 200, "the owner logs in: %s" % status)
    # Guesses at one name back off, whoever sends them, but for a client that proved it.
    wrong = [[ADMIN[0], "guess-%d" % i] for i in range(5)]
    got = as_user(PLAIN[0], LOGINS_SCRIPT, center.base, json.dumps(wrong + [list(ADMIN)]))
    check([s for s, _ in got] == [401] * 5 + [429] and "try again in" in
          got[-1][1]["error"]["message"], "the right password waits after five misses: %s" % got)
    status, data, _ = Client(center.base).login(*ADMIN)
    check(status == 200, "the owner's own client is not held back by others' guesses: %s %s" %
          (status, data))
    got = as_user(PLAIN[0], LOGINS_SCRIPT, center.base, json.dumps([list(ADMIN)]))
    check(got[0][0] == 429, "still held back for the guessing client: %s" % got)
    center.set_clock(center.now() + 3600)
    got = as_user(PLAIN[0], LOGINS_SCRIPT, center.base, json.dumps([list(ADMIN)]))
    check(got[0][0] == 200, "the back-off ends: %s" % got)
    # One client guessing many names backs off too; the others do not.
    names = [["user-%d" % i, "x"] for i in range(10)]
    got = as_user(PLAIN[0], LOGINS_SCRIPT, center.base, json.dumps(names + [list(PLAIN)]))
    check([s for s, _ in got] == [401] * 10 + [429], "a client guessing names backs off: %s" %
          [s for s, _ in got])
    status, _, _ = Client(center.base).login(*PLAIN)
    check(status == 200, "another client is not held back: %s" % status)
    center.set_clock(center.now() + 3600)


def wizard_files(center, admin, guest, examples):
    """The wizard of a package file: administrators only, the file read with their rights, and
    the center answering others while a wizard script runs."""
    pub = os.path.join(WORK, "pub")
    pages = [{"step_title": "One", "items": [{"type": "textfield", "subitems": [
        {"key": "ONE", "desc": "One"}]}]}]
    readable = make_package(examples, "wiz-clock", wizard=pages, out_dir=pub)
    status, data, _ = guest.call("POST", "/api/wizard", {"file": readable})
    check(status == 403 and "administrators" in data["error"]["message"],
          "a plain user gets no wizard: %s %s" % (status, data))
    status, data, _ = admin.call("POST", "/api/wizard", {"file": readable, "lang": "enu"})
    check(status == 200 and data.get("name") == "wiz-clock" and data.get("pages") == pages and
          len(data.get("upload", "")) == 64, "the owner's readable file: %s %s" % (status, data))
    # What the owner may not read is one answer, whatever is there.
    secret = "/root/center-secret"
    os.makedirs(secret, mode=0o700, exist_ok=True)
    os.chmod(secret, 0o700)
    sh("cp", readable, secret + "/pkg.tpk")
    with open(secret + "/notes.txt", "w") as f:
        f.write("not a package\n")
    private = os.path.join(WORK, "private.tpk")
    sh("cp", readable, private)
    os.chmod(private, 0o600)
    fifo = os.path.join(WORK, "pipe.tpk")
    os.mkfifo(fifo, 0o666)
    answers = []
    for path in (secret + "/pkg.tpk", secret + "/nothing.tpk", secret + "/notes.txt",
                 secret, private, "/nonexistent/x.tpk", fifo):
        status, data, _ = admin.call("POST", "/api/wizard", {"file": path}, timeout=30)
        answers.append((status, data.get("error", {}).get("message", "").replace(path, "F")))
    check(len(set(answers)) == 1 and answers[0][0] == 400 and "may not read it" in answers[0][1],
          "no such file and not readable answer alike: %s" % answers)
    # A wizard script that waits: the center answers meanwhile, and then gives its pages.
    started, release = os.path.join("/tmp", "wizard-started"), os.path.join("/tmp", "wizard-go")
    script = ("#!/bin/sh\ntouch %s\ni=0\nwhile [ ! -e %s ] && [ $i -lt 500 ]; do sleep 0.1; "
              "i=$((i+1)); done\necho '%s' > \"$TAVOPKG_TEMP_LOGFILE\"\n" %
              (started, release, json.dumps(pages)))
    slow = make_package(examples, "slow-wizard", wizard_script=script, out_dir=pub)
    result = {}
    t = threading.Thread(target=lambda: result.update(
        zip(("status", "data", "headers"), admin.call("POST", "/api/wizard", {"file": slow},
                                                      timeout=120))))
    t.start()
    check(wait_for(lambda: os.path.exists(started), 60), "the wizard script runs")
    status, data, _ = admin.call("GET", "/api/packages", timeout=20)
    check(status == 200, "the package list is answered while a wizard script runs: %s" % status)
    open(release, "w").close()
    t.join(timeout=120)
    check(result.get("status") == 200 and result["data"].get("pages") == pages,
          "the script's pages: %s" % result)


def open_links(center, admin, examples):
    """Open goes to the package's own page as its INFO names it, and never off this NAS."""
    with open("/etc/tavoinfo.conf", "a") as f:
        f.write('admin_port="5000"\nsecure_admin_port="5001"\n')
    cases = (("link-port", ['adminport="8080"', 'adminurl="/app/"'], "http://{h}:8080/app/"),
             ("link-https", ['adminprotocol="https"', 'adminport="8443"'], "https://{h}:8443/"),
             ("link-system", ['adminurl="/webman/x/"'], "http://{h}:5000/webman/x/"),
             ("link-system-tls", ['adminprotocol="https"', 'adminurl="/s/"'], "https://{h}:5001/s/"),
             ("link-query", ['adminport="8080"', 'adminurl="/x?y=//z"'], "http://{h}:8080/x?y=//z"),
             ("link-backslash", ['adminport="8080"', 'adminurl="/\\evil.example/"'], None),
             ("link-double", ['adminport="8080"', 'adminurl="//evil.example/"'], None),
             ("link-absolute", ['adminurl="http://evil.example/"'], None),
             ("link-script", ['adminurl="javascript:alert(1)"'], None),
             ("link-blank", ['adminport="8080"', 'adminurl="/ /evil.example"'], None),
             ("link-percent", ['adminport="8080"', 'adminurl="/%zz"'], None),
             ("link-encoded", ['adminport="8080"', 'adminurl="/%5C%5Cevil.example"'],
              "http://{h}:8080/%5C%5Cevil.example"),
             ("link-ftp", ['adminprotocol="ftp"', 'adminport="21"', 'adminurl="/"'], None),
             ("link-none", [], None))
    for name, info, _ in cases:
        pkg = make_package(examples, name, info=info)
        r = subprocess.run([TOOL, "install", pkg, "--json"], capture_output=True, text=True)
        check(r.returncode == 0, "%s installs: %s" % (name, r.stderr[-300:]))
    for host in ("127.0.0.1", "localhost"):
        c = admin if host == "127.0.0.1" else Client(center.base, host="localhost:%d" % center.port)
        if c is not admin:
            c.opener = admin.opener  # the same session, reached by the other name
        _, data, _ = c.call("GET", "/api/packages")
        got = {p["name"]: p.get("open") for p in data.get("packages", [])}
        for name, _, want in cases:
            want = want.format(h=host) if want else None
            check(got.get(name) == want, "Open of %s at %s: %s, not %s" % (name, host,
                                                                            got.get(name), want))
    for name, _, _ in cases:
        subprocess.run([TOOL, "uninstall", name], capture_output=True)


def server_waits(center, admin, guest, examples):
    """What waits on the package server (an icon whose server does not answer, the catalogue
    asked again) holds up neither the owner's package list nor the catalogue; icons are PNG or
    JPEG, nothing else."""
    import base64
    pkg = make_package(examples, "icon-clock")
    hung = socket.socket()
    hung.bind(("127.0.0.1", 0))
    hung.listen()
    held = []
    threading.Thread(target=lambda: held.append(hung.accept()[0]), daemon=True).start()
    jpeg = b"\xff\xd8\xff\xe0" + b"\0" * 60 + b"\xff\xd9"
    where = "http://127.0.0.1:%d/icon.png" % hung.getsockname()[1]
    server = Catalogue(examples, [
        ("icon-clock", "Icon Clock", pkg, "1.0-0001", {"thumbnail": [where]}),
        ("icon-png", "Icon PNG", pkg, "1.0-0001",
         {"thumbnail": [base64.b64encode(png_icon()).decode()]}),
        ("icon-jpeg", "Icon JPEG", pkg, "1.0-0001", {"thumbnail": [base64.b64encode(jpeg).decode()]}),
        ("icon-text", "Icon Text", pkg, "1.0-0001",
         {"thumbnail": [base64.b64encode(b"<svg onload=alert(1)></svg>").decode()]})])
    try:
        status, data, _ = admin.call("GET", "/api/catalogue?refresh=1")
        check(status == 200 and len(data.get("packages", [])) == 4, "the catalogue: %s %s" %
              (status, data))
        asked = server.requests("getPackageList")
        got = {}
        t = threading.Thread(target=lambda: got.update(
            zip(("status", "data"), guest.call("GET", "/api/icon?offer=icon-clock&v=1.0-0001",
                                              timeout=120)[:2])))
        t.start()
        check(wait_for(lambda: held, 60), "the icon's server was asked")
        for path in ("/api/packages", "/api/catalogue", "/api/details?name=plain-clock"):
            status, data, _ = admin.call("GET", path, timeout=10)
            check(status == 200, "%s is answered while an icon's server does not answer: %s %s"
                  % (path, status, data))
        status, data, _ = guest.call("GET", "/api/catalogue?refresh=1", timeout=30)
        check(status == 200 and server.requests("getPackageList") == asked,
              "a plain user's catalogue is the copy the NAS keeps: %s, asked %d times" %
              (status, server.requests("getPackageList") - asked))
        held[0].close()
        t.join(timeout=120)
        check(got.get("status") == 404, "an icon that did not come: %s" % got)
        status, _, _ = guest.call("GET", "/api/icon?offer=icon-clock&v=1.0-0001", timeout=10)
        check(status == 404 and len(held) == 1, "a failed icon is not fetched again at once: %s"
              " (%d fetches)" % (status, len(held)))
        for name, want, body in (("icon-png", "image/png", png_icon()),
                                 ("icon-jpeg", "image/jpeg", jpeg), ("icon-text", None, None)):
            req = urllib.request.Request(center.base + "/api/icon?offer=" + name)
            try:
                with guest.opener.open(req, timeout=30) as r:
                    answer = (r.status, r.headers.get("Content-Type"), r.read())
            except urllib.error.HTTPError as e:
                answer = (e.code, None, None)
            except OSError as e:  # no answer in time
                answer = (0, str(e), None)
            check(answer == ((200, want, body) if want else (404, None, None)),
                  "the icon of %s: %s" % (name, answer[:2]))
    finally:
        for c in held:
            c.close()
        hung.close()
        server.stop()


def what_others_see(center, admin, guest, examples):
    """A plain user sees which operations ran and how they ended, not the file the administrator
    named nor what the package's scripts said."""
    import pwd
    mine = os.path.join(WORK, "owner-only")
    os.makedirs(mine, mode=0o700)
    pw = pwd.getpwnam(ADMIN[0])
    secrets = ("the-secret-line", "the-secret-message", mine)
    failing = make_package(examples, "talk-fail", out_dir=mine,
                           postinst="#!/bin/sh\necho the-secret-line\nexit 1\n")
    talking = make_package(examples, "talk-ok", out_dir=mine,
                           postinst="#!/bin/sh\necho the-secret-message > \"$TAVOPKG_TEMP_LOGFILE\"\n")
    for path in (mine, failing, talking):
        os.chown(path, pw.pw_uid, pw.pw_gid)
    for pkg, name in ((failing, "talk-fail"), (talking, "talk-ok")):
        status, data, _ = admin.call("POST", "/api/action",
                                     {"op": "install", "source": "file", "file": pkg})
        check(status == 200, "%s is queued: %s %s" % (name, status, data))
        wait_job(admin, name, "install")
    for client, sees in ((admin, True), (guest, False)):
        for path in ("/api/jobs", "/api/packages"):
            _, data, _ = client.call("GET", path)
            jobs = [j for j in data.get("jobs", []) if j["name"] in ("talk-fail", "talk-ok")]
            text = json.dumps(jobs)
            check([j["state"] for j in jobs] == ["failed", "done"] and
                  all((s in text) == sees for s in secrets),
                  "%s of %s %s what the owner named and the scripts said: %s" %
                  (path, "the owner" if sees else "a plain user", "has" if sees else "lacks",
                   text[:600]))
    subprocess.run([TOOL, "uninstall", "talk-ok"], capture_output=True)
    subprocess.run([TOOL, "uninstall", "talk-fail"], capture_output=True)


def dependants(center, admin, examples):
    """Uninstall names the packages that need it; the page can ask which ones run."""
    pkg = make_package(examples, "needs-plain", info=['install_dep_packages="plain-clock"'])
    subprocess.run([TOOL, "start", "plain-clock"], capture_output=True)
    r = subprocess.run([TOOL, "install", pkg, "--start"], capture_output=True, text=True)
    check(r.returncode == 0, "needs-plain installs: %s" % r.stderr[-300:])
    status, data, _ = admin.call("POST", "/api/action", {"op": "uninstall", "name": "plain-clock"})
    check(status == 409 and "needs-plain depends on it" in data["error"]["message"],
          "uninstall refused, naming the dependant: %s %s" % (status, data))
    status, data, _ = admin.call("GET", "/api/dependants?name=plain-clock")
    check(status == 200 and data.get("installed") == ["needs-plain"] and
          data.get("running") == ["needs-plain"], "the dependants of plain-clock: %s" % data)
    subprocess.run([TOOL, "uninstall", "needs-plain"], capture_output=True)


def failed_configuration(admin, examples):
    """A package whose postinst failed is shown as not configured, with why and how to finish it;
    the others are not."""
    pkg = make_package(examples, "unset-clock", postinst="#!/bin/sh\necho no settings\nexit 1\n")
    r = subprocess.run([TOOL, "install", pkg], capture_output=True, text=True)
    check(r.returncode != 0, "the failing postinst fails the install: %s" % r.stderr[-300:])
    _, data, _ = admin.call("GET", "/api/packages")
    got = {p["name"]: p for p in data.get("packages", [])}
    one = got.get("unset-clock", {})
    problem = one.get("problem", "")
    check(one.get("configured") is False and "not configured: its postinst failed" in problem and
          "tavopkg configure unset-clock" in problem,
          "a failed configuration is shown with its reason: %s" % one)
    check(all(p.get("configured", True) is not False for n, p in got.items()
              if n != "unset-clock"), "only it is not configured: %s" % list(got.values()))
    subprocess.run([TOOL, "uninstall", "unset-clock"], capture_output=True)


def history(center, admin, examples):
    """The list of operations outlives the center, root's alone; what ran when it was killed
    is shown as interrupted."""
    st = os.stat(HISTORY)
    check(stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == 0 and
          stat.S_IMODE(os.stat(os.path.dirname(HISTORY)).st_mode) == 0o700,
          "the history is root's alone: %o" % st.st_mode)
    _, before, _ = admin.call("GET", "/api/jobs")
    center.stop()
    center.__init__(port=center.port)
    again = Client(center.base)
    again.login(*ADMIN)
    _, after, _ = again.call("GET", "/api/jobs")
    keep = ("id", "op", "name", "state", "step")
    check([{k: j.get(k) for k in keep} for j in after["jobs"]] ==
          [{k: j.get(k) for k in keep} for j in before["jobs"]],
          "the operations are listed after a restart: %s" % after["jobs"][-3:])
    # Killed while an install runs: shown as interrupted, with the package's state.
    go = os.path.join("/tmp", "postinst-go")
    pkg = make_package(examples, "held-clock", postinst="#!/bin/sh\ni=0\nwhile [ ! -e %s ] && "
                       "[ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\nexit 0\n" % go,
                       out_dir=os.path.join(WORK, "pub"))
    status, data, _ = again.call("POST", "/api/action", {"op": "install", "source": "file",
                                                         "file": pkg})
    check(status == 200, "the held install is queued: %s %s" % (status, data))
    check(wait_job(again, "held-clock", "install", 60, ("running",)), "the held install runs")
    center.stop(kill=True)
    open(go, "w").close()
    center.__init__(port=center.port)
    again = Client(center.base)
    again.login(*ADMIN)
    job = wait_job(again, "held-clock", "install", 10, ("interrupted",))
    check(job and "stopped while" in job["error"]["message"] and "held-clock" in job["after"],
          "the install the center was killed in is interrupted: %s" % job)
    return again


def uploads(center, admin, guest, examples):
    """Uploads: an administrator's with the token, within the limit, kept privately, removed
    after the install."""
    sent = make_package(examples, "sent-clock")
    with open(sent, "rb") as f:
        body = f.read()

    def upload(client, data, ctype="application/octet-stream", token=True, length=None):
        headers = {"Content-Type": ctype,
                   "Content-Length": str(len(data) if length is None else length)}
        if token:
            headers["X-CSRF-Token"] = client.csrf
        if client.cookie():
            headers["Cookie"] = client.cookie()
        return raw_request(center.port, "POST", "/api/upload?lang=enu", headers, data)

    def upload_dirs():
        return [d for d in os.listdir("/tmp") if d.startswith("tavopkg-center-upload.")]
    before = upload_dirs()
    for client, kw, code, words in ((admin, {"token": False}, 403, "token"),
                                    (guest, {}, 403, "administrators"),
                                    (admin, {"ctype": "text/plain"}, 415, ""),
                                    (admin, {"ctype": "application/octet-stream; x=y"}, 415, ""),
                                    (admin, {"length": 2 * 1024 ** 3, "data": b""}, 413, ""),
                                    (admin, {"data": b"not a package"}, 400, "not a package")):
        data = kw.pop("data", body)
        status, answer = upload(client, data, **kw)
        check(status == code and words in json.dumps(answer),
              "upload %s refused with %d: %s %s" % (kw, code, status, answer))
    check(upload_dirs() == before, "refused uploads left nothing: %s" % upload_dirs())
    status, answer = upload(admin, body)
    check(status == 200 and answer.get("name") == "sent-clock" and
          len(answer.get("upload", "")) == 64, "upload accepted: %s %s" % (status, answer))
    dirs = [d for d in upload_dirs() if d not in before]
    check(len(dirs) == 1 and os.listdir("/tmp/" + dirs[0]) == ["package.tpk"] and
          os.stat("/tmp/" + dirs[0]).st_mode & 0o777 == 0o700 and
          os.stat("/tmp/%s/package.tpk" % dirs[0]).st_mode & 0o777 == 0o600,
          "kept privately under the center's own name: %s" % dirs)
    for upload_id in ("0" * 64, "../" + dirs[0] if dirs else "x"):
        status, data, _ = admin.call("POST", "/api/action",
                                     {"op": "install", "source": "upload", "upload": upload_id})
        check(status == 400 and "no such uploaded package file" in data["error"]["message"],
              "unknown upload %s refused: %s %s" % (upload_id, status, data))
    status, data, _ = admin.call("POST", "/api/action", {"op": "install", "source": "upload",
                                                         "upload": answer.get("upload")})
    check(status == 200, "install of the upload accepted: %s %s" % (status, data))
    job = wait_job(admin, "sent-clock", "install")
    check(job and job["state"] == "done", "the upload installed: %s" % job)
    check(not [d for d in upload_dirs() if d in dirs], "the upload was removed after: %s" %
          upload_dirs())


def rights_and_queue(center, admin, guest, pkg):
    """The plain user may look but not act; operations on one package wait their turn."""
    change = {"op": "install", "source": "file", "file": pkg}
    status, data, _ = admin.call("POST", "/api/action", change)
    check(status == 200 and data["job"] >= 1, "administrator's install accepted: %s %s" %
          (status, data))
    job = wait_job(admin, "plain-clock", "install")
    check(job and job["state"] == "done" and job["step"] == "installed",
          "install ends at installed: %s" % job)
    status, data, _ = guest.call("GET", "/api/packages")
    check(status == 200 and [p["name"] for p in data["packages"]] == ["plain-clock"],
          "plain user sees the packages: %s" % data)
    for path, body in (("/api/action", {"op": "start", "name": "plain-clock"}),
                       ("/api/action", {"op": "stop", "name": "plain-clock"}),
                       ("/api/action", {"op": "uninstall", "name": "plain-clock"}),
                       ("/api/action", {"op": "install", "source": "server",
                                        "name": "plain-clock"}),
                       ("/api/action", {"op": "install", "source": "file", "file": pkg}),
                       ("/api/cancel", {"job": 1}),
                       ("/api/answer", {"job": 1, "wizard": {}}),
                       ("/api/wizard", {"file": pkg}),
                       ("/api/upgrade-check", {}),
                       ("/api/settings", {"desktop": True, "email": True, "auto_update": "all"})):
        status, data, _ = guest.call("POST", path, body)
        check(status == 403 and "only members of the administrators group" in
              data["error"]["message"] and "guest" in data["error"]["message"],
              "plain user refused %s: %s %s" % (body, status, data))
    # Taken out of the group, an administrator's open session loses the right at once.
    sh("gpasswd", "-d", ADMIN[0], "administrators")
    status, data, _ = admin.call("POST", "/api/action", {"op": "stop", "name": "plain-clock"})
    check(status == 403, "removed administrator refused: %s %s" % (status, data))
    sh("gpasswd", "-a", ADMIN[0], "administrators")
    _, data, _ = admin.call("GET", "/api/jobs")
    check(len(data["jobs"]) == 1, "no refused request queued anything: %s" % data["jobs"])
    for op in ("stop", "start", "stop", "start"):
        admin.call("POST", "/api/action", {"op": op, "name": "plain-clock"})
    _, data, _ = admin.call("GET", "/api/jobs")
    states = [j["state"] for j in data["jobs"][1:]]
    check(states.count("running") <= 1 and "waiting" in states,
          "later operations on one package wait: %s" % states)
    last = data["jobs"][-1]
    check(last["state"] == "waiting" and last["cancellable"], "last one waits: %s" % last)
    status, data, _ = admin.call("POST", "/api/cancel", {"job": last["id"]}, token=False)
    check(status == 403 and "token" in data["error"]["message"],
          "cancel without the token refused: %s %s" % (status, data))
    status, data, _ = admin.call("POST", "/api/cancel", {"job": last["id"]})
    check(status == 200, "waiting operation cancelled: %s %s" % (status, data))
    deadline = time.time() + 60
    while time.time() < deadline:
        _, data, _ = admin.call("GET", "/api/jobs")
        if all(j["state"] in ("done", "failed", "cancelled") for j in data["jobs"]):
            break
        time.sleep(0.2)
    check([j["state"] for j in data["jobs"]] == ["done"] * 4 + ["cancelled"],
          "queued operations all ran, in order, but the cancelled one: %s" % data["jobs"])
    cancelled = data["jobs"][-1]
    check(cancelled["error"]["message"] == "cancelled before it began; nothing was changed"
          and cancelled["after"].startswith("plain-clock 1.0-0001 is installed ("),
          "the cancelled one says what it left: %s" % cancelled)
    _, data, _ = admin.call("GET", "/api/packages")
    check(data["packages"][0]["status"] == "stopped", "last one wins: %s" % data["packages"])
    for job, code, words in ((cancelled["id"] - 1, 409, "has ended already"),
                             (9999, 404, "no operation 9999"), ("1", 400, "expected")):
        status, data, _ = admin.call("POST", "/api/cancel", {"job": job})
        check(status == code and words in data["error"]["message"],
              "cancel of %r refused: %s %s" % (job, status, data))


def test_http(examples, probe):
    pkg = make_package(examples, "plain-clock")
    busy_port_refused()
    crypt_log = os.path.join(WORK, "crypt.log")
    env = dict(os.environ, LD_PRELOAD=probe, TAVO_CRYPT_LOG=crypt_log,
               ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
    center = Center(env=env)
    try:
        admin = Client(center.base)
        status, data, headers = admin.login(*ADMIN)
        check(status == 200 and data["admin"] is True, "administrator logs in: %s" % data)
        cookie = headers.get("Set-Cookie", "")
        check("HttpOnly" in cookie and "SameSite=Strict" in cookie,
              "session cookie is HttpOnly and SameSite=Strict: " + cookie)
        check(len(data.get("csrf", "")) == 64, "a 256-bit token: %s" % data.get("csrf"))
        guest = Client(center.base)
        status, data, _ = guest.login(*PLAIN)
        check(status == 200 and data["admin"] is False, "plain user logs in: %s" % data)

        second_center_refused(center)
        refusals(center, admin, pkg)
        tokens(admin)
        bad_input(center, admin)
        content_types(center, admin)
        body_limits(center, admin)
        logins(center, crypt_log)
        sessions_per_user(center, admin)
        idle_sessions(center)
        admin.login(*ADMIN)
        guest.login(*PLAIN)
        rights_and_queue(center, admin, guest, pkg)
        wizard_files(center, admin, guest, examples)
        what_others_see(center, admin, guest, examples)
        dependants(center, admin, examples)
        failed_configuration(admin, examples)
        open_links(center, admin, examples)
        server_waits(center, admin, guest, examples)
        uploads(center, admin, guest, examples)
        slow_clients(center, admin)
        admin = history(center, admin, examples)
        status, _, _ = admin.call("POST", "/api/logout", {})
        check(status == 200, "logout with the token")
        status, _, _ = admin.call("GET", "/api/packages")
        check(status == 401, "session gone after logout: %s" % status)
    finally:
        center.stop()
