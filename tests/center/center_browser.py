"""The package center in headless chromium, as an owner at a desk (1280x900) and on a phone
(390x844): installs with one download, wizards and their validation, the page kept up to date,
Open, the restart notice, the read-only view, labels and roles; screenshots of both sizes."""

import base64
import json
import os
import subprocess
import tempfile
import time

from center_support import (ADMIN, PLAIN, TOOL, WORK, Catalogue, Center, check, make_package,
                            png_icon, sh, wait_for)

DESK = (1280, 900)
# Markup in what packages and servers say of themselves, which the page shows as text.
INJECTED = ("<img src=x onerror=window.pwned=1>", "<svg onload=window.pwned=2>",
            "<script>window.pwned=3</script><img src=x onerror=window.pwned=4>")
PHONE = (390, 844)


def browser(size):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--disable-dev-shm-usage", "--lang=en-US", "--window-size=%d,%d" % size,
              "--user-data-dir=" + tempfile.mkdtemp(prefix="chromium-")):
        opts.add_argument(a)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")  # chromium's own sandbox refuses root
    drv = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    set_size(drv, size)
    return drv


def set_size(drv, size):
    """The page's viewport: a phone's is a mobile one, laid out as a phone lays it out."""
    drv.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": size[0], "height": size[1], "deviceScaleFactor": 1,
        "mobile": size[0] < 600})
    drv.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": size[0] < 600})


class Page:
    """Steps on the page that do not depend on how fast it redraws."""

    def __init__(self, drv, timeout=120):
        from selenium.common.exceptions import (ElementClickInterceptedException,
                                                ElementNotInteractableException,
                                                StaleElementReferenceException)
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
        self.drv, self.By = drv, By
        self.redrawn = (StaleElementReferenceException, ElementClickInterceptedException,
                        ElementNotInteractableException)
        self.wait = WebDriverWait(drv, timeout, poll_frequency=0.1, ignored_exceptions=self.redrawn)

    def all(self, css):
        return self.drv.find_elements(self.By.CSS_SELECTOR, css)

    def until(self, what, timeout=None):
        from selenium.webdriver.support.ui import WebDriverWait
        w = self.wait if timeout is None else WebDriverWait(
            self.drv, timeout, poll_frequency=0.1, ignored_exceptions=self.redrawn)
        return w.until(lambda d: what())

    def click(self, css):
        """Finds and clicks in one step, again when the page redrew it in between."""
        def attempt():
            try:
                found = [e for e in self.all(css) if e.is_displayed() and e.is_enabled()]
                if not found:
                    return False
                found[0].click()
                return True
            except self.redrawn:
                return False
        self.until(attempt)

    def text(self, css):
        """The text of the first element, or None; again when it was redrawn."""
        for _ in range(50):
            try:
                found = self.all(css)
                return found[0].text if found else None
            except self.redrawn:
                time.sleep(0.05)
        return None

    def attr(self, css, name):
        for _ in range(50):
            try:
                found = self.all(css)
                return found[0].get_attribute(name) if found else None
            except self.redrawn:
                time.sleep(0.05)
        return None

    def type(self, css, text):
        def attempt():
            try:
                e = self.all(css)[0]
                e.clear()
                e.send_keys(text)
                return True
            except (IndexError,) + self.redrawn:
                return False
        self.until(attempt)

    def select(self, css, value=None, text=None):
        """Chooses an option of a select box, again when the page redrew the box or its options
        in between."""
        from selenium.webdriver.support.ui import Select

        def attempt():
            try:
                box = Select(self.all(css)[0])
                if value is not None:
                    box.select_by_value(value)
                else:
                    box.select_by_visible_text(text)
                return True
            except (IndexError,) + self.redrawn:
                return False
        self.until(attempt)

    def send_file(self, css, path):
        def attempt():
            try:
                self.all(css)[0].send_keys(path)
                return True
            except (IndexError,) + self.redrawn:
                return False
        self.until(attempt)

    def checked(self, css):
        """Whether the first checkbox or choice found is checked; again when it was redrawn."""
        return self.drv.execute_script(
            "const e = document.querySelector(arguments[0]); return !!e && e.checked", css)

    def offers(self):
        """The names of the catalogue's cards, in order."""
        return self.drv.execute_script(
            "return [...document.querySelectorAll('[data-offer]')].map((e) => e.dataset.offer)")

    def shown(self, elid):
        return self.drv.execute_script(
            "const e = document.getElementById(arguments[0]); return !!e && !e.closest('[hidden]')"
            " && e.getClientRects().length > 0", elid)

    def tab(self, view):
        self.click(".tab[data-view=%s]" % view)
        self.until(lambda: self.shown(view))

    def status(self, name):
        return self.text("[data-package=%s] .status" % name)

    def confirm(self, accept):
        from selenium.webdriver.support import expected_conditions as EC
        from selenium.webdriver.support.ui import WebDriverWait
        alert = WebDriverWait(self.drv, 30).until(EC.alert_is_present())
        text = alert.text
        if accept:
            alert.accept()
        else:
            alert.dismiss()
        return text

    def login(self, base, user, password):
        self.drv.get(base + "/")
        self.until(lambda: self.shown("login-form"))
        self.type("#login-user", user)
        self.type("#login-password", password)
        self.click("#login-submit")
        self.until(lambda: self.shown("main-view"))

    def newest(self):
        """The number of the newest operation shown."""
        return self.drv.execute_script("return Math.max(0, ...[...document.querySelectorAll("
                                       "'.job')].map((e) => +e.dataset.job))")

    def job(self, name, op="install", states=("done", "failed", "cancelled"), since=0):
        """The data of the newest shown operation op of name, newer than since, once it is in
        one of states."""
        def find():
            try:
                for j in self.all(".job"):
                    if int(j.get_attribute("data-job")) <= since:
                        continue
                    if j.find_element(self.By.TAG_NAME, "strong").text == op + " " + name:
                        state = j.get_attribute("data-state")
                        return {"state": state, "text": j.text, "step": j.find_element(
                            self.By.CLASS_NAME, "job-state").text} if state in states else None
            except self.redrawn:
                return None
            return None
        return self.until(find)


