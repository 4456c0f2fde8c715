#!/usr/bin/python3
"""The package center, tested in a fresh simulated NAS (run it through tools/sandbox).

    center_test.py http|browser EXAMPLES_DIR SHOT_DIR

http:    the refusals, as plain HTTP requests: no session, no token, a user who is
         not an administrator, bad names, other hosts.
browser: headless chromium through selenium: log in, install from the package
         server with a moving progress bar, stop, start, uninstall, a failing postinst,
         a wizard whose answers reach the script; screenshots go to SHOT_DIR.
"""

import http.client
import http.cookiejar
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

TOOL = "/usr/tavo/bin/tavopkg"
WORK = "/tmp/center-test"
ADMIN = ("owner", "owner-pass-1")
PLAIN = ("guest", "guest-pass-2")

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL: " + what, flush=True)
    return cond


def sh(*cmd, **kw):
    return subprocess.run(cmd, check=True, text=True, capture_output=True, **kw).stdout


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


def add_users():
    for user, password, admin in (ADMIN + (True,), PLAIN + (False,)):
        sh("useradd", "-M", "-s", "/bin/sh", user)
        subprocess.run(["chpasswd"], input="%s:%s\n" % (user, password), text=True, check=True)
        if admin:
            sh("gpasswd", "-a", user, "administrators")


def make_package(examples, name, version="1.0-0001", postinst=None, wizard=None, pad=0,
                 displayname=None):
    """A copy of demo-clock under another name; its package file."""
    src = os.path.join(WORK, "src", name)
    shutil.copytree(os.path.join(examples, "demo-clock"), src)
    info = os.path.join(src, "INFO")
    with open(info) as f:
        text = f.read()
    text = text.replace('package="demo-clock"', 'package="%s"' % name)
    text = text.replace('version="1.0-0001"', 'version="%s"' % version)
    text = text.replace('displayname="Demo Clock"',
                        'displayname="%s"' % (displayname or name.replace("-", " ").title()))
    with open(info, "w") as f:
        f.write(text)
    # demo-clock's service names itself in its files: a copy of it gets its own.
    for root, _, files in os.walk(src):
        for fn in files:
            p = os.path.join(root, fn)
            with open(p, "rb") as f:
                data = f.read()
            if b"demo-clock" in data and fn != "INFO":
                with open(p, "wb") as f:
                    f.write(data.replace(b"demo-clock", name.encode()))
    if postinst is not None:
        p = os.path.join(src, "scripts", "postinst")
        with open(p, "w") as f:
            f.write(postinst)
        os.chmod(p, 0o755)
    if wizard is not None:
        os.makedirs(os.path.join(src, "WIZARD_UIFILES"))
        with open(os.path.join(src, "WIZARD_UIFILES", "install_uifile"), "w") as f:
            json.dump(wizard, f)
    if pad:
        os.makedirs(os.path.join(src, "package", "share"), exist_ok=True)
        with open(os.path.join(src, "package", "share", "pad.bin"), "wb") as f:
            f.write(os.urandom(pad))
    out = os.path.join(WORK, "server", "%s-%s.tpk" % (name, version))
    sh(TOOL, "build", src, "-o", out)
    return out


def serve_catalogue(examples, files):
    """The demo's package server on 127.0.0.1, offering the package files."""
    port_file = os.path.join(WORK, "port")
    server = subprocess.Popen(["/usr/bin/python3", os.path.join(examples, "serve-catalogue.py"),
                               os.path.join(WORK, "server"), port_file, "--lifetime", "600"],
                              stderr=subprocess.DEVNULL)
    for _ in range(100):
        if os.path.exists(port_file) and open(port_file).read().strip():
            break
        time.sleep(0.1)
    port = open(port_file).read().strip()
    entries = []
    for name, display, path in files:
        entries.append({"package": name, "version": "1.0-0001", "dname": display,
                        "desc": "Offered by the test's package server", "maintainer": "tests",
                        "link": "http://127.0.0.1:%s/%s" % (port, os.path.basename(path)),
                        "size": os.path.getsize(path),
                        "md5": sh("md5sum", path).split()[0]})
    os.makedirs(os.path.join(WORK, "server", "api"), exist_ok=True)
    with open(os.path.join(WORK, "server", "api", "getPackageList.php"), "w") as f:
        json.dump({"packages": entries}, f)
    with open("/etc.defaults/tavoinfo.conf", "a") as f:
        f.write('package_server="http://127.0.0.1:%s"\n' % port)
    return server


