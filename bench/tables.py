#!/usr/bin/env python3
"""Turns the RESULT and SERIES lines of a bench/run log into the table of
bench/README.md and the scaling plot bench/scaling.png.

Usage: tables.py LOG README PNG

The PNG is drawn here with the standard library only (zlib), so that the
benchmarks need nothing beyond what the build already installs.
"""
import math
import struct
import sys
import time
import zlib

MARK_BEGIN = "<!-- bench-table: written by bench/run -->"
MARK_END = "<!-- /bench-table -->"


def human(kind, v):
    if v < 0 or (v == 0 and kind != "n"):
        return "-"
    if kind == "bytes":
        return "%.1f MiB" % (v / 1048576.0)
    if kind == "x":
        return "%.3fx" % v
    if kind == "n":
        return "%.1f" % v if v != int(v) else "%d" % v
    if v < 1e-3:
        return "%.1f us" % (v * 1e6)
    if v < 1:
        return "%.2f ms" % (v * 1e3)
    return "%.2f s" % v


def parse(log):
    results, series = [], {}
    with open(log, errors="replace") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if parts[0] == "RESULT" and len(parts) in (9, 12, 13):
                fig, name, n, ours, floor, ratio, target, verdict = parts[1:9]
                q1, q3, pairs = (parts[9:12] if len(parts) >= 12 else ("-1", "-1", "0"))
                unit = parts[12] if len(parts) == 13 else "s"
                results.append(dict(fig=fig, name=name, n=int(n), ours=float(ours),
                                    floor=float(floor), ratio=float(ratio), target=target,
                                    verdict=verdict, q1=float(q1), q3=float(q3),
                                    pairs=int(pairs), unit=unit))
            elif parts[0] == "SERIES" and len(parts) == 4:
                series.setdefault(parts[1], []).append((int(parts[2]), float(parts[3])))
    return results, series


def table(results):
    rows = ["| Fig. | Figure | Ours | Floor / peer | Ratio (median of pairs) | IQR | Pairs | Target | |",
            "|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        kind = {"x": "x", "B": "bytes", "n": "n"}.get(r["unit"], "bytes" if r["fig"] == "6" else "time")
        iqr = "%.3f-%.3f" % (r["q1"], r["q3"]) if r["pairs"] > 0 else "-"
        rows.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            r["fig"], r["name"], human(kind, r["ours"]), human(kind, r["floor"]),
            "%.3f" % r["ratio"] if r["ratio"] > 0 else "-", iqr,
            r["pairs"] if r["pairs"] > 0 else "-", r["target"].replace("|", "/"),
            r["verdict"]))
    rows.append("")
    rows.append("Last run: %s." % time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()))
    return "\n".join(rows)


def update_readme(path, text):
    try:
        with open(path) as f:
            doc = f.read()
    except FileNotFoundError:
        doc = "# Benchmarks\n\n%s\n%s\n" % (MARK_BEGIN, MARK_END)
    if MARK_BEGIN not in doc or MARK_END not in doc:
        doc += "\n%s\n%s\n" % (MARK_BEGIN, MARK_END)
    head, rest = doc.split(MARK_BEGIN, 1)
    _, tail = rest.split(MARK_END, 1)
    with open(path, "w") as f:
        f.write(head + MARK_BEGIN + "\n" + text + "\n" + MARK_END + tail)


# --- a small raster and a 5x7 font ------------------------------------------

