#!/usr/bin/python3
"""The package center, tested in a fresh simulated NAS (run it through tools/sandbox).

    center_test.py http|browser EXAMPLES_DIR SHOT_DIR PROBE

http:    plain HTTP (center_http.py): who may do what, and what nobody who can connect may
         do to the center. PROBE is the crypt_r probe preloaded into the center.
browser: headless chromium (center_browser.py): installs with one download, cancel, start,
         stop, upload, failures, wizards, the upgrade check; screenshots go to SHOT_DIR.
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
    else:
        import center_browser
        center_browser.test_desk(examples, sys.argv[3])
    if center_support.failures:
        print("%d check(s) failed" % len(center_support.failures))
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