LAYOUT = """
const scale = window.visualViewport ? window.visualViewport.scale : 1;
let minFont = 1000, smallFont = "";
const small = [];
for (const e of document.querySelectorAll('body *')) {
  if (!e.getClientRects().length || e.closest('[hidden]') || e.closest('.visually-hidden')) continue;
  const own = [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
  const size = parseFloat(getComputedStyle(e).fontSize) * scale;
  if (own && size < minFont) { minFont = size; smallFont = e.tagName + ' ' + e.className; }
  if (e.matches('button, a.button, select, input:not([type=checkbox]):not([type=radio]):not([type=hidden])')) {
    const r = e.getBoundingClientRect();
    if (r.height * scale < 44 || r.width * scale < 44) small.push(e.outerHTML.slice(0, 80));
  }
  if (e.matches('input[type=checkbox], input[type=radio]')) {
    const row = e.closest('label, .choice');
    if (!row || row.getBoundingClientRect().height * scale < 44) small.push(e.outerHTML.slice(0, 80));
  }
}
return {width: document.documentElement.scrollWidth, viewport: window.innerWidth * scale,
        scale, minFont, smallFont, small};
"""


def layout(page, size, where):
    """The document fits the screen's width, its text is legible and its targets touchable."""
    got = page.drv.execute_script(LAYOUT)
    check(got["width"] <= size[0], "%s at %dx%d: the document is %s px wide" %
          (where, size[0], size[1], got["width"]))
    check(got["minFont"] >= 12, "%s at %dx%d: text of %.1f px (%s)" %
          (where, size[0], size[1], got["minFont"], got["smallFont"]))
    check(not got["small"], "%s at %dx%d: targets smaller than 44 px: %s" %
          (where, size[0], size[1], got["small"][:5]))


NAMES = """
const name = (e) => (e.getAttribute('aria-label') || e.textContent || '').trim();
const visible = (e) => e.getClientRects().length && !e.closest('[hidden]');
const out = {unnamed: [], dup: [], unlabelled: [], progress: [], cards: []};
const seen = {};
for (const b of document.querySelectorAll('button, a.button')) {
  if (!visible(b)) continue;
  const n = name(b);
  if (!n) out.unnamed.push(b.outerHTML.slice(0, 80));
  if (seen[n]) out.dup.push(n);
  seen[n] = true;
}
for (const i of document.querySelectorAll('input, select')) {
  if (!visible(i) || i.type === 'hidden') continue;
  const byFor = i.id && document.querySelector('label[for="' + i.id + '"]');
  if (!(byFor && byFor.textContent.trim()) && !i.closest('label') && !i.getAttribute('aria-label'))
    out.unlabelled.push(i.outerHTML.slice(0, 80));
}
for (const p of document.querySelectorAll('progress'))
  if (visible(p)) out.progress.push(p.getAttribute('aria-label') || '');
for (const c of document.querySelectorAll('[data-package] .actions button, [data-offer] .actions button'))
  if (visible(c)) out.cards.push([c.closest('[data-package], [data-offer]').querySelector('h3').textContent, name(c)]);
const tabs = [...document.querySelectorAll('[role=tablist] [role=tab]')];
out.tabs = tabs.map((t) => [t.getAttribute('aria-selected'), t.getAttribute('aria-controls'),
  (document.getElementById(t.getAttribute('aria-controls')) || {}).getAttribute?.call(
    document.getElementById(t.getAttribute('aria-controls')), 'role')]);
const live = document.getElementById('announce');
out.live = live ? live.getAttribute('aria-live') : null;
const search = document.getElementById('search');
const sl = document.querySelector('label[for=search]');
out.search = sl ? sl.textContent.trim() : '';
return out;
"""


