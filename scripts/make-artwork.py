#!/usr/bin/env python3
"""Draws the window's artwork into Resources/: the banner (400 x 47, the credits button) and the
logo (220 x 210, drawn at half opacity behind the matrix view). Plain Python, no imaging library:
shapes are rendered at 4 x 4 supersampling and written as RGBA PNG. The PNGs are committed; run
this again only to change the pictures."""

import math
import os
import struct
import sys
import zlib

SS = 4  # supersampling factor per axis

# A 5 x 7 pixel font, enough letters for the texts below.
GLYPHS = {
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "C": ["01111", "10000", "10000", "10000", "10000", "10000", "01111"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "H": ["10001", "10001", "10001", "11111", "10001", "10001", "10001"],
    "I": ["11111", "00100", "00100", "00100", "00100", "00100", "11111"],
    "K": ["10001", "10010", "10100", "11000", "10100", "10010", "10001"],
    "L": ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
    "M": ["10001", "11011", "10101", "10101", "10001", "10001", "10001"],
    "N": ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    "O": ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    "P": ["11110", "10001", "10001", "11110", "10000", "10000", "10000"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "T": ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    "U": ["10001", "10001", "10001", "10001", "10001", "10001", "01110"],
    "V": ["10001", "10001", "10001", "10001", "01010", "01010", "00100"],
    "X": ["10001", "10001", "01010", "00100", "01010", "10001", "10001"],
    " ": ["00000"] * 7,
}

INK = (0x42, 0xA2, 0xC8)      # the cells' waveform colour
ACCENT = (0xF7, 0xA0, 0x00)   # the selected cell
LIGHT = (0xF0, 0xF0, 0xF0)
DARK = (0x25, 0x32, 0x37)


class Canvas:
    """RGBA floats at SS x the final size; shapes write coverage-free colours per subsample."""

    def __init__(self, w, h, background):
        self.w, self.h = w, h
        self.W, self.H = w * SS, h * SS
        self.px = [list(background) for _ in range(self.W * self.H)]

    def put(self, x, y, rgba):
        if 0 <= x < self.W and 0 <= y < self.H:
            dst = self.px[y * self.W + x]
            a = rgba[3] / 255.0
            for k in range(3):
                dst[k] = dst[k] * (1 - a) + rgba[k] * a
            dst[3] = dst[3] + (255 - dst[3]) * a

    def rect(self, x0, y0, x1, y1, rgba, radius=0.0):
        """Filled rectangle in final-pixel coordinates, optionally with rounded corners."""
        X0, Y0, X1, Y1 = int(x0 * SS), int(y0 * SS), int(x1 * SS), int(y1 * SS)
        r = radius * SS
        for y in range(max(Y0, 0), min(Y1, self.H)):
            for x in range(max(X0, 0), min(X1, self.W)):
                cx = min(max(x + 0.5, X0 + r), X1 - r)
                cy = min(max(y + 0.5, Y0 + r), Y1 - r)
                if r == 0 or (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= r * r:
                    self.put(x, y, rgba)

    def polyline(self, points, width, rgba):
        """A stroked polyline (final-pixel coordinates): discs along each segment."""
        rad = width * SS / 2.0
        done = set()
        for (ax, ay), (bx, by) in zip(points, points[1:]):
            ax, ay, bx, by = ax * SS, ay * SS, bx * SS, by * SS
            steps = max(1, int(math.hypot(bx - ax, by - ay)))
            for s in range(steps + 1):
                px = ax + (bx - ax) * s / steps
                py = ay + (by - ay) * s / steps
                for y in range(int(py - rad), int(py + rad) + 1):
                    for x in range(int(px - rad), int(px + rad) + 1):
                        if (x, y) not in done and (x + 0.5 - px) ** 2 + (y + 0.5 - py) ** 2 <= rad * rad:
                            done.add((x, y))
                            self.put(x, y, rgba)

    def text(self, x, y, string, scale, rgba, spacing=1):
        """Pixel-font text; (x, y) is the top left, scale the size of one font pixel."""
        for ch in string:
            glyph = GLYPHS[ch]
            for gy, row in enumerate(glyph):
                for gx, bit in enumerate(row):
                    if bit == "1":
                        self.rect(x + gx * scale, y + gy * scale, x + (gx + 1) * scale, y + (gy + 1) * scale, rgba)
            x += (5 + spacing) * scale

    def png(self, path):
        rows = []
        for y in range(self.h):
            row = bytearray([0])
            for x in range(self.w):
                acc = [0.0, 0.0, 0.0, 0.0]
                for sy in range(SS):
                    for sx in range(SS):
                        p = self.px[(y * SS + sy) * self.W + x * SS + sx]
                        a = p[3]
                        for k in range(3):
                            acc[k] += p[k] * a
                        acc[3] += a
                n = SS * SS
                alpha = acc[3] / n
                rgb = [acc[k] / acc[3] if acc[3] > 0 else 0 for k in range(3)]
                row += bytes(int(round(min(max(v, 0), 255))) for v in (*rgb, alpha))
            rows.append(bytes(row))

        def chunk(tag, data):
            return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

        ihdr = struct.pack(">IIBBBBB", self.w, self.h, 8, 6, 0, 0, 0)
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
                    + chunk(b"IEND", b""))


def text_width(string, scale, spacing=1):
    return len(string) * (5 + spacing) * scale - spacing * scale


def decay_wave(x0, y0, w, h, cycles, seed):
    """An impulse response: a decaying oscillation across a cell."""
    pts = []
    n = max(8, int(w * 2))
    for i in range(n + 1):
        t = i / n
        v = math.exp(-4.5 * t) * math.sin(2 * math.pi * cycles * t + seed)
        pts.append((x0 + t * w, y0 + h / 2 - v * h * 0.42))
    return pts


def banner(path):
    c = Canvas(400, 47, (0, 0, 0, 0))
    # Background: a dark band with rounded ends, lighter at the top.
    for y in range(47):
        shade = 0.85 + 0.15 * (1 - y / 46.0)
        col = tuple(int(v * shade) for v in (0x30, 0x3E, 0x44))
        c.rect(0, y, 400, y + 1, (*col, 255))
    # A 3 x 3 matrix of small cells, the diagonal lit.
    for r in range(3):
        for k in range(3):
            x, y = 8 + k * 12, 6 + r * 12
            colour = ACCENT if (r == 1 and k == 1) else INK
            c.rect(x, y, x + 10, y + 10, (*DARK, 255), radius=1.5)
            c.polyline(decay_wave(x + 1, y + 1, 8, 8, 2.5, r + k), 0.8, (*colour, 255))
    c.text(52, 7, "PELMARK", 3, (*LIGHT, 255))
    c.text(52, 33, "MULTICHANNEL MATRIX CONVOLVER", 1, (*INK, 255))
    c.png(path)


def logo(path):
    c = Canvas(220, 210, (0, 0, 0, 0))
    # A 4 x 4 matrix of impulse-response cells on a rounded plate.
    c.rect(10, 4, 210, 164, (0x26, 0x32, 0x38, 230), radius=12)
    for r in range(4):
        for k in range(4):
            x, y = 20 + k * 46, 14 + r * 37
            selected = (r, k) == (1, 2)
            c.rect(x, y, x + 42, y + 33, (*(ACCENT if selected else DARK), 255), radius=3)
            c.polyline(decay_wave(x + 3, y + 3, 36, 27, 3 + (r + k) % 3, r * 0.7 + k), 1.3,
                       (*(DARK if selected else INK), 255))
    word = "PELMARK"
    c.text((220 - text_width(word, 4)) / 2, 174, word, 4, (*LIGHT, 255))
    c.png(path)


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Resources")
    os.makedirs(root, exist_ok=True)
    banner(os.path.join(root, "pelmark.png"))
    logo(os.path.join(root, "pelmarklogo.png"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
