#!/usr/bin/python3
"""Package-server stand-in for the server-client tests.

Serves the replies of a routes file (JSON, re-read on every request) on
127.0.0.1 only, logs every request as one JSON line, and exits by itself
after --lifetime seconds.

routes: {"/path": {"GET": REPLY, "POST": REPLY, "*": REPLY}}
REPLY:  {"status": 200, "type": "...", "body": "...", "file": "/path",
         "headers": {...}, "slow": seconds spread over the body,
         "size": bytes of zeros as the body,
         "cut": send only this many bytes of the body, then close,
         "stall": seconds to wait before closing (after "cut" bytes, or the body),
         "no_length": true to send no Content-Length and close after the body,
         "hold_after": send this many bytes of the body, then make the file
                       "hold_mark" and send the rest once the file "hold_until" exists,
         "sequence": [REPLY, ...] replies of the first, second, ... request (the
                     last one answers every later request)}
"""

import argparse
import ctypes
import json
import os
import ssl
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--routes", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--lifetime", type=float, default=120)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--hosts-after", type=int, default=0,
                   help="add --hosts-name to /etc/hosts after this many lookups")
    p.add_argument("--hosts-name")
    return p.parse_args()


ARGS = parse_args()
LOG_LOCK = threading.Lock()
SEEN = {}


def load_routes():
    try:
        with open(ARGS.routes) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def single(d):
    return {k: v[0] if len(v) == 1 else v for k, v in d.items()}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def record(self, body):
        url = urllib.parse.urlsplit(self.path)
        entry = {
            "method": self.command,
            "path": url.path,
            "rawquery": url.query,
            "query": single(urllib.parse.parse_qs(url.query, keep_blank_values=True)),
            "body": body.decode("utf-8", "replace"),
            "form": single(urllib.parse.parse_qs(body.decode("utf-8", "replace"),
                                                 keep_blank_values=True)),
            "agent": self.headers.get("User-Agent", ""),
        }
        with LOG_LOCK, open(ARGS.log, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.record(body)
        path = urllib.parse.urlsplit(self.path).path
        route = load_routes().get(path, {})
        reply = route.get(self.command) or route.get("*")
        if reply is None:
            reply = {"status": 404, "type": "text/html", "body": "<html>not found</html>"}
        if "sequence" in reply:
            with LOG_LOCK:
                n = SEEN.get(path, 0)
                SEEN[path] = n + 1
            seq = reply["sequence"]
            reply = seq[min(n, len(seq) - 1)]
        if "file" in reply:
            with open(reply["file"], "rb") as f:
                data = f.read()
        elif "size" in reply:
            data = bytes(int(reply["size"]))
        else:
            data = reply.get("body", "").encode()
        self.send_response(reply.get("status", 200))
        if reply.get("type") is not None:
            self.send_header("Content-Type", reply.get("type", "application/json"))
        for k, v in reply.get("headers", {}).items():
            self.send_header(k, v)
        closing = reply.get("no_length") or "cut" in reply or "stall" in reply
        if reply.get("no_length"):
            self.send_header("Connection", "close")
        else:
            # "length" claims more than is sent: a large download, cut short
            self.send_header("Content-Length", str(reply.get("length", len(data))))
        self.end_headers()
        if closing:
            self.close_connection = True
            try:
                self.wfile.write(data[:int(reply.get("cut", len(data)))])
                self.wfile.flush()
                time.sleep(float(reply.get("stall", 0)))
            except (BrokenPipeError, ConnectionResetError):
                pass
            return
        if "hold_until" in reply:
            self.hold(data, reply)
            return
        slow = float(reply.get("slow", 0))
        if slow <= 0 or not data:
            self.wfile.write(data)
            return
        pieces = 20
        step = max(1, len(data) // pieces)
        try:
            for i in range(0, len(data), step):
                self.wfile.write(data[i:i + step])
                self.wfile.flush()
                time.sleep(slow / pieces)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def hold(self, data, reply):
        """Holds the transfer part way until the test lets it go."""
        first = int(reply.get("hold_after", 0))
        try:
            self.wfile.write(data[:first])
            self.wfile.flush()
            with open(reply["hold_mark"], "w"):
                pass
            deadline = time.time() + ARGS.lifetime
            while not os.path.exists(reply["hold_until"]) and time.time() < deadline:
                time.sleep(0.05)
            self.wfile.write(data[first:])
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass

    def do_GET(self):
        self.serve()

    def do_POST(self):
        self.serve()


IN_CLOSE_NOWRITE = 0x10


def start_hosts_watch():
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init()
    libc.inotify_add_watch(fd, b"/etc", IN_CLOSE_NOWRITE)
    return fd


def watch_hosts(fd):
    """Adds the test host name to /etc/hosts once it was looked up N times."""
    in_close_nowrite = IN_CLOSE_NOWRITE
    seen = 0
    while True:
        buf = os.read(fd, 4096)
        i = 0
        while i < len(buf):
            _, mask, _, ln = struct.unpack_from("iIII", buf, i)
            name = buf[i + 16:i + 16 + ln].rstrip(b"\0")
            i += 16 + ln
            if name == b"hosts" and mask & in_close_nowrite:
                seen += 1
                if seen == ARGS.hosts_after:
                    with open("/etc/hosts") as f:
                        text = f.read()
                    with open("/etc/hosts.new", "w") as f:
                        f.write(text + "127.0.0.1 %s\n" % ARGS.hosts_name)
                    os.rename("/etc/hosts.new", "/etc/hosts")
                    return


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if ARGS.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(ARGS.cert, ARGS.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    if ARGS.hosts_after > 0:
        threading.Thread(target=watch_hosts, args=(start_hosts_watch(),), daemon=True).start()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    tmp = ARGS.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, ARGS.port_file)
    time.sleep(ARGS.lifetime)
    sys.exit(0)


main()