def names(page, where):
    """Tabs are tabs, every control has a name, a card's buttons name their package."""
    got = page.drv.execute_script(NAMES)
    check(len(got["tabs"]) == 4 and [t[0] for t in got["tabs"]].count("true") == 1 and
          all(t[2] == "tabpanel" for t in got["tabs"]), "%s: tabs and their panels: %s" %
          (where, got["tabs"]))
    check(got["live"] == "polite", "%s: a live region for operations: %s" % (where, got["live"]))
    check(got["search"] == "Search packages", "%s: the search is labelled: %r" %
          (where, got["search"]))
    check(not got["unnamed"], "%s: buttons without a name: %s" % (where, got["unnamed"]))
    check(not got["dup"], "%s: buttons of the same name: %s" % (where, got["dup"]))
    check(not got["unlabelled"], "%s: fields without a label: %s" % (where, got["unlabelled"]))
    check(all(p.startswith("Progress of ") for p in got["progress"]),
          "%s: progress bars are named: %s" % (where, got["progress"]))
    check(all(title in label for title, label in got["cards"]),
          "%s: card buttons name their package: %s" % (where, got["cards"]))


WIZARD = [{"step_title": "Whom to greet",
           "items": [{"type": "textfield", "desc": "The greeting goes to",
                      "subitems": [{"key": "GREET_NAME", "desc": "Name",
                                    "defaultValue": "world", "emptyText": "a name",
                                    "validator": {"allowBlank": False, "minLength": 3,
                                                  "regex": {"expr": "/^[A-Z]/",
                                                            "errorText": "Begin with a capital"}}}]},
                     {"type": "combobox", "desc": "Language",
                      "subitems": [{"key": "GREET_LANG", "desc": "Greeting language",
                                    "store": [["en", "English"], ["de", "German"]],
                                    "defaultValue": "en"}]}]},
          {"step_title": "How",
           "items": [{"type": "singleselect", "desc": "Voice",
                      "subitems": [{"key": "GREET_LOUD", "desc": "Loud"},
                                   {"key": "GREET_QUIET", "desc": "Quiet", "defaultValue": True}]}]}]


LICENCE = "The Greeter Licence\n\nYou may greet anyone, as often as you like.\n"


def greeter(examples, name, display, answer_file, licence=None):
    """A package with a two-page wizard whose postinst writes the answers down."""
    return make_package(
        examples, name, displayname=display, wizard=WIZARD, licence=licence,
        postinst='#!/bin/sh\n'
                 'echo "name=$GREET_NAME lang=$GREET_LANG loud=$GREET_LOUD quiet=$GREET_QUIET"'
                 ' > %s\n'
                 'echo "Greetings go to $GREET_NAME from now on." > "$TAVOPKG_TEMP_LOGFILE"\n'
                 % answer_file)


def accept_licence(page, name):
    """The wizard's first page is the package's licence: no further without agreeing to it."""
    page.until(lambda: page.all("#wizard [data-page=licence]:not([hidden])"))
    check(page.text("#wizard h3") == name + ": Licence" and
          page.text("#wizard pre.licence") == LICENCE.strip(), "the licence is shown: %r" %
          page.text("#wizard"))
    page.click("#wizard-next")
    page.until(lambda: "Accept the licence" in (page.text("#wizard .error:not([hidden])") or ""))
    check(page.all("#wizard [data-page=licence]:not([hidden])"),
          "no install without agreeing to the licence")
    page.click("#wizard-accept")
    page.click("#wizard-next")
    page.until(lambda: page.all("#wizard [data-page='0']:not([hidden])"))


def answer_wizard(page, name, language=None, loud=True):
    page.type("#wizard input[data-key=GREET_NAME]", name)
    if language:
        page.select("#wizard select[data-key=GREET_LANG]", text=language)
    page.click("#wizard-next")
    if loud:
        page.click("#wizard input[data-key=GREET_LOUD]")
    page.click("#wizard-next")


HOSTILE = """<!DOCTYPE html><meta charset="utf-8"><title>another site</title><pre id="out"></pre>
<iframe name="sink"></iframe>
<form id="form" method="POST" enctype="text/plain" target="sink" action="CENTER/api/action">
<input name='{"op": "uninstall", "name": "hello-clock", "x": "' value='"}'></form>
<script>
const out = {};
const body = JSON.stringify({ op: "uninstall", name: "hello-clock" });
(async () => {
  try {
    await fetch("CENTER/api/action", { method: "POST", mode: "no-cors", credentials: "include",
      headers: { "Content-Type": "text/plain" }, body });
    out.plain = "sent";
  } catch (e) { out.plain = "blocked"; }
  try {
    const r = await fetch("CENTER/api/action", { method: "POST", credentials: "include",
      headers: { "Content-Type": "application/json" }, body });
    out.json = "answered " + r.status;
  } catch (e) { out.json = "blocked"; }
  try {
    const r = await fetch("CENTER/api/session", { credentials: "include" });
    out.session = "read " + (await r.text());
  } catch (e) { out.session = "blocked"; }
  document.getElementById("form").submit();
  await new Promise((done) => setTimeout(done, 1500));
  document.getElementById("out").textContent = JSON.stringify(out);
})();
</script>
"""