def start_center():
    """The center on a port of its choosing; it prints the one it took."""
    proc = subprocess.Popen([TOOL, "center", "--port", "0"], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    line = proc.stdout.readline()
    m = re.match(r"Package Center: (http://127\.0\.0\.1:(\d+))/$", line.strip())
    if not check(m and m.group(2) != "0", "center prints the address it took: " + line):
        sys.exit(1)
    return proc, m.group(1)


class Client:
    """Plain HTTP as a page would send it, with its own cookie jar."""

    def __init__(self, base, host=None):
        self.base = base
        self.host = host
        self.jar = http.cookiejar.CookieJar()
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(self.jar))
        self.csrf = ""

    def call(self, method, path, body=None, token=True, ctype="application/json"):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", ctype)
            if token:
                req.add_header("X-CSRF-Token", self.csrf)
        if self.host:
            req.add_header("Host", self.host)
        try:
            with self.opener.open(req, timeout=30) as r:
                return r.status, json.loads(r.read() or b"{}"), r.headers
        except urllib.error.HTTPError as e:
            raw = e.read()
            try:
                return e.code, json.loads(raw), e.headers
            except ValueError:
                return e.code, {"raw": raw.decode(errors="replace")}, e.headers

    def login(self, user, password):
        status, data, headers = self.call("POST", "/api/login",
                                          {"user": user, "password": password}, token=False)
        if status == 200:
            self.csrf = data["csrf"]
        return status, data, headers


def wait_job(client, name, op, timeout=120):
    deadline = time.time() + timeout
    while time.time() < deadline:
        _, data, _ = client.call("GET", "/api/jobs")
        for j in reversed(data.get("jobs", [])):
            if j["name"] == name and j["op"] == op and j["state"] in ("done", "failed"):
                return j
        time.sleep(0.2)
    return None


