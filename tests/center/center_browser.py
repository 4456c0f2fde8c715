"""The package center in headless chromium: log in, install from the package server with a
moving progress bar and one download, cancel, stop, start, upload, a failing postinst, wizards
whose answers reach the script, the upgrade check and the update settings; screenshots."""

import base64
import json
import os
import subprocess
import tempfile
import time

from center_support import ADMIN, TOOL, WORK, Catalogue, Center, check, make_package, sh

DESK = (1200, 900)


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
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)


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


WIZARD = [{"step_title": "Whom to greet",
           "items": [{"type": "textfield", "desc": "The greeting goes to",
                      "subitems": [{"key": "GREET_NAME", "desc": "Name",
                                    "defaultValue": "world"}]}]},
          {"step_title": "How",
           "items": [{"type": "singleselect", "desc": "Voice",
                      "subitems": [{"key": "GREET_LOUD", "desc": "Loud"},
                                   {"key": "GREET_QUIET", "desc": "Quiet", "defaultValue": True}]}]}]


def greeter(examples, name, display, answer_file):
    """A package with a two-page wizard whose postinst writes the answers down."""
    return make_package(
        examples, name, displayname=display, wizard=WIZARD,
        postinst='#!/bin/sh\n'
                 'echo "name=$GREET_NAME loud=$GREET_LOUD quiet=$GREET_QUIET" > %s\n'
                 'echo "Greetings go to $GREET_NAME from now on." > "$TAVOPKG_TEMP_LOGFILE"\n'
                 % answer_file)


def answer_wizard(page, form, name):
    page.type(form + " input[data-key=GREET_NAME]", name)
    page.click(form + " #wizard-next")
    page.click(form + " input[data-key=GREET_LOUD]")
    check(page.text(form + " #wizard-next") == "Install", "the last page installs")
    page.click(form + " #wizard-next")