def hostile_site(page, center):
    """A page of another site, open in the owner's browser beside the center: what it sends the
    center changes nothing, and it reads nothing of the center's answers."""
    import http.server
    import threading
    root = tempfile.mkdtemp(prefix="hostile-")
    with open(os.path.join(root, "index.html"), "w") as f:
        f.write(HOSTILE.replace("CENTER", center.base))

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=root, **kw)

        def log_message(self, *a):
            pass
    site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    threading.Thread(target=site.serve_forever, daemon=True).start()
    try:
        page.drv.get("http://127.0.0.1:%d/index.html" % site.server_address[1])
        page.until(lambda: page.text("#out"), 60)
        got = json.loads(page.text("#out"))
        check(got.get("json") == "blocked" and got.get("session") == "blocked",
              "the other site reads none of the center's answers: %s" % got)
    finally:
        site.shutdown()
    page.drv.get(center.base + "/")
    page.until(lambda: page.shown("main-view"))
    page.until(lambda: page.all("#cards > *") or page.shown("no-packages"))
    time.sleep(1)
    check(page.status("hello-clock") == "running" and not page.all(".job"),
          "the other site's requests changed nothing: %s, %d operation(s)" %
          (page.status("hello-clock"), len(page.all(".job"))))


def test_desk(examples, shots):
    size = DESK
    answers = os.path.join(WORK, "answers")
    hello = make_package(examples, "hello-clock", pad=3 * 1024 * 1024, displayname="Hello Clock",
                         icon=True, info=['adminport="8080"', 'adminurl="/hello/"'])
    hello11 = make_package(examples, "hello-clock", version="1.1-0001", displayname="Hello Clock",
                           icon=True, info=['adminport="8080"', 'adminurl="/hello/"'])
    failing = make_package(examples, "broken-setup", displayname="Broken Setup",
                           postinst="#!/bin/sh\necho 'preparing the data folder'\n"
                                    "echo 'cannot create the data folder: disk is read-only'\n"
                                    "exit 1\n")
    uploaded = make_package(examples, "upload-clock", displayname="Upload Clock")
    greet_file = greeter(examples, "greet-clock", "Greet Clock", answers, licence=LICENCE)
    served_greet = greeter(examples, "served-greet", "Served Greet", answers)
    slow = make_package(examples, "slow-clock", pad=4 * 1024 * 1024, displayname="Slow Clock")
    needs = make_package(examples, "needs-hello", displayname="Needs Hello",
                         info=['install_dep_packages="hello-clock"'])
    served_failing = make_package(examples, "served-broken", displayname="Served Broken",
                                  postinst="#!/bin/sh\necho 'no room for the index'\nexit 3\n")
    thumb = base64.b64encode(png_icon()).decode()
    server = Catalogue(examples, [("hello-clock", "Hello Clock", hello, "1.0-0001",
                                   {"category": "Utilities"}),
                                  ("slow-clock", "Slow Clock", slow, "1.0-0001",
                                   {"category": "Utilities"}),
                                  ("served-greet", "Served Greet", served_greet, "1.0-0001",
                                   {"category": "Social", "thumbnail": [thumb],
                                    "changelog": "Greets in German too."}),
                                  ("served-broken", "Served Broken", served_failing)])
    center = Center()
    drv = browser(size)
    page = Page(drv)
    os.makedirs(shots, exist_ok=True)
    try:
        page.login(center.base, *ADMIN)
        check("owner (administrator)" in (page.text("#user") or ""), "logged in")
        layout(page, size, "installed, empty")

        # Install from the package server: the bar moves, ends at "installed"; one download.
        page.tab("catalogue")
        page.until(lambda: page.all("[data-offer=hello-clock] button[data-action=install]"))
        check(page.attr("[data-offer=served-greet] img.icon", "src") or "",
              "the catalogue's icon is shown")
        names(page, "the catalogue")
        since = page.newest()
        page.click("[data-offer=hello-clock] button[data-action=install]")
        seen, shot = [], False
        deadline = time.time() + 120
        while time.time() < deadline:
            value = page.attr(".job[data-state=running] progress", "value")
            if value is not None:
                seen.append(float(value))
                if 0.3 < seen[-1] < 0.65 and not shot:
                    names(page, "an install under way")
                    drv.save_screenshot(os.path.join(shots, "package-center-progress.png"))
                    shot = True
            elif page.all(".job[data-state=done], .job[data-state=failed]"):
                break
            time.sleep(0.05)
        job = page.job("hello-clock", since=since)
        check(job["state"] == "done" and job["step"] == "installed",
              "server install ends at installed: %s" % job)
        moving = sorted(set(v for v in seen if 0 < v < 1))
        check(len(moving) >= 3, "the bar moved through several values: %s" % moving)
        check(seen == sorted(seen), "the bar never went back: %s" % seen)
        check(shot, "a screenshot during the download")
        check(server.downloads(hello) == 1, "one download for one install: %d" %
              server.downloads(hello))
        check("hello-clock: installed" in (page.text("#announce") or ""),
              "the live region says so: %r" % page.text("#announce"))
        # The catalogue follows without a reload.
        page.until(lambda: page.all("[data-offer=hello-clock] button[data-action=reinstall]"))
        check("installed: 1.0-0001" in (page.text("[data-offer=hello-clock]") or ""),
              "the catalogue names the installed version")

        # Filter and search: what matches, or a word that nothing does.
        page.select("#filter", value="installed")
        page.until(lambda: page.offers() == ["hello-clock"])
        page.select("#filter", value="all")
        page.select("#category", text="Social")
        page.until(lambda: page.offers() == ["served-greet"])
        page.select("#category", value="")
        page.type("#search", "no such thing")
        page.until(lambda: page.shown("no-results") and not page.all("[data-offer]"))
        page.type("#search", "")
        page.until(lambda: len(page.offers()) == 4)

        # Cancelled during its download: a visible end state, and nothing installed.
        page.click("[data-offer=slow-clock] button[data-action=install]")
        page.until(lambda: float(page.attr(".job[data-state=running] progress", "value") or 0) > 0.1)
        page.click(".job[data-state=running] .job-cancel")
        job = page.job("slow-clock", states=("cancelled",))
        check("nothing was installed" in job["text"] and "slow-clock is not installed" in
              job["text"], "cancelled install shown with what it left: %s" % job)

        page.tab("installed")
        check(not page.all("[data-package=slow-clock]"), "the cancelled package has no card")
        # Start or stop as the state allows; Open goes to the package's own page.
        page.until(lambda: page.status("hello-clock") in ("stopped", "running"))
        if page.status("hello-clock") == "stopped":
            page.click("[data-package=hello-clock] button[data-action=start]")
        page.until(lambda: page.status("hello-clock") == "running")
        check(not page.all("[data-package=hello-clock] button[data-action=start]"),
              "no Start for a running package")
        check(page.attr("[data-package=hello-clock] a[data-action=open]", "href") ==
              "http://127.0.0.1:8080/hello/", "Open goes to the package's port and page: %s" %
              page.attr("[data-package=hello-clock] a[data-action=open]", "href"))
        check((page.attr("[data-package=hello-clock] img.icon", "src") or "").startswith(
            "%s/api/icon?name=hello-clock" % center.base), "the package's icon is shown")
        page.click("[data-package=hello-clock] button[data-action=stop]")
        page.until(lambda: page.status("hello-clock") == "stopped")
        check(not page.all("[data-package=hello-clock] button[data-action=stop]"),
              "no Stop for a stopped package")
        page.click("[data-package=hello-clock] button[data-action=start]")
        page.until(lambda: page.status("hello-clock") == "running")
        # Details: maintainer, licence and who needs it.
        page.click("[data-package=hello-clock] button[data-action=details]")
        page.until(lambda: "Maintainer" in (page.text("#details-hello-clock") or ""))

        # Stopping a package that others need names them first.
        r = subprocess.run([TOOL, "install", needs, "--start"], capture_output=True, text=True)
        check(r.returncode == 0, "needs-hello installs: %s" % r.stderr[-300:])
        page.until(lambda: page.status("needs-hello") == "running")
        page.click("[data-package=hello-clock] button[data-action=stop]")
        said = page.confirm(False)
        check("needs-hello" in said, "the stop names the dependant: %r" % said)
        time.sleep(1)
        check(page.status("hello-clock") == "running", "a stop called off changed nothing")
        page.click("[data-package=hello-clock] button[data-action=uninstall]")
        page.confirm(True)
        page.until(lambda: "needs-hello depends on it" in (page.text("#notice-text") or ""))
        page.click("#notice-close")
        page.until(lambda: not page.shown("notice"))

        # A package file uploaded from the browser's computer installs like one on the NAS.
        page.send_file("#upload-file", uploaded)
        page.click("#upload-install")
        page.until(lambda: page.status("upload-clock") == "running")
        check(not [d for d in os.listdir("/tmp") if d.startswith("tavopkg-center-upload.")],
              "the uploaded file was removed after its install")

        # A failing postinst: the step, the script's last line and the state it left.
        page.type("#file-path", failing)
        page.click("#file-install")
        job = page.job("broken-setup", states=("failed",))
        check(page.text(".job[data-state=failed] .job-step") == "postinst",
              "failing step shown: %s" % job)
        check("cannot create the data folder: disk is read-only" in
              (page.text(".job[data-state=failed] .job-lines") or ""),
              "script's last line shown: %s" % job)
        after = page.text(".job[data-state=failed] .job-after") or ""
        check("broken-setup" in after and ("not installed" in after or "is installed" in after),
              "state after the failure shown: " + after)

        # The wizard of a file on the NAS: its two pages, validation, the answers reach postinst.
        page.type("#file-path", greet_file)
        page.click("#file-install")
        page.until(lambda: page.shown("wizard"))
        accept_licence(page, "Greet Clock")
        check(page.attr("#wizard input[data-key=GREET_NAME]", "value") == "world",
              "default value shown")
        check("Greet Clock: Whom to greet" in (page.text("#wizard") or ""), "first page's title")
        check(page.drv.execute_script(
            "return document.querySelector('#wizard select[data-key=GREET_LANG]').tagName") ==
            "SELECT", "a combobox is a select box")
        for typed, words in (("", "must be filled in"), ("Al", "At least 3"),
                             ("ada", "Begin with a capital")):
            page.type("#wizard input[data-key=GREET_NAME]", typed)
            page.click("#wizard-next")
            page.until(lambda: words in (page.text("#wizard .error:not([hidden])") or ""))
            check(page.attr("#wizard input[data-key=GREET_NAME]", "aria-invalid") == "true" and
                  page.shown("wizard") and page.all("#wizard [data-page='0']:not([hidden])"),
                  "%r is refused on its page: %s" % (typed, words))
        drv.save_screenshot(os.path.join(shots, "package-center-wizard.png"))
        answer_wizard(page, "Ada Lovelace", "German")
        page.until(lambda: page.status("greet-clock") == "running")
        with open(answers) as f:
            got = f.read()
        check(got == "name=Ada Lovelace lang=de loud=true quiet=false\n",
              "the answers reached postinst: %r" % got)
        page.until(lambda: page.shown("messages"))
        check(page.text("#message-list [data-package=greet-clock] .message-text") ==
              "Greetings go to Ada Lovelace from now on.", "the script's message")

        # The same for a package of the package server: downloaded once, the wizard read from
        # that file, the same file installed.
        os.unlink(answers)
        page.tab("catalogue")
        page.click("[data-offer=served-greet] button[data-action=install]")
        page.until(lambda: page.shown("wizard"))
        check("Served Greet: Whom to greet" in (page.text("#wizard") or ""), "the server wizard's page")
        check(page.job("served-greet", states=("asking",))["step"] ==
              "waiting for your answers", "the operation waits for the answers")
        page.type("#wizard input[data-key=GREET_NAME]", "")
        page.click("#wizard-next")
        page.until(lambda: "must be filled in" in (page.text("#wizard .error:not([hidden])") or ""))
        answer_wizard(page, "Grace Hopper")
        job = page.job("served-greet")
        check(job["state"] == "done", "server install with a wizard: %s" % job)
        got = open(answers).read() if os.path.exists(answers) else ""
        check(got == "name=Grace Hopper lang=en loud=true quiet=false\n",
              "the server install's answers reached postinst: %r" % got)
        check(server.downloads(served_greet) == 1, "one download for the wizard and the install:"
              " %d" % server.downloads(served_greet))

        # A server install whose script fails says what failed, as a file install does.
        page.click("[data-offer=served-broken] button[data-action=install]")
        job = page.job("served-broken", states=("failed",))
        lines = page.text(".job[data-state=failed] .job-lines") or ""
        check("no room for the index" in lines and page.text(".job[data-state=failed] .job-step")
              == "postinst", "the server install's failing script: %s / %s" % (job, lines))

        # The upgrade check finds a newer hello-clock; the list follows the upgrade.
        server.offer("hello-clock", "Hello Clock", hello11, "1.1-0001", category="Utilities")
        page.tab("updates")
        page.until(lambda: page.all("#auto-off:checked"))
        page.click("#check-upgrades")
        page.until(lambda: page.all("[data-upgrade=hello-clock]"))
        check("1.0-0001 → 1.1-0001" in (page.text("[data-upgrade=hello-clock]") or ""),
              "the upgrade is listed")
        check(page.text("#upgrade-result") == "1 upgrade(s) available:", "only hello-clock")
        check(page.shown("upgrade-all"), "Upgrade all is offered")
        names(page, "the updates")
        # Operations that have ended can be dismissed, one after the other.
        for _ in range(20):
            if not page.all(".job .job-dismiss"):
                break
            gone = page.attr(".job .job-dismiss", "aria-label")
            page.click(".job .job-dismiss")
            page.until(lambda: page.attr(".job .job-dismiss", "aria-label") != gone)
        check(not page.all(".job"), "every ended operation was dismissed")
        drv.execute_script("window.scrollTo(0, 0)")
        drv.save_screenshot(os.path.join(shots, "package-center-updates.png"))
        since = page.newest()
        page.click("#upgrade-all")
        job = page.job("hello-clock", since=since)
        check(job["state"] == "done" and job["step"] == "upgraded", "the upgrade: %s" % job)
        page.until(lambda: not page.all("[data-upgrade=hello-clock]"))
        check(server.downloads(hello11) == 1, "one download for the upgrade")

        # The automatic-update settings are stored as the tool shows them, and shown again.
        desktop = not page.checked("#set-desktop")
        email = page.checked("#set-email")
        page.click("#set-desktop")
        page.click("#auto-selected")
        page.click("#auto-packages input[data-package=hello-clock]")
        page.click("#settings-save")
        page.until(lambda: "(saved)" in (page.text("#settings-state") or ""))
        stored = json.loads(sh(TOOL, "settings", "--json"))
        check(stored["desktop_notification"] is desktop and stored["email_notification"] is email
              and stored["auto_update"] == "selected"
              and stored["auto_update_packages"] == ["hello-clock"],
              "the settings were stored: %s" % stored)

        page.tab("catalogue")
        page.until(lambda: page.all("[data-offer=hello-clock] button[data-action=reinstall]"))
        since = page.newest()
        page.click("[data-offer=hello-clock] button[data-action=reinstall]")
        job = page.job("hello-clock", since=since)
        check(job["step"] == "reinstalled", "a reinstall says so: %s" % job)

        page.tab("installed")
        page.until(lambda: not page.all(".job[data-state=running], .job[data-state=waiting]") and
                   page.status("hello-clock") == "running")
        # The details opened before the upgrade are those of the new version.
        page.until(lambda: "Maintainer" in (page.text("#details-hello-clock") or ""))
        names(page, "the installed view")
        layout(page, size, "the installed view")
        drv.execute_script("window.scrollTo(0, 0)")
        drv.save_screenshot(os.path.join(shots, "package-center-installed.png"))
        # Messages can be dismissed.
        page.click("#message-list [data-package=greet-clock] button.dismiss")
        page.until(lambda: not page.all("#message-list [data-package=greet-clock]"))

        page.click("[data-package=needs-hello] button[data-action=uninstall]")
        page.confirm(True)
        page.until(lambda: page.status("needs-hello") is None)
        page.click("[data-package=hello-clock] button[data-action=uninstall]")
        page.confirm(True)
        page.until(lambda: page.status("hello-clock") is None)

        page.tab("log")
        page.until(lambda: len(page.all("#log-table tbody tr")) > 3)
        text = page.text("#log-table") or ""
        check("hello-clock" in text and "uninstall" in text and "failed" in text,
              "the log table: " + text[:300])
        page.click("#logout")
        page.until(lambda: page.shown("login-form"))
        check(page.attr("#login-password", "value") == "", "the password is gone after logout")
    finally:
        drv.quit()
        center.stop()
        server.stop()


