#!/usr/bin/env python3
"""A small package server for the tests: serves the files under ROOT on
127.0.0.1 only, on a free port that it writes to PORT_FILE, and stops by
itself after LIFETIME seconds.

Requests are answered by path, whatever their query string, so
ROOT/api/getPackageList.php holds the catalogue and the package files lie
beside it. Package files are sent slowly enough that a download shows its
progress. Every request is logged to standard error.
"""

import argparse
import http.server
import os
import sys
import threading
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    root = "."
    rate = 256 * 1024  # bytes per second for package files

    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path
        rel = os.path.normpath(urllib.parse.unquote(path)).lstrip("/")
        full = os.path.join(self.root, rel)
        # Nothing outside ROOT is served.
        if rel.startswith("..") or not os.path.isfile(full):
            self.send_error(404)
            return
        with open(full, "rb") as f:
            body = f.read()
        self.send_response(200)
        ctype = "application/json" if rel.endswith(".php") else "application/octet-stream"
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not rel.endswith(".tpk"):
            self.wfile.write(body)
            return
        chunk = 16 * 1024
        for i in range(0, len(body), chunk):
            self.wfile.write(body[i:i + chunk])
            self.wfile.flush()
            time.sleep(chunk / self.rate)

    def log_message(self, fmt, *args):
        sys.stderr.write("catalogue server: " + (fmt % args) + "\n")
        sys.stderr.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("root")
    ap.add_argument("port_file")
    ap.add_argument("--lifetime", type=float, default=300)
    args = ap.parse_args()

    Handler.root = os.path.abspath(args.root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.rename(tmp, args.port_file)
    timer = threading.Timer(args.lifetime, server.shutdown)
    timer.daemon = True
    timer.start()
    try:
        server.serve_forever()
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
