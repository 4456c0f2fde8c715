"""What the package center's tests share: the simulated NAS's users, package files, a package
server, the center itself and plain HTTP clients (also as another user of the NAS)."""

import http.client
import http.cookiejar
import json
import os
import pwd
import re
import shutil
import subprocess
import sys
import time
import urllib.error
import urllib.request

TOOL = "/usr/tavo/bin/tavopkg"
WORK = "/tmp/center-test"
ADMIN = ("owner", "owner-pass-1")
PLAIN = ("guest", "guest-pass-2")
HISTORY = "/var/lib/tavopkg-center/operations.json"

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL: " + what, flush=True)
    return cond


def sh(*cmd, **kw):
    return subprocess.run(cmd, check=True, text=True, capture_output=True, **kw).stdout


def add_users():
    for user, password, admin in (ADMIN + (True,), PLAIN + (False,)):
        sh("useradd", "-M", "-s", "/bin/sh", user)
        subprocess.run(["chpasswd"], input="%s:%s\n" % (user, password), text=True, check=True)
        if admin:
            sh("gpasswd", "-a", user, "administrators")


def make_package(examples, name, version="1.0-0001", postinst=None, wizard=None, pad=0,
                 displayname=None, info=None, wizard_script=None, icon=False, out_dir=None,
                 licence=None):
    """A copy of demo-clock under another name; its package file. info: more INFO lines."""
    src = os.path.join(WORK, "src", name + "-" + version)
    shutil.copytree(os.path.join(examples, "demo-clock"), src)
    path = os.path.join(src, "INFO")
    with open(path) as f:
        text = f.read()
    text = text.replace('package="demo-clock"', 'package="%s"' % name)
    text = text.replace('version="1.0-0001"', 'version="%s"' % version)
    text = text.replace('displayname="Demo Clock"',
                        'displayname="%s"' % (displayname or name.replace("-", " ").title()))
    for line in info or []:
        text += line + "\n"
    with open(path, "w") as f:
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
    if wizard is not None or wizard_script is not None:
        os.makedirs(os.path.join(src, "WIZARD_UIFILES"))
    if wizard is not None:
        with open(os.path.join(src, "WIZARD_UIFILES", "install_uifile"), "w") as f:
            json.dump(wizard, f)
    if wizard_script is not None:
        p = os.path.join(src, "WIZARD_UIFILES", "install_uifile.sh")
        with open(p, "w") as f:
            f.write(wizard_script)
        os.chmod(p, 0o755)
    if pad:
        os.makedirs(os.path.join(src, "package", "share"), exist_ok=True)
        with open(os.path.join(src, "package", "share", "pad.bin"), "wb") as f:
            f.write(os.urandom(pad))
    # demo-clock's licence only where a test asks for one: the owner agrees to it first.
    os.unlink(os.path.join(src, "LICENSE"))
    if licence is not None:
        with open(os.path.join(src, "LICENSE"), "w") as f:
            f.write(licence)
    if icon:
        with open(os.path.join(src, "PACKAGE_ICON.PNG"), "wb") as f:
            f.write(png_icon())
    out = os.path.join(out_dir or os.path.join(WORK, "server"), "%s-%s.tpk" % (name, version))
    os.makedirs(os.path.dirname(out), exist_ok=True)
    sh(TOOL, "build", src, "-o", out)
    return out


def png_icon():
    """A small real PNG: 2x2 pixels, one colour."""
    import struct
    import zlib

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    raw = b"".join(b"\0" + b"\x1f\x6f\xb5" * 2 for _ in range(2))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


class Catalogue:
    """The tests' package server on 127.0.0.1, offering package files; it logs every request."""

    def __init__(self, examples, files):
        port_file = os.path.join(WORK, "port")
        self.log_path = os.path.join(WORK, "server.log")
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                              "support", "serve-catalogue.py"),
             os.path.join(WORK, "server"), port_file, "--lifetime", "600"], stderr=self.log)
        for _ in range(100):
            if os.path.exists(port_file) and open(port_file).read().strip():
                break
            time.sleep(0.1)
        self.port = open(port_file).read().strip()
        self.entries = []
        for f in files:
            self.offer(*f[:4], **(f[4] if len(f) > 4 else {}))
        with open("/etc.defaults/tavoinfo.conf", "a") as f:
            f.write('package_server="http://127.0.0.1:%s"\n' % self.port)

    def offer(self, name, display, path, version="1.0-0001", **more):
        self.entries = [e for e in self.entries if e["package"] != name]
        entry = {"package": name, "version": version, "dname": display,
                 "desc": "Offered by the test's package server", "maintainer": "tests",
                 "link": "http://127.0.0.1:%s/%s" % (self.port, os.path.basename(path)),
                 "size": os.path.getsize(path), "md5": sh("md5sum", path).split()[0]}
        entry.update(more)
        self.entries.append(entry)
        os.makedirs(os.path.join(WORK, "server", "api"), exist_ok=True)
        with open(os.path.join(WORK, "server", "api", "getPackageList.php"), "w") as f:
            json.dump({"packages": self.entries}, f)

    def downloads(self, path):
        """How often the package file was fetched."""
        self.log.flush()
        with open(self.log_path) as f:
            return sum(1 for line in f if '"GET /%s' % os.path.basename(path) in line)

    def requests(self, word):
        """How many requests named word."""
        self.log.flush()
        with open(self.log_path) as f:
            return sum(1 for line in f if '"GET /' in line and word in line)

    def stop(self):
        self.proc.terminate()
        self.log.close()