def test_http(examples):
    pkg = make_package(examples, "plain-clock")
    busy_port_refused()
    proc, base = start_center()
    try:
        anon = Client(base)
        # Nothing is read or changed without a session.
        for method, path, body in (("GET", "/api/packages", None), ("GET", "/api/log", None),
                                   ("GET", "/api/catalogue", None),
                                   ("POST", "/api/action", {"op": "start", "name": "plain-clock"})):
            status, data, _ = anon.call(method, path, body)
            check(status == 401 and "not logged in" in data["error"]["message"],
                  "%s %s without a session: %s %s" % (method, path, status, data))

        # A wrong password, and an unknown user, get the same answer.
        for user, password in ((ADMIN[0], "wrong"), ("nobody-here", "x"), (ADMIN[0], "")):
            status, data, _ = Client(base).login(user, password)
            check(status == 401 and data["error"]["message"] ==
                  "login failed: wrong user name or password",
                  "login %s/%r refused: %s %s" % (user, password, status, data))

        admin = Client(base)
        status, data, headers = admin.login(*ADMIN)
        check(status == 200 and data["admin"] is True, "administrator logs in: %s" % data)
        cookie = headers.get("Set-Cookie", "")
        check("HttpOnly" in cookie and "SameSite=Strict" in cookie,
              "session cookie is HttpOnly and SameSite=Strict: " + cookie)
        check(len(data.get("csrf", "")) == 64, "a 256-bit token: %s" % data.get("csrf"))

        # Every change needs the session's token.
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
        # A form post (what another site can send without asking) is refused.
        status, data, _ = admin.call("POST", "/api/action", change, ctype="text/plain")
        check(status == 415, "text/plain post refused: %s %s" % (status, data))
        _, data, _ = admin.call("GET", "/api/packages")
        check(data["packages"] == [] and data["jobs"] == [],
              "nothing ran after the refusals: %s" % data)

        # Names are checked as everywhere else; a file must be a package file on the NAS.
        for body, words in (({"op": "start", "name": "../etc"}, "not a package name"),
                            ({"op": "stop", "name": "a:b"}, "not a package name"),
                            ({"op": "stop", "name": ".."}, "not a package name"),
                            ({"op": "uninstall", "name": ""}, "not a package name"),
                            ({"op": "chmod", "name": "plain-clock"}, "unknown operation"),
                            ({"op": "install", "source": "file", "file": "rel/x.tpk"},
                             "no such package file"),
                            ({"op": "install", "source": "file", "file": "/etc/passwd"},
                             "not a package file")):
            status, data, _ = admin.call("POST", "/api/action", body)
            check(status == 400 and words in data["error"]["message"],
                  "%s refused (%s): %s %s" % (body, words, status, data))
        # Update settings: only what the tool can store unchanged.
        for body, words in (({"desktop": True, "email": False, "auto_update": "sometimes"},
                             "off, all or selected"),
                            ({"desktop": True, "email": False, "auto_update": "selected",
                              "packages": []}, "choose the packages"),
                            ({"desktop": True, "email": False, "auto_update": "selected",
                              "packages": ["a,b"]}, "not a package name: a,b"),
                            ({"desktop": "yes", "email": False, "auto_update": "off"},
                             "expected")):
            status, data, _ = admin.call("POST", "/api/settings", body)
            check(status == 400 and words in data["error"]["message"],
                  "settings %s refused (%s): %s %s" % (body, words, status, data))
        _, data, _ = admin.call("GET", "/api/settings")
        check(data.get("auto_update") == "off" and data.get("desktop_notification") is False,
              "refused settings stored nothing: %s" % data)
        status, data, _ = admin.call("GET", "/api/log?name=../x")
        check(status == 400, "log of a bad name refused: %s" % status)

        # A page of another name pointed at 127.0.0.1 gets nothing.
        status, data, _ = Client(base, host="evil.example:80").call("GET", "/api/session")
        check(status == 403 and "127.0.0.1" in data["error"]["message"],
              "other Host refused: %s %s" % (status, data))

        # The administrator installs; then the other user may look but not act.
        status, data, _ = admin.call("POST", "/api/action", change)
        check(status == 200 and data["job"] >= 1, "administrator's install accepted: %s %s" % (status, data))
        job = wait_job(admin, "plain-clock", "install")
        check(job and job["state"] == "done" and job["step"] == "installed",
              "install ends at installed: %s" % job)

        guest = Client(base)
        status, data, _ = guest.login(*PLAIN)
        check(status == 200 and data["admin"] is False, "plain user logs in: %s" % data)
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
                           ("/api/server-wizard", {"name": "plain-clock"}),
                           ("/api/upgrade-check", {}),
                           ("/api/settings", {"desktop": True, "email": True,
                                              "auto_update": "all"})):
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

        # One operation at a time per package: the second waits its turn.
        for op in ("stop", "start", "stop", "start"):
            admin.call("POST", "/api/action", {"op": op, "name": "plain-clock"})
        _, data, _ = admin.call("GET", "/api/jobs")
        states = [j["state"] for j in data["jobs"][1:]]
        check(states.count("running") <= 1 and "waiting" in states,
              "later operations on one package wait: %s" % states)
        # A waiting one can be cancelled (with the token), and then never runs.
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
        # What has ended, or never was, cannot be cancelled.
        for job, code, words in ((cancelled["id"] - 1, 409, "has ended already"),
                                 (9999, 404, "no operation 9999"), ("1", 400, "expected")):
            status, data, _ = admin.call("POST", "/api/cancel", {"job": job})
            check(status == code and words in data["error"]["message"],
                  "cancel of %r refused: %s %s" % (job, status, data))

        # Upload of a package file: only an administrator's with the token, within the limit,
        # kept in a private folder under a name of the center's, removed after the install.
        sent = make_package(examples, "sent-clock")
        with open(sent, "rb") as f:
            body = f.read()

        def upload(client, data, ctype="application/octet-stream", token=True, length=None):
            conn = http.client.HTTPConnection("127.0.0.1", int(base.rsplit(":", 1)[1]), timeout=30)
            headers = {"Content-Type": ctype, "Content-Length": str(len(data) if length is None
                                                                   else length)}
            if token:
                headers["X-CSRF-Token"] = client.csrf
            cookies = "; ".join("%s=%s" % (c.name, c.value) for c in client.jar)
            if cookies:
                headers["Cookie"] = cookies
            conn.putrequest("POST", "/api/upload?lang=enu")
            for k, v in headers.items():
                conn.putheader(k, v)
            conn.endheaders()
            try:
                conn.send(data)
                r = conn.getresponse()
                raw = r.read()
            except OSError as e:  # the center may close before reading what was refused
                return 0, {"raw": str(e)}
            try:
                return r.status, json.loads(raw)
            except ValueError:
                return r.status, {"raw": raw.decode(errors="replace")}

        def upload_dirs():
            return [d for d in os.listdir("/tmp") if d.startswith("tavopkg-center-upload.")]

        for client, kw, code, words in ((admin, {"token": False}, 403, "token"),
                                        (guest, {}, 403, "administrators"),
                                        (admin, {"ctype": "text/plain"}, 415, ""),
                                        (admin, {"length": 2 * 1024 ** 3, "data": b""}, 413, ""),
                                        (admin, {"data": b"not a package"}, 400,
                                         "not a package file")):
            data = kw.pop("data", body)
            status, answer = upload(client, data, **kw)
            check(status == code and words in json.dumps(answer),
                  "upload %s refused with %d: %s %s" % (kw, code, status, answer))
        check(upload_dirs() == [], "refused uploads left nothing: %s" % upload_dirs())
        status, answer = upload(admin, body)
        check(status == 200 and answer.get("name") == "sent-clock" and
              len(answer.get("upload", "")) == 64, "upload accepted: %s %s" % (status, answer))
        dirs = upload_dirs()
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
        check(upload_dirs() == [], "the upload was removed after: %s" % upload_dirs())

        # Logged out, the session is gone.
        status, _, _ = admin.call("POST", "/api/logout", {})
        check(status == 200, "logout with the token")
        status, _, _ = admin.call("GET", "/api/packages")
        check(status == 401, "session gone after logout: %s" % status)
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--disable-dev-shm-usage", "--window-size=1200,900",
              "--user-data-dir=" + tempfile.mkdtemp(prefix="chromium-")):
        opts.add_argument(a)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")  # chromium's own sandbox refuses root
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)