FONT = {
    "0": "01110 10001 10011 10101 11001 10001 01110", "1": "00100 01100 00100 00100 00100 00100 01110",
    "2": "01110 10001 00001 00010 00100 01000 11111", "3": "11111 00010 00100 00010 00001 10001 01110",
    "4": "00010 00110 01010 10010 11111 00010 00010", "5": "11111 10000 11110 00001 00001 10001 01110",
    "6": "00110 01000 10000 11110 10001 10001 01110", "7": "11111 00001 00010 00100 01000 01000 01000",
    "8": "01110 10001 10001 01110 10001 10001 01110", "9": "01110 10001 10001 01111 00001 00010 01100",
    "A": "01110 10001 10001 11111 10001 10001 10001", "B": "11110 10001 10001 11110 10001 10001 11110",
    "C": "01110 10001 10000 10000 10000 10001 01110", "D": "11100 10010 10001 10001 10001 10010 11100",
    "E": "11111 10000 10000 11110 10000 10000 11111", "F": "11111 10000 10000 11110 10000 10000 10000",
    "G": "01110 10001 10000 10111 10001 10001 01111", "H": "10001 10001 10001 11111 10001 10001 10001",
    "I": "01110 00100 00100 00100 00100 00100 01110", "J": "00111 00010 00010 00010 00010 10010 01100",
    "K": "10001 10010 10100 11000 10100 10010 10001", "L": "10000 10000 10000 10000 10000 10000 11111",
    "M": "10001 11011 10101 10101 10001 10001 10001", "N": "10001 10001 11001 10101 10011 10001 10001",
    "O": "01110 10001 10001 10001 10001 10001 01110", "P": "11110 10001 10001 11110 10000 10000 10000",
    "Q": "01110 10001 10001 10001 10101 10010 01101", "R": "11110 10001 10001 11110 10100 10010 10001",
    "S": "01111 10000 10000 01110 00001 00001 11110", "T": "11111 00100 00100 00100 00100 00100 00100",
    "U": "10001 10001 10001 10001 10001 10001 01110", "V": "10001 10001 10001 10001 10001 01010 00100",
    "W": "10001 10001 10001 10101 10101 10101 01010", "X": "10001 10001 01010 00100 01010 10001 10001",
    "Y": "10001 10001 10001 01010 00100 00100 00100", "Z": "11111 00001 00010 00100 01000 10000 11111",
    ":": "00000 01100 01100 00000 01100 01100 00000", ".": "00000 00000 00000 00000 00000 01100 01100",
    ",": "00000 00000 00000 00000 01100 00100 01000", "-": "00000 00000 00000 11111 00000 00000 00000",
    "(": "00010 00100 01000 01000 01000 00100 00010", ")": "01000 00100 00010 00010 00010 00100 01000",
    "/": "00001 00010 00010 00100 01000 01000 10000", "+": "00000 00100 00100 11111 00100 00100 00000",
    "=": "00000 00000 11111 00000 11111 00000 00000", "<": "00010 00100 01000 10000 01000 00100 00010",
    ">": "01000 00100 00010 00001 00010 00100 01000", " ": "00000 00000 00000 00000 00000 00000 00000",
}


