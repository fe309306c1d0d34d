#!/usr/bin/env python3
"""What the zlib stream of a PNG spends its bits on, beside zlib -9 and zopfli.

usage: bench/png_streams.py PICTURE.png...

For each 8-bit RGB or RGBA picture (colour type 2 or 6, not interlaced): its
IDAT stream read back (RFC 1950/1951), each symbol with its bits, then the
picture's rows unfiltered (every type byte 0) compressed by zlib at level 9
and, when `zopfli` is installed (Debian package zopfli), by `zopfli --zlib`.
Each stream is shown as its block headers, its literals, and its matches by
how far they reach: 1 byte back (a stretch of zeros), 4 (a pixel copied),
less than a row within the same row, less than a row into the row above, and
about k rows (k = distance / row bytes, rounded). Bits of a match are its
length and distance codes with their extra bits. Standard library only.
"""

import collections
import os
import shutil
import subprocess
import sys
import tempfile
import zlib

LENGTH_BASE = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83,
               99, 115, 131, 163, 195, 227, 258]
LENGTH_EXTRA = [0] * 8 + [1] * 4 + [2] * 4 + [3] * 4 + [4] * 4 + [5] * 4 + [0]
DIST_BASE = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025,
             1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577]
DIST_EXTRA = [0, 0, 0, 0] + [n for n in range(1, 14) for _ in (0, 1)]
CODE_LENGTH_ORDER = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15]


class Bits:
    def __init__(self, data):
        self.data, self.at, self.acc, self.held = data, 0, 0, 0

    def read(self, n):
        while self.held < n:
            if self.at >= len(self.data):
                raise ValueError("stream ends early")
            self.acc |= self.data[self.at] << self.held
            self.at += 1
            self.held += 8
        v = self.acc & ((1 << n) - 1)
        self.acc >>= n
        self.held -= n
        return v

    def position(self):
        return self.at * 8 - self.held


def decoder(lengths):
    """Canonical Huffman code (RFC 1951 3.2.2): {(bits, code): symbol}."""
    count = collections.Counter(n for n in lengths if n)
    code, first = 0, {}
    for n in range(1, max(lengths, default=0) + 1):
        code = (code + count.get(n - 1, 0)) << 1
        first[n] = code
    table = {}
    for symbol, n in enumerate(lengths):
        if n:
            table[(n, first[n])] = symbol
            first[n] += 1
    return table


def decode(bits, table):
    code = n = 0
    while n < 16:
        code = code << 1 | bits.read(1)
        n += 1
        if (n, code) in table:
            return table[(n, code)], n
    raise ValueError("no such code")


def inflate(zdata):
    """The data of a zlib stream, its matches (length, distance, bits, where)
    and literal bits, and the bits of its block headers."""
    if len(zdata) < 6 or zdata[0] & 0x0F != 8 or (zdata[0] << 8 | zdata[1]) % 31:
        raise ValueError("not a zlib stream")
    bits, out = Bits(zdata[2:]), bytearray()
    matches, literal_bits, header_bits = [], collections.Counter(), 0
    final = 0
    while not final:
        start = bits.position()
        final, kind = bits.read(1), bits.read(2)
        if kind == 0:
            bits.acc = bits.held = 0
            n = bits.read(16)
            bits.read(16)
            out += bytes(bits.read(8) for _ in range(n))
            header_bits += bits.position() - start
            continue
        if kind == 1:
            lit_lengths, dist_lengths = [8] * 144 + [9] * 112 + [7] * 24 + [8] * 8, [5] * 30
        elif kind == 2:
            hlit, hdist, hclen = bits.read(5) + 257, bits.read(5) + 1, bits.read(4) + 4
            cl = [0] * 19
            for i in range(hclen):
                cl[CODE_LENGTH_ORDER[i]] = bits.read(3)
            cl_table, lengths = decoder(cl), []
            while len(lengths) < hlit + hdist:
                s, _ = decode(bits, cl_table)
                if s < 16:
                    lengths.append(s)
                elif s == 16:
                    lengths += [lengths[-1]] * (3 + bits.read(2))
                elif s == 17:
                    lengths += [0] * (3 + bits.read(3))
                else:
                    lengths += [0] * (11 + bits.read(7))
            lit_lengths, dist_lengths = lengths[:hlit], lengths[hlit:]
        else:
            raise ValueError("reserved block type")
        header_bits += bits.position() - start
        lit_table, dist_table = decoder(lit_lengths), decoder(dist_lengths)
        while True:
            s, n = decode(bits, lit_table)
            if s < 256:
                out.append(s)
                literal_bits[s] += n
            elif s == 256:
                header_bits += n  # the end of block, counted with its block's overhead
                break
            else:
                i = s - 257
                length = LENGTH_BASE[i] + bits.read(LENGTH_EXTRA[i])
                d, dn = decode(bits, dist_table)
                distance = DIST_BASE[d] + bits.read(DIST_EXTRA[d])
                if distance > len(out):
                    raise ValueError("match before the start")
                where = len(out)
                for _ in range(length):
                    out.append(out[-distance])
                matches.append((length, distance, n + LENGTH_EXTRA[i] + dn + DIST_EXTRA[d], where))
    return bytes(out), matches, literal_bits, header_bits


