#!/usr/bin/python3
"""The package center, tested in a fresh simulated NAS (run it through tools/sandbox).

    center_test.py http|browser|phone EXAMPLES_DIR SHOT_DIR PROBE

http:    plain HTTP (center_http.py): who may do what, and what nobody who can connect may
         do to the center. PROBE is the crypt_r probe preloaded into the center.
browser: headless chromium at 1280x900 (center_browser.py): installs, wizards, the page kept
         up to date, Open, labels and roles; screenshots go to SHOT_DIR.
phone:   the same page at 390x844: layout, the wizard, another language, the restart notice
         and the read-only view.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import center_support  # noqa: E402


def main():
    group, examples = sys.argv[1], sys.argv[2]
    if os.environ.get("TAVOSIM_IN_SANDBOX") != "1":
        sys.exit("center_test.py: run me inside tools/sandbox")
    os.makedirs(os.path.join(center_support.WORK, "server"), exist_ok=True)
    center_support.add_users()
    if group == "http":
        import center_http
        center_http.test_http(examples, sys.argv[4])
    elif group == "browser":
        import center_browser
        center_browser.test_desk(examples, sys.argv[3])
    else:
        import center_browser
        center_browser.test_phone(examples, sys.argv[3])
    if center_support.failures:
        print("%d check(s) failed" % len(center_support.failures))
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