class Canvas:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.px = bytearray(b"\xff" * (w * h * 3))

    def dot(self, x, y, c):
        if 0 <= x < self.w and 0 <= y < self.h:
            i = (y * self.w + x) * 3
            self.px[i:i + 3] = bytes(c)

    def rect(self, x0, y0, x1, y1, c):
        for y in range(max(0, y0), min(self.h, y1)):
            for x in range(max(0, x0), min(self.w, x1)):
                self.dot(x, y, c)

    def line(self, x0, y0, x1, y1, c, width=1):
        steps = max(abs(x1 - x0), abs(y1 - y0), 1)
        for s in range(steps + 1):
            x = round(x0 + (x1 - x0) * s / steps)
            y = round(y0 + (y1 - y0) * s / steps)
            for dx in range(-(width // 2), width - width // 2):
                for dy in range(-(width // 2), width - width // 2):
                    self.dot(x + dx, y + dy, c)

    def text(self, x, y, s, c=(0, 0, 0), scale=1):
        for ch in s.upper():
            glyph = FONT.get(ch, FONT[" "]).split()
            for row, bits in enumerate(glyph):
                for col, b in enumerate(bits):
                    if b == "1":
                        self.rect(x + col * scale, y + row * scale, x + (col + 1) * scale,
                                  y + (row + 1) * scale, c)
            x += 6 * scale
        return x

    def png(self, path):
        raw = b"".join(b"\x00" + bytes(self.px[y * self.w * 3:(y + 1) * self.w * 3])
                       for y in range(self.h))

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
            f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", self.w, self.h, 8, 2, 0, 0, 0)))
            f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
            f.write(chunk(b"IEND", b""))


COLORS = [(31, 119, 180), (214, 39, 40), (44, 160, 44), (148, 103, 189), (255, 127, 14)]


def panel(cv, x0, y0, w, h, title, lines):
    pts = [p for _, ps in lines for p in ps if p[1] > 0]
    if not pts:
        cv.text(x0 + 10, y0 + 10, title + ": no data")
        return
    nx = [math.log10(p[0]) for p in pts]
    ny = [math.log10(p[1]) for p in pts]
    lx0, lx1 = math.floor(min(nx)), math.ceil(max(nx))
    ly0, ly1 = math.floor(min(ny)), math.ceil(max(ny))
    if lx1 == lx0:
        lx1 += 1
    if ly1 == ly0:
        ly1 += 1
    left, top, right, bottom = x0 + 70, y0 + 30, x0 + w - 10, y0 + h - 40 - 12 * len(lines)
    cv.text(x0 + 10, y0 + 8, title, scale=1)
    cv.line(left, bottom, right, bottom, (0, 0, 0))
    cv.line(left, top, left, bottom, (0, 0, 0))

    def X(n):
        return round(left + (math.log10(n) - lx0) / (lx1 - lx0) * (right - left))

    def Y(s):
        return round(bottom - (math.log10(s) - ly0) / (ly1 - ly0) * (bottom - top))

    for e in range(lx0, lx1 + 1):
        x = X(10 ** e)
        cv.line(x, bottom, x, bottom + 4, (0, 0, 0))
        label = "%d" % (10 ** e) if e < 4 else "1E%d" % e
        cv.text(min(x - 3 * len(label), x0 + w - 6 * len(label) - 2), bottom + 8, label)
    for e in range(ly0, ly1 + 1):
        y = Y(10 ** e)
        cv.line(left - 4, y, left, y, (0, 0, 0))
        cv.line(left + 1, y, right, y, (225, 225, 225))
        label = {-6: "1US", -5: "10US", -4: "100US", -3: "1MS", -2: "10MS", -1: "100MS",
                 0: "1S", 1: "10S", 2: "100S"}.get(e, "1E%d" % e)
        cv.text(x0 + 5, y - 3, label)
    cv.text(right - 60, bottom + 20, "N (PACKAGES)")
    for i, (name, ps) in enumerate(lines):
        c = COLORS[i % len(COLORS)]
        ps = sorted(p for p in ps if p[1] > 0)
        for a, b in zip(ps, ps[1:]):
            cv.line(X(a[0]), Y(a[1]), X(b[0]), Y(b[1]), c, width=2)
        for p in ps:
            cv.rect(X(p[0]) - 3, Y(p[1]) - 3, X(p[0]) + 4, Y(p[1]) + 4, c)
        ly = bottom + 32 + 12 * i
        cv.rect(left, ly, left + 14, ly + 7, c)
        cv.text(left + 20, ly, name)


def plot(series, path):
    groups = [("1: LISTING", "1:"), ("2: ORDERING", "2:"), ("4: BOOT START", "4:"),
              ("7: LIST --JSON", "7:")]
    w, h = 420, 420
    cv = Canvas(w * len(groups), h)
    for i, (title, prefix) in enumerate(groups):
        lines = [(k.split(":", 1)[1].strip(), v) for k, v in sorted(series.items())
                 if k.startswith(prefix)]
        panel(cv, i * w, 0, w, h, title + " (LOG-LOG)", lines)
    cv.png(path)


def main():
    log, readme, png = sys.argv[1:4]
    results, series = parse(log)
    update_readme(readme, table(results))
    plot(series, png)
    missed = [r for r in results if r["verdict"] in ("MISSED", "MISSING")]
    print("tables.py: %d figures, %d missed or missing; wrote %s and %s" %
          (len(results), len(missed), readme, png))


if __name__ == "__main__":
    main()