def test_desk(examples, shots):
    answers = os.path.join(WORK, "answers")
    hello = make_package(examples, "hello-clock", pad=3 * 1024 * 1024, displayname="Hello Clock",
                         info=['adminport="8080"', 'adminurl="/hello/"'])
    failing = make_package(examples, "broken-setup", displayname="Broken Setup",
                           postinst="#!/bin/sh\necho 'preparing the data folder'\n"
                                    "echo 'cannot create the data folder: disk is read-only'\n"
                                    "exit 1\n")
    uploaded = make_package(examples, "upload-clock", displayname="Upload Clock")
    greet_file = greeter(examples, "greet-clock", "Greet Clock", answers)
    served_greet = greeter(examples, "served-greet", "Served Greet", answers)
    slow = make_package(examples, "slow-clock", pad=4 * 1024 * 1024, displayname="Slow Clock")
    served_failing = make_package(examples, "served-broken", displayname="Served Broken",
                                  postinst="#!/bin/sh\necho 'no room for the index'\nexit 3\n")
    server = Catalogue(examples, [("hello-clock", "Hello Clock", hello),
                                  ("slow-clock", "Slow Clock", slow),
                                  ("served-greet", "Served Greet", served_greet),
                                  ("served-broken", "Served Broken", served_failing)])
    center = Center()
    drv = browser(DESK)
    page = Page(drv)
    os.makedirs(shots, exist_ok=True)
    try:
        page.login(center.base, *ADMIN)
        check("owner (administrator)" in page.text("#user"), "logged in")

        # Install from the package server: the bar moves and ends at "installed"; one download.
        page.tab("catalogue")
        since = page.newest()
        page.click("[data-offer=hello-clock] button")
        seen, shot = [], False
        deadline = time.time() + 120
        while time.time() < deadline:
            value = page.attr(".job[data-state=running] progress", "value")
            if value is not None:
                seen.append(float(value))
                if 0.3 < seen[-1] < 0.65 and not shot:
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

        # Cancelled during its download: a visible end state, and nothing installed.
        page.click("[data-offer=slow-clock] button")
        page.until(lambda: float(page.attr(".job[data-state=running] progress", "value") or 0) > 0.1)
        page.click(".job[data-state=running] .job-cancel")
        job = page.job("slow-clock", states=("cancelled",))
        check("nothing was installed" in job["text"] and "slow-clock is not installed" in
              job["text"], "cancelled install shown with what it left: %s" % job)

        page.tab("installed")
        check(not page.all("[data-package=slow-clock]"), "the cancelled package has no card")
        check(page.attr("[data-package=hello-clock] a", "href") == "http://127.0.0.1:8080/hello/",
              "Open goes to the package's port and page: %s" %
              page.attr("[data-package=hello-clock] a", "href"))
        page.until(lambda: page.status("hello-clock") in ("stopped", "running"))
        for action, status in (("start", "running"), ("stop", "stopped"), ("start", "running")):
            page.click("[data-package=hello-clock] button[data-action=%s]" % action)
            page.until(lambda: page.status("hello-clock") == status)

        # A package file uploaded from the browser's computer installs like one on the NAS.
        page.all("#upload-file")[0].send_keys(uploaded)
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

        # An install with a wizard: its two pages show, the answers reach postinst.
        page.type("#file-path", greet_file)
        page.click("#file-install")
        page.until(lambda: page.shown("wizard"))
        check(page.attr("#wizard input[data-key=GREET_NAME]", "value") == "world",
              "default value shown")
        check("Greet Clock: Whom to greet" in page.text("#wizard"), "first page's title")
        answer_wizard(page, "#wizard", "Ada Lovelace")
        page.until(lambda: page.status("greet-clock") == "running")
        with open(answers) as f:
            got = f.read()
        check(got == "name=Ada Lovelace loud=true quiet=false\n",
              "the answers reached postinst: %r" % got)
        page.until(lambda: page.shown("messages"))
        check(page.text("#message-list [data-package=greet-clock] .message-text") ==
              "Greetings go to Ada Lovelace from now on.", "the script's message")

        # The same wizard for a package of the package server: read from its one download,
        # which is the file installed.
        os.unlink(answers)
        page.tab("catalogue")
        page.click("[data-offer=served-greet] button")
        page.until(lambda: page.shown("offer-wizard"))
        check("Served Greet: Whom to greet" in page.text("#offer-wizard"), "the server wizard")
        check(page.job("served-greet", states=("asking",))["step"] ==
              "waiting for your answers", "the operation waits for the answers")
        answer_wizard(page, "#offer-wizard", "Grace Hopper")
        job = page.job("served-greet")
        check(job["state"] == "done", "server install with a wizard: %s" % job)
        got = open(answers).read() if os.path.exists(answers) else ""
        check(got == "name=Grace Hopper loud=true quiet=false\n",
              "the server install's answers reached postinst: %r" % got)
        check(server.downloads(served_greet) == 1, "one download for the wizard and the install:"
              " %d" % server.downloads(served_greet))

        # A server install whose script fails says what failed, as a file install does.
        page.click("[data-offer=served-broken] button")
        job = page.job("served-broken", states=("failed",))
        lines = page.text(".job[data-state=failed] .job-lines") or ""
        check("no room for the index" in lines and page.text(".job[data-state=failed] .job-step")
              == "postinst", "the server install's failing script: %s / %s" % (job, lines))
        page.tab("installed")

        # The upgrade check finds a newer hello-clock on the server.
        server.offer("hello-clock", "Hello Clock", hello, "1.1-0001")
        page.tab("updates")
        page.until(lambda: page.all("#auto-off:checked"))
        page.click("#check-upgrades")
        page.until(lambda: page.all("[data-upgrade=hello-clock]"))
        check("1.0-0001 → 1.1-0001" in page.text("[data-upgrade=hello-clock]"),
              "the upgrade is listed")
        check(page.text("#upgrade-result") == "1 upgrade(s) available:", "only hello-clock")

        # The automatic-update settings are stored as the tool shows them, and shown again.
        desktop = not page.all("#set-desktop")[0].is_selected()
        email = page.all("#set-email")[0].is_selected()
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
        drv.refresh()
        page.until(lambda: page.shown("main-view"))
        page.tab("updates")
        page.until(lambda: page.all("#auto-selected:checked"))
        check(page.all("#set-desktop")[0].is_selected() is desktop and page.all(
            "#auto-packages input[data-package=hello-clock]")[0].is_selected(),
              "the stored settings are shown after a reload")
        drv.set_window_size(1200, 1300)  # the whole view in the picture
        drv.save_screenshot(os.path.join(shots, "package-center-updates.png"))
        page.tab("installed")
        page.until(lambda: not page.all(".job[data-state=running], .job[data-state=waiting]") and
                   page.status("hello-clock") == "running" and page.shown("messages"))
        drv.save_screenshot(os.path.join(shots, "package-center-installed.png"))
        drv.set_window_size(1200, 900)

        page.click("[data-package=hello-clock] button[data-action=uninstall]")
        page.confirm(True)
        page.until(lambda: page.status("hello-clock") is None)
        page.tab("log")
        page.until(lambda: len(page.all("#log-table tbody tr")) > 3)
        text = page.text("#log-table")
        check("hello-clock" in text and "uninstall" in text and "failed" in text,
              "the log table: " + text[:300])
    finally:
        drv.quit()
        center.stop()
        server.stop()