def test_phone(examples, shots):
    """At a phone's size: the layout, the wizard, the read-only view, another language and the
    notice when the center restarts."""
    size = PHONE
    answers = os.path.join(WORK, "answers")
    hello = make_package(examples, "hello-clock", displayname="Hello Clock", icon=True,
                         info=['adminport="8080"', 'adminurl="/hello/"'])
    served_greet = greeter(examples, "served-greet", "Served Greet", answers, licence=LICENCE)
    injected = make_package(examples, "inject-clock", displayname=INJECTED[0])
    for f in (hello,):
        r = subprocess.run([TOOL, "install", f, "--start"], capture_output=True, text=True)
        check(r.returncode == 0, "%s installs: %s" % (f, r.stderr[-300:]))
    server = Catalogue(examples, [("hello-clock", "Hello Clock", hello),
                                  ("served-greet", "Served Greet", served_greet, "1.0-0001",
                                   {"changelog": "First version."}),
                                  ("inject-offer", INJECTED[1], hello, "1.0-0001",
                                   {"desc": INJECTED[2]})])
    center = Center()
    drv = browser(size)
    page = Page(drv)
    os.makedirs(shots, exist_ok=True)
    try:
        drv.get(center.base + "/")
        page.until(lambda: page.shown("login-form"))
        layout(page, size, "the login")
        page.login(center.base, *ADMIN)
        page.until(lambda: page.status("hello-clock") == "running")
        layout(page, size, "the installed view")
        names(page, "the installed view")
        drv.execute_script("window.scrollTo(0, 0)")
        drv.save_screenshot(os.path.join(shots, "package-center-phone-installed.png"))
        hostile_site(page, center)
        r = subprocess.run([TOOL, "install", injected], capture_output=True, text=True)
        check(r.returncode == 0, "inject-clock installs: %s" % r.stderr[-300:])
        page.until(lambda: page.status("inject-clock"))
        check(page.text("[data-package=inject-clock] h3") == INJECTED[0] and
              not drv.execute_script("return window.pwned"),
              "an INFO's markup is shown as text: %r" % page.text("[data-package=inject-clock] h3"))
        layout(page, size, "a long name")
        subprocess.run([TOOL, "uninstall", "inject-clock"], capture_output=True)
        page.until(lambda: page.status("inject-clock") is None)
        page.tab("catalogue")
        page.until(lambda: page.all("[data-offer=served-greet] button[data-action=install]"))
        check(page.text("[data-offer=inject-offer] h3") == INJECTED[1] and
              INJECTED[2] in (page.text("[data-offer=inject-offer] .desc") or "") and
              not drv.execute_script("return window.pwned"),
              "a catalogue's markup is shown as text: %r" % page.text("[data-offer=inject-offer]"))
        layout(page, size, "the catalogue")
        page.click("[data-offer=served-greet] button[data-action=install]")
        page.until(lambda: page.shown("wizard"))
        page.until(lambda: page.all("#wizard [data-page=licence]:not([hidden])"))
        layout(page, size, "the licence")
        drv.save_screenshot(os.path.join(shots, "package-center-phone-licence.png"))
        accept_licence(page, "Served Greet")
        layout(page, size, "the wizard")
        drv.save_screenshot(os.path.join(shots, "package-center-phone-wizard.png"))
        answer_wizard(page, "Ada Lovelace")
        job = page.job("served-greet")
        check(job["state"] == "done", "the phone's server install: %s" % job)
        page.tab("log")
        page.until(lambda: len(page.all("#log-table tbody tr")) > 1)
        layout(page, size, "the log")
        page.tab("updates")
        page.until(lambda: page.all("#auto-off:checked"))
        layout(page, size, "the updates")

        # The page's own texts in another of the NAS's languages.
        page.select("#lang-choice", value="ger")
        page.until(lambda: page.text("#tab-installed") == "Installiert")
        check(page.text("#logout") == "Abmelden" and
              page.drv.execute_script("return document.documentElement.lang") == "de",
              "the page speaks German")
        page.tab("installed")
        layout(page, size, "the German page")
        drv.save_screenshot(os.path.join(shots, "package-center-phone-german.png"))
        page.select("#lang-choice", value="enu")
        page.until(lambda: page.text("#tab-installed") == "Installed")

        # The center restarts: the page says the connection was lost, then that it restarted;
        # the list of operations is still there.
        center.stop()
        page.until(lambda: page.shown("connection") and "Connection lost" in
                   (page.text("#connection") or ""), 60)
        center = Center(port=center.port)
        page.until(lambda: page.shown("login-form"), 60)
        check("restarted" in (page.text("#connection") or ""),
              "the page says the center restarted: %r" % page.text("#connection"))
        drv.save_screenshot(os.path.join(shots, "package-center-phone-restarted.png"))
        page.type("#login-user", ADMIN[0])
        page.type("#login-password", ADMIN[1])
        page.click("#login-submit")
        page.until(lambda: page.shown("main-view"))
        page.job("served-greet")
        check(page.shown("connection"), "the restart notice stays after the login")
        page.click("#logout")
        page.until(lambda: page.shown("login-form"))

        # A user who is not an administrator sees the packages and no button that changes them.
        page.login(center.base, *PLAIN)
        page.until(lambda: page.status("hello-clock") == "running")
        check(page.shown("readonly") and "guest" in (page.text("#readonly") or ""),
              "the read-only view says why: %r" % page.text("#readonly"))
        admin_buttons = page.drv.execute_script(
            "return [...document.querySelectorAll('button[data-action], #file-form, #upload-form,"
            " #check-upgrades, #settings-save, .job-cancel, #refresh')].filter((e) => e.getClientRects()"
            ".length && !e.closest('[hidden]') && e.dataset.action !== 'details')"
            ".map((e) => e.outerHTML.slice(0, 60))")
        check(not admin_buttons, "no admin buttons for a plain user: %s" % admin_buttons)
        check(page.attr("[data-package=hello-clock] a[data-action=open]", "href") ==
              "http://127.0.0.1:8080/hello/", "a plain user may open the package's page")
        page.tab("catalogue")
        page.until(lambda: page.all("[data-offer=served-greet]"))
        check(not page.all("[data-offer] button") and not page.shown("refresh"),
              "no install buttons nor a refresh from the server for a plain user")
        drv.execute_script("window.scrollTo(0, 0)")
        drv.save_screenshot(os.path.join(shots, "package-center-phone-readonly.png"))
    finally:
        drv.quit()
        center.stop()
        server.stop()