class Center:
    """The center on a port of its choosing (or port), with the test's clock."""

    def __init__(self, port=0, env=None):
        self.clock = os.path.join(WORK, "clock")
        if not os.path.exists(self.clock):
            self.set_clock(1000000)
        self.proc = subprocess.Popen([TOOL, "center", "--port", str(port), "--clock", self.clock],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     env=env)
        line = self.proc.stdout.readline()
        m = re.match(r"Package Center: (http://127\.0\.0\.1:(\d+))/$", line.strip())
        if not check(m and m.group(2) != "0", "center prints the address it took: " + line):
            sys.exit(1)
        self.base = m.group(1)
        self.port = int(m.group(2))

    def set_clock(self, seconds):
        tmp = self.clock + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % seconds)
        os.chmod(tmp, 0o644)
        os.rename(tmp, self.clock)

    def now(self):
        return int(open(self.clock).read())

    def stop(self, kill=False):
        if kill:
            self.proc.kill()
        else:
            self.proc.terminate()
        self.proc.wait(timeout=60)


class Client:
    """Plain HTTP as a page would send it, with its own cookie jar."""

    def __init__(self, base, host=None):
        self.base = base
        self.host = host
        self.jar = http.cookiejar.CookieJar()
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(self.jar))
        self.csrf = ""

    def call(self, method, path, body=None, token=True, ctype="application/json", raw=None,
             timeout=30):
        data = raw if raw is not None else None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", ctype)
            if token:
                req.add_header("X-CSRF-Token", self.csrf)
        if self.host:
            req.add_header("Host", self.host)
        try:
            with self.opener.open(req, timeout=timeout) as r:
                return r.status, json.loads(r.read() or b"{}"), r.headers
        except urllib.error.HTTPError as e:
            raw_answer = e.read()
            try:
                return e.code, json.loads(raw_answer), e.headers
            except ValueError:
                return e.code, {"raw": raw_answer.decode(errors="replace")}, e.headers
        except (urllib.error.URLError, OSError) as e:  # no answer in time, or none at all
            return 0, {"raw": str(e)}, {}

    def login(self, user, password):
        status, data, headers = self.call("POST", "/api/login",
                                          {"user": user, "password": password}, token=False)
        if status == 200:
            self.csrf = data["csrf"]
        return status, data, headers

    def cookie(self):
        return "; ".join("%s=%s" % (c.name, c.value) for c in self.jar)


def raw_request(port, method, path, headers, body=b"", timeout=30):
    """One request as given, headers and all; (status, parsed answer or raw text)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
    conn.putheader("Host", "127.0.0.1:%d" % port)
    for k, v in headers.items():
        conn.putheader(k, v)
    conn.endheaders()
    try:
        if body:
            conn.send(body)
        r = conn.getresponse()
        text = r.read()
    except OSError as e:  # the center may close before it reads what it refused
        return 0, {"raw": str(e)}
    finally:
        conn.close()
    try:
        return r.status, json.loads(text)
    except ValueError:
        return r.status, {"raw": text.decode(errors="replace")}


def as_user(user, script, *args, timeout=120):
    """Runs the Python script as user of the NAS (another client of the center); its JSON."""
    pw = pwd.getpwnam(user)

    def drop():
        os.setgroups([])
        os.setgid(pw.pw_gid)
        os.setuid(pw.pw_uid)
    r = subprocess.run(["/usr/bin/python3", "-c", script] + [str(a) for a in args],
                       preexec_fn=drop, capture_output=True, text=True, timeout=timeout,
                       cwd="/")
    try:
        return json.loads(r.stdout)
    except ValueError:
        return {"error": r.stdout + r.stderr}


# Run as another user: logs in to the center at argv[1] with the (user, password) pairs of
# argv[2] one after another; prints the statuses.
LOGINS_SCRIPT = r"""
import json, sys, urllib.request, urllib.error
base, pairs = sys.argv[1], json.loads(sys.argv[2])
out = []
for user, password in pairs:
    req = urllib.request.Request(base + "/api/login", method="POST",
        data=json.dumps({"user": user, "password": password}).encode(),
        headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            out.append([r.status, json.loads(r.read())])
    except urllib.error.HTTPError as e:
        out.append([e.code, json.loads(e.read() or b"{}")])
print(json.dumps(out))
"""


def wait_job(client, name, op, timeout=120, states=("done", "failed", "cancelled")):
    deadline = time.time() + timeout
    while time.time() < deadline:
        _, data, _ = client.call("GET", "/api/jobs")
        for j in reversed(data.get("jobs", [])):
            if j["name"] == name and j["op"] == op and j["state"] in states:
                return j
        time.sleep(0.2)
    return None


def wait_for(what, timeout=60):
    deadline = time.time() + timeout
    while time.time() < deadline:
        got = what()
        if got:
            return got
        time.sleep(0.1)
    return None