def png_parts(png):
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    at, ihdr, idat = 8, None, b""
    while at + 12 <= len(png):
        n = int.from_bytes(png[at:at + 4], "big")
        kind = png[at + 4:at + 8]
        if kind == b"IHDR":
            ihdr = png[at + 8:at + 8 + n]
        elif kind == b"IDAT":
            idat += png[at + 8:at + 8 + n]
        at += 12 + n
    width, height = int.from_bytes(ihdr[0:4], "big"), int.from_bytes(ihdr[4:8], "big")
    depth, colour, interlace = ihdr[8], ihdr[9], ihdr[12]
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError("only 8-bit RGB or RGBA, not interlaced")
    return width, height, 4 if colour == 6 else 3, idat


def unfiltered(data, width, height, bpp):
    """The rows as PNG sends them with every type byte 0 (PNG 9.2)."""
    stride, out, above = width * bpp, bytearray(), bytearray(width * bpp)
    for y in range(height):
        kind, row = data[y * (stride + 1)], bytearray(data[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = row[i - bpp] if i >= bpp else 0
            b, c = above[i], above[i - bpp] if i >= bpp else 0
            if kind == 1:
                row[i] = (row[i] + a) & 255
            elif kind == 2:
                row[i] = (row[i] + b) & 255
            elif kind == 3:
                row[i] = (row[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                row[i] = (row[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
            elif kind:
                raise ValueError(f"row {y}: filter type {kind}")
        out += b"\0" + row
        above = row
    return bytes(out)


def match_class(distance, where, row_bytes):
    if distance == 1:
        return "1 back (zeros)"
    if distance == 4:
        return "4 back (a pixel)"
    if distance < row_bytes:
        return "same row" if where % row_bytes >= distance else "into the row above"
    return f"{round(distance / row_bytes)} rows"


def show(name, zdata, row_bytes):
    _, matches, literal_bits, header_bits = inflate(zdata)
    groups = collections.defaultdict(lambda: [0, 0, 0])
    for length, distance, n, where in matches:
        g = groups[match_class(distance, where, row_bytes)]
        g[0] += 1
        g[1] += n
        g[2] += length
    print(f"  {name}: {len(zdata):,} bytes; block headers {header_bits:,} bits; "
          f"{sum(literal_bits.values()):,} bits of literals "
          f"({', '.join(f'{v:#04x}: {n:,}' for v, n in sorted(literal_bits.items()))})")
    def order(k):
        return (0, k) if not k.endswith(" rows") else (1, int(k.split()[0]))
    for k in sorted(groups, key=order):
        count, n, length = groups[k]
        print(f"    {k:22s} {count:6,} matches {n:7,} bits {length:10,} bytes")


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    zopfli = shutil.which("zopfli")
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            png = f.read()
        width, height, bpp, idat = png_parts(png)
        row_bytes = 1 + width * bpp
        data = inflate(idat)[0]
        rows = unfiltered(data, width, height, bpp)
        print(f"{path}: {width} x {height}, {len(png):,} bytes, of them IDAT {len(idat):,}")
        show("its stream", idat, row_bytes)
        z = zlib.compressobj(9, zlib.DEFLATED, 15, 9)
        show("zlib -9, rows unfiltered", z.compress(rows) + z.flush(), row_bytes)
        if zopfli:
            with tempfile.TemporaryDirectory() as d:
                raw = os.path.join(d, "rows")
                with open(raw, "wb") as f:
                    f.write(rows)
                out = subprocess.run([zopfli, "--zlib", "-c", raw], check=True,
                                     capture_output=True, timeout=600).stdout
            show("zopfli --zlib, rows unfiltered", out, row_bytes)
        else:
            print("  (no zopfli: apt-get install zopfli)")


if __name__ == "__main__":
    main()