def test_browser(examples, shots):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    hello = make_package(examples, "hello-clock", pad=3 * 1024 * 1024, displayname="Hello Clock")
    failing = make_package(examples, "broken-setup", displayname="Broken Setup",
                           postinst="#!/bin/sh\necho 'preparing the data folder'\n"
                                    "echo 'cannot create the data folder: disk is read-only'\n"
                                    "exit 1\n")
    uploaded = make_package(examples, "upload-clock", displayname="Upload Clock")
    answer_file = os.path.join(WORK, "answers")

    def greeter(name, display):
        """A package with a two-page wizard whose postinst writes the answers down."""
        return make_package(
            examples, name, displayname=display,
            postinst='#!/bin/sh\n'
                     'echo "name=$GREET_NAME loud=$GREET_LOUD quiet=$GREET_QUIET" > %s\n'
                     'echo "Greetings go to $GREET_NAME from now on." > "$TAVOPKG_TEMP_LOGFILE"\n'
                     % answer_file,
            wizard=WIZARD)
    WIZARD = [{"step_title": "Whom to greet",
                 "items": [{"type": "textfield", "desc": "The greeting goes to",
                            "subitems": [{"key": "GREET_NAME", "desc": "Name",
                                          "defaultValue": "world"}]}]},
                {"step_title": "How",
                 "items": [{"type": "singleselect", "desc": "Voice",
                            "subitems": [{"key": "GREET_LOUD", "desc": "Loud"},
                                         {"key": "GREET_QUIET", "desc": "Quiet",
                                          "defaultValue": True}]}]}]
    greet_file = greeter("greet-clock", "Greet Clock")
    served_greet = greeter("served-greet", "Served Greet")
    slow = make_package(examples, "slow-clock", pad=4 * 1024 * 1024, displayname="Slow Clock")
    server = serve_catalogue(examples, [("hello-clock", "Hello Clock", hello),
                                        ("slow-clock", "Slow Clock", slow),
                                        ("served-greet", "Served Greet", served_greet)])
    proc, base = start_center()
    drv = browser()
    from selenium.common.exceptions import StaleElementReferenceException
    wait = WebDriverWait(drv, 120, poll_frequency=0.1,
                         ignored_exceptions=(StaleElementReferenceException,))
    os.makedirs(shots, exist_ok=True)
    try:
        drv.get(base + "/")
        wait.until(lambda d: d.find_element(By.ID, "login-form").is_displayed())
        drv.find_element(By.ID, "login-user").send_keys(ADMIN[0])
        drv.find_element(By.ID, "login-password").send_keys(ADMIN[1])
        drv.find_element(By.ID, "login-submit").click()
        wait.until(lambda d: d.find_element(By.ID, "main-view").is_displayed())
        check("owner (administrator)" in drv.find_element(By.ID, "user").text, "logged in")

        # Install from the package server: the bar moves and ends at "installed".
        drv.find_element(By.CSS_SELECTOR, ".tab[data-view=catalogue]").click()
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "[data-offer=hello-clock] button"))
        drv.find_element(By.CSS_SELECTOR, "[data-offer=hello-clock] button").click()
        seen = []
        shot_taken = False
        deadline = time.time() + 120
        while time.time() < deadline:
            jobs = drv.find_elements(By.CSS_SELECTOR, ".job")
            if jobs:
                job = jobs[0]
                try:
                    value = float(job.find_element(By.TAG_NAME, "progress").get_attribute("value"))
                    state = job.get_attribute("data-state")
                except Exception:  # redrawn meanwhile
                    continue
                seen.append(value)
                if state == "running" and 0.3 < value < 0.65 and not shot_taken:
                    drv.save_screenshot(os.path.join(shots, "package-center-progress.png"))
                    shot_taken = True
                if state in ("done", "failed"):
                    break
            time.sleep(0.05)
        job = drv.find_element(By.CSS_SELECTOR, ".job")
        check(job.get_attribute("data-state") == "done" and
              job.find_element(By.CLASS_NAME, "job-state").text == "installed",
              "server install ends at installed: " + job.text)
        moving = sorted(set(v for v in seen if 0 < v < 1))
        check(len(moving) >= 3, "the bar moved through several values: %s" % moving)
        check(seen == sorted(seen), "the bar never went back")
        check(shot_taken, "a screenshot during the download")

        # Cancelled during its download: a visible end state, and nothing installed.
        drv.find_element(By.CSS_SELECTOR, "[data-offer=slow-clock] button").click()
        slow_job = ".job[data-state=running] .job-cancel"
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, slow_job) and float(
            d.find_element(By.CSS_SELECTOR, ".job[data-state=running] progress")
            .get_attribute("value")) > 0.1)
        drv.find_element(By.CSS_SELECTOR, slow_job).click()
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, ".job[data-state=cancelled]"))
        job = drv.find_element(By.CSS_SELECTOR, ".job[data-state=cancelled]")
        check("slow-clock" in job.text and job.find_element(By.CLASS_NAME, "job-state").text ==
              "cancelled", "cancelled install shown: " + job.text)
        check("nothing was installed" in job.find_element(By.CLASS_NAME, "job-message").text,
              "the tool's words on what the cancel left: " + job.text)
        check(job.find_element(By.CLASS_NAME, "job-after").text == "slow-clock is not installed",
              "the package's state after the cancel: " + job.text)
        check(not job.find_elements(By.CLASS_NAME, "job-cancel"), "no Cancel once it ended")

        drv.find_element(By.CSS_SELECTOR, ".tab[data-view=installed]").click()
        check(not drv.find_elements(By.CSS_SELECTOR, "[data-package=slow-clock]"),
              "the cancelled package has no card")

        def status_of(name):
            els = drv.find_elements(By.CSS_SELECTOR, "[data-package=%s] .status" % name)
            return els[0].text if els else None

        def click(name, action):
            wait.until(lambda d: d.find_element(
                By.CSS_SELECTOR, "[data-package=%s] button[data-action=%s]" % (name, action)
            ).click() is None)

        wait.until(lambda d: status_of("hello-clock") in ("stopped", "running"))
        click("hello-clock", "start")
        wait.until(lambda d: status_of("hello-clock") == "running")
        click("hello-clock", "stop")
        wait.until(lambda d: status_of("hello-clock") == "stopped")
        click("hello-clock", "start")
        wait.until(lambda d: status_of("hello-clock") == "running")

        # A package file uploaded from the browser's computer installs like one on the NAS.
        drv.find_element(By.ID, "upload-file").send_keys(uploaded)
        drv.find_element(By.ID, "upload-install").click()
        wait.until(lambda d: status_of("upload-clock") == "running")
        left = [d for d in os.listdir("/tmp") if d.startswith("tavopkg-center-upload.")]
        check(left == [], "the uploaded file was removed after its install: %s" % left)

        # A failing postinst: the step, the script's last line and the state it left.
        box = drv.find_element(By.ID, "file-path")
        box.clear()
        box.send_keys(failing)
        drv.find_element(By.ID, "file-install").click()
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR,
                                             ".job[data-state=failed] .job-step"))
        job = drv.find_element(By.CSS_SELECTOR, ".job[data-state=failed]")
        check(job.find_element(By.CLASS_NAME, "job-step").text == "postinst",
              "failing step shown: " + job.text)
        check("cannot create the data folder: disk is read-only" in
              job.find_element(By.CLASS_NAME, "job-lines").text,
              "script's last line shown: " + job.text)
        after = job.find_element(By.CLASS_NAME, "job-after").text
        check("broken-setup" in after and ("not installed" in after or "is installed" in after),
              "state after the failure shown: " + after)

        # An install with a wizard: its two pages show, the answers reach postinst.
        box = drv.find_element(By.ID, "file-path")
        box.clear()
        box.send_keys(greet_file)
        drv.find_element(By.ID, "file-install").click()
        wait.until(lambda d: d.find_element(By.ID, "wizard").is_displayed())
        name = drv.find_element(By.CSS_SELECTOR, "#wizard input[data-key=GREET_NAME]")
        check(name.get_attribute("value") == "world", "default value shown")
        check("Greet Clock: Whom to greet" in drv.find_element(By.ID, "wizard").text,
              "first page's title: " + drv.find_element(By.ID, "wizard").text)
        name.clear()
        name.send_keys("Ada Lovelace")
        drv.find_element(By.ID, "wizard-next").click()
        loud = drv.find_element(By.CSS_SELECTOR, "#wizard input[data-key=GREET_LOUD]")
        check(loud.is_displayed() and not name.is_displayed(), "second page replaces the first")
        loud.click()
        check(drv.find_element(By.ID, "wizard-next").text == "Install", "last page installs")
        drv.find_element(By.ID, "wizard-next").click()
        wait.until(lambda d: status_of("greet-clock") == "running")
        with open(answer_file) as f:
            got = f.read()
        check(got == "name=Ada Lovelace loud=true quiet=false\n",
              "the answers reached postinst: %r" % got)
        # What postinst left for the owner shows in its own panel.
        wait.until(lambda d: d.find_element(By.ID, "messages").is_displayed())
        said = drv.find_element(By.CSS_SELECTOR, "#message-list [data-package=greet-clock]")
        check(said.find_element(By.CLASS_NAME, "message-text").text ==
              "Greetings go to Ada Lovelace from now on.", "the script's message: " + said.text)

        # The same wizard for a package of the package server: read from its file first.
        os.unlink(answer_file)
        drv.find_element(By.CSS_SELECTOR, ".tab[data-view=catalogue]").click()
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "[data-offer=served-greet] button"))
        drv.find_element(By.CSS_SELECTOR, "[data-offer=served-greet] button").click()
        wait.until(lambda d: d.find_element(By.ID, "offer-wizard").is_displayed())
        form = drv.find_element(By.ID, "offer-wizard")
        check("Served Greet: Whom to greet" in form.text, "server wizard's first page: " + form.text)
        name = form.find_element(By.CSS_SELECTOR, "input[data-key=GREET_NAME]")
        name.clear()
        name.send_keys("Grace Hopper")
        form.find_element(By.ID, "wizard-next").click()
        form.find_element(By.CSS_SELECTOR, "input[data-key=GREET_LOUD]").click()
        form.find_element(By.ID, "wizard-next").click()
        def served_job(d):
            for j in d.find_elements(By.CSS_SELECTOR, ".job"):
                if j.find_element(By.TAG_NAME, "strong").text == "install served-greet":
                    return j if j.get_attribute("data-state") in ("done", "failed") else None
            return None
        job = wait.until(served_job)
        check("served-greet" in job.text and job.get_attribute("data-state") == "done",
              "server install with a wizard: " + job.text)
        got = open(answer_file).read() if os.path.exists(answer_file) else ""
        check(got == "name=Grace Hopper loud=true quiet=false\n",
              "the server install's answers reached postinst: %r" % got)
        drv.find_element(By.CSS_SELECTOR, ".tab[data-view=installed]").click()

        # The upgrade check finds a newer hello-clock on the server.
        catalogue = os.path.join(WORK, "server", "api", "getPackageList.php")
        with open(catalogue) as f:
            offered = json.load(f)
        for e in offered["packages"]:
            if e["package"] == "hello-clock":
                e["version"] = "1.1-0001"
        with open(catalogue, "w") as f:
            json.dump(offered, f)
        drv.find_element(By.CSS_SELECTOR, ".tab[data-view=updates]").click()
        wait.until(lambda d: d.find_element(By.ID, "auto-off").is_selected())
        drv.find_element(By.ID, "check-upgrades").click()
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "[data-upgrade=hello-clock]"))
        line = drv.find_element(By.CSS_SELECTOR, "[data-upgrade=hello-clock]").text
        check("1.0-0001 → 1.1-0001" in line, "the upgrade is listed: " + line)
        check(drv.find_element(By.ID, "upgrade-result").text == "1 upgrade(s) available:",
              "only hello-clock has one: " + drv.find_element(By.ID, "upgrades").text
              if drv.find_elements(By.ID, "upgrades") else
              drv.find_element(By.ID, "upgrade-result").text)

        # The automatic-update settings are stored as the tool shows them, and shown again.
        # Flipped from what is shown (the library stores its defaults on the first install).
        desktop = not drv.find_element(By.ID, "set-desktop").is_selected()
        email = drv.find_element(By.ID, "set-email").is_selected()
        drv.find_element(By.ID, "set-desktop").click()
        drv.find_element(By.ID, "auto-selected").click()
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR,
                                             "#auto-packages input[data-package=hello-clock]"))
        drv.find_element(By.CSS_SELECTOR, "#auto-packages input[data-package=hello-clock]").click()
        drv.find_element(By.ID, "settings-save").click()
        wait.until(lambda d: "(saved)" in d.find_element(By.ID, "settings-state").text)
        stored = json.loads(sh(TOOL, "settings", "--json"))
        check(stored["desktop_notification"] is desktop and stored["email_notification"] is email
              and stored["auto_update"] == "selected"
              and stored["auto_update_packages"] == ["hello-clock"],
              "the settings were stored: %s" % stored)
        drv.refresh()
        wait.until(lambda d: d.find_element(By.ID, "main-view").is_displayed())
        drv.find_element(By.CSS_SELECTOR, ".tab[data-view=updates]").click()
        wait.until(lambda d: d.find_element(By.ID, "auto-selected").is_selected())
        check(drv.find_element(By.ID, "set-desktop").is_selected() is desktop and
              drv.find_element(By.CSS_SELECTOR,
                               "#auto-packages input[data-package=hello-clock]").is_selected(),
              "the stored settings are shown after a reload")
        drv.set_window_size(1200, 1300)  # the whole view in the picture
        drv.save_screenshot(os.path.join(shots, "package-center-updates.png"))
        drv.find_element(By.CSS_SELECTOR, ".tab[data-view=installed]").click()
        # The installed view once every operation has ended, for the docs.
        wait.until(lambda d: not d.find_elements(
            By.CSS_SELECTOR, ".job[data-state=running], .job[data-state=waiting]") and
            status_of("hello-clock") == "running" and d.find_element(By.ID, "messages").is_displayed())
        drv.save_screenshot(os.path.join(shots, "package-center-installed.png"))
        drv.set_window_size(1200, 900)

        # Uninstall, confirmed in the dialog.
        click("hello-clock", "uninstall")
        WebDriverWait(drv, 10).until(lambda d: d.switch_to.alert).accept()
        try:
            wait.until(lambda d: status_of("hello-clock") is None)
        except Exception:
            check(False, "uninstalled: " + drv.find_element(By.ID, "jobs").text + " / " +
                  drv.find_element(By.ID, "notice").text)

        # The log lists what happened.
        drv.find_element(By.CSS_SELECTOR, ".tab[data-view=log]").click()
        wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#log-table tbody tr")) > 3)
        text = drv.find_element(By.ID, "log-table").text
        check("hello-clock" in text and "uninstall" in text and "failed" in text,
              "the log table: " + text[:500])
    finally:
        drv.quit()
        proc.terminate()
        proc.wait(timeout=10)
        server.terminate()


def main():
    group, examples = sys.argv[1], sys.argv[2]
    if os.environ.get("TAVOSIM_IN_SANDBOX") != "1":
        sys.exit("center_test.py: run me inside tools/sandbox")
    os.makedirs(os.path.join(WORK, "server"), exist_ok=True)
    add_users()
    if group == "http":
        test_http(examples)
    else:
        test_browser(examples, sys.argv[3])
    if failures:
        print("%d check(s) failed" % len(failures))
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
