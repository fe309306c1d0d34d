#!/usr/bin/env python3
"""A model of long matches found run by run, for black-on-transparent pictures.

usage: bench/run_match_model.py [--candidates K] PICTURE.png...

Estimates how many bytes the drawing deflater's data would take if, besides
today's codes, it sent runs of pixels as deflate matches (RFC 1951) copying
an earlier stretch of runs and gaps within the 32 KiB window, the way zlib -9
and zopfli send most of them (bench/png_streams.py). Nothing is built here:
it is the arithmetic behind choosing, or not, to build such a search.

The pictures' rows become events as the deflater sees them: each run of
black pixels (the zeros before its first 0xFF, its pixel count), and each row
written as the non-blank row above as one type byte 2 of the Up filter.
Today's codes: a literal zero and the gap's other zeros in the fewest bits,
the 0xFF, the other pixels as copies 4 back. The search goes left to right;
at each run its candidates are the K latest earlier runs of the same pixel
count within the window. A candidate's match starts in the zeros that both
have before the run, goes on over the runs after it while their gaps and
counts agree (the last may be cut short) and ends in the zeros both have
after; it is taken, the one saving most, when its length and distance codes
with their extra bits cost fewer bits than today's codes for what it covers.
One Huffman code of at most 15 bits is fitted to all the pictures given, the
search run again with it, three times over. Printed per picture: bytes of
today's data and of the data with matches (block headers, zlib's 6 bytes and
the PNG's 57 not included), runs, and the runs still sent with their own 0xFF.
Standard library only.
"""

import argparse
import collections
import heapq
import os
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import png_streams  # noqa: E402

LENGTH_BASE = png_streams.LENGTH_BASE
LENGTH_EXTRA = png_streams.LENGTH_EXTRA
DIST_BASE = png_streams.DIST_BASE
DIST_EXTRA = png_streams.DIST_EXTRA
WINDOW = 32768
MAX_MATCH = 258


def length_symbol(n):
    return max(i for i, b in enumerate(LENGTH_BASE) if b <= n) if n < MAX_MATCH else 28


def distance_symbol(d):
    return max(i for i, b in enumerate(DIST_BASE) if b <= d)


def split(n):
    """n >= 3 bytes as matches: the longest, then at most two (a rest of 1
    or 2 takes the last longest one with it)."""
    out = []
    while n > MAX_MATCH:
        if n - MAX_MATCH < 3:
            out.append(n - 3)
            n = 3
        else:
            out.append(MAX_MATCH)
            n -= MAX_MATCH
    return out + [n]


def events(path):
    with open(path, "rb") as f:
        png = f.read()
    width, height, bpp, idat = png_streams.png_parts(png)
    if bpp != 4:
        raise SystemExit(f"{path}: RGBA pictures only")
    rows = png_streams.unfiltered(zlib.decompress(idat), width, height, bpp)
    row_bytes = 1 + 4 * width
    out, last, above = [], -1, None  # last: where the last non-zero byte is
    for y in range(height):
        row = rows[y * row_bytes + 1:(y + 1) * row_bytes]
        runs, x = [], 0
        while x < width:
            if row[4 * x + 3]:
                begin = x
                while x < width and row[4 * x + 3]:
                    x += 1
                runs.append((begin, x))
            else:
                x += 1
        if runs and runs == above:
            at = y * row_bytes
            out.append(("up", at - last - 1, 0, at))
            last = at
        else:
            for begin, end in runs:
                at = y * row_bytes + 1 + 4 * begin + 3
                out.append(("run", at - last - 1, end - begin, at))
                last = at + 4 * (end - begin - 1)
        above = runs
    return out, height * row_bytes - last - 1


class Code:
    def __init__(self, lit, dist):
        self.lit, self.dist = lit, dist
        self.zeros = self._cheapest_zeros()

    def match_bits(self, length, distance):
        li, di = length_symbol(length), distance_symbol(distance)
        return self.lit.get(257 + li, 20) + LENGTH_EXTRA[li] + self.dist.get(di, 20) + DIST_EXTRA[di]

    def _cheapest_zeros(self):
        """For n < 2 * 258: the fewest bits for n zeros after a zero, and how."""
        best = [(0, [])]
        for n in range(1, 2 * MAX_MATCH):
            b = (best[n - 1][0] + self.lit.get(0, 20), best[n - 1][1] + [("lit", 0)])
            for m in range(3, min(n, MAX_MATCH) + 1):
                c = best[n - m][0] + self.match_bits(m, 1)
                if c < b[0]:
                    b = (c, best[n - m][1] + [("match", m, 1)])
            best.append(b)
        return best

    def bits(self, symbols):
        total = 0
        for s in symbols:
            if s[0] == "lit":
                total += self.lit.get(s[1], 20)
            elif s[0] == "match":
                total += self.match_bits(s[1], s[2])
        return total


def gap_symbols(code, zeros, after_zero, out):
    """A gap of `zeros` zeros; after_zero: the byte before is a zero already."""
    if zeros <= 0:
        return
    if not after_zero:
        out.append(("lit", 0))
        zeros -= 1
    while zeros >= 2 * MAX_MATCH:
        out.append(("match", MAX_MATCH, 1))
        zeros -= MAX_MATCH
    out.extend(code.zeros[zeros][1])


def event_symbols(kind, n, out):
    out.append(("lit", 0xFF if kind == "run" else 2))
    if kind == "run" and n > 1:
        out.extend(("match", m, 4) for m in split(4 * (n - 1)))


def today(code, evs, tail):
    out = []
    for kind, gap, n, _ in evs:
        gap_symbols(code, gap, False, out)
        event_symbols(kind, n, out)
    gap_symbols(code, tail, False, out)
    out.append(("end",))
    return out


def with_matches(code, evs, tail, candidates):
    out, latest, i, covered = [], collections.defaultdict(list), 0, 0  # covered: zeros of this gap sent

    def remember(t):
        if evs[t][0] == "run":
            seen = latest[evs[t][2]]
            seen.append(t)
            if len(seen) > candidates:
                del seen[0]

    while i < len(evs):
        kind, gap, n, at = evs[i]
        left = gap - covered
        best = None
        for c in reversed(latest.get(n, []) if kind == "run" else []):
            distance = at - evs[c][3]
            if distance > WINDOW:
                break
            j, cut = 0, False
            while i + j < len(evs) and c + j < i and evs[i + j][0] == evs[c + j][0] and (
                    j == 0 or evs[i + j][1] == evs[c + j][1]):
                j += 1
                if evs[i + j - 1][2] != evs[c + j - 1][2]:
                    cut = True
                    break
            last, src = evs[i + j - 1], evs[c + j - 1]
            lead = min(left, evs[c][1])
            pixels = min(last[2], src[2]) if last[0] == "run" else 1
            length = lead + last[3] + 4 * (pixels - 1) - at + 1
            next_gap = evs[i + j][1] if i + j < len(evs) else tail
            trail = 0 if cut or c + j >= len(evs) else min(next_gap, evs[c + j][1])
            length += trail
            if length < 3:
                continue
            alt, now = [], []
            gap_symbols(code, left - lead, covered > 0, alt)
            alt.extend(("match", m, distance) for m in split(length))
            if cut and last[2] > pixels:
                alt.extend(("match", m, 4) for m in split(4 * (last[2] - pixels)))
            gap_symbols(code, left, covered > 0, now)
            for t in range(i, i + j):
                if t > i:
                    gap_symbols(code, evs[t][1], False, now)
                event_symbols(evs[t][0], evs[t][2], now)
            after_alt, after_now = [], []
            gap_symbols(code, next_gap - trail, trail > 0, after_alt)
            gap_symbols(code, next_gap, False, after_now)
            saving = code.bits(now + after_now) - code.bits(alt + after_alt)
            if saving > 0 and (best is None or saving > best[0]):
                best = (saving, alt, j, trail)
        if best:
            _, alt, j, trail = best
            out.extend(alt)
            for t in range(i, i + j):
                remember(t)
            i, covered = i + j, trail
            continue
        remember(i)
        gap_symbols(code, left, covered > 0, out)
        event_symbols(kind, n, out)
        i, covered = i + 1, 0
    gap_symbols(code, tail - covered, covered > 0, out)
    out.append(("end",))
    return out


def huffman(freq, limit=15):
    items = [(f, k, [s]) for k, (s, f) in enumerate(sorted(freq.items())) if f]
    if len(items) == 1:
        return {items[0][2][0]: 1}
    heapq.heapify(items)
    lengths, k = collections.Counter(), len(items)
    while len(items) > 1:
        f1, _, a = heapq.heappop(items)
        f2, _, b = heapq.heappop(items)
        for s in a + b:
            lengths[s] += 1
        k += 1
        heapq.heappush(items, (f1 + f2, k, a + b))
    if max(lengths.values()) > limit:
        raise SystemExit("a code longer than 15 bits: not handled by this model")
    return dict(lengths)


def counts(symbols):
    lit, dist = collections.Counter(), collections.Counter()
    for s in symbols:
        if s[0] == "lit":
            lit[s[1]] += 1
        elif s[0] == "end":
            lit[256] += 1
        else:
            lit[257 + length_symbol(s[1])] += 1
            dist[distance_symbol(s[2])] += 1
    return lit, dist


def fit(all_symbols):
    lit, dist = collections.Counter(), collections.Counter()
    for symbols in all_symbols:
        a, b = counts(symbols)
        lit.update(a)
        dist.update(b)
    for s in range(257, 286):  # every length can be sent
        lit[s] = max(lit[s], 1)
    return Code(huffman(lit), huffman(dist))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--candidates", type=int, default=8, help="earlier runs tried per run (default 8)")
    p.add_argument("pictures", nargs="+")
    args = p.parse_args()
    evs = {path: events(path) for path in args.pictures}
    flat = Code({0: 3, 0xFF: 3, 2: 8}, {0: 1, 3: 1})
    flat.lit.update({s: 6 for s in range(256, 286)})
    flat.dist.update({s: 6 for s in range(30) if s not in (0, 3)})
    flat.zeros = flat._cheapest_zeros()
    code_today = fit(today(flat, *evs[path]) for path in args.pictures)
    code = flat
    for _ in range(3):
        code = fit(with_matches(code, *evs[path], args.candidates) for path in args.pictures)
    print(f"{'picture':40s} {'today':>8s} {'matches':>8s} {'runs':>6s} {'0xFF left':>9s}")
    for path in args.pictures:
        before = today(code_today, *evs[path])
        after = with_matches(code, *evs[path], args.candidates)
        runs = sum(1 for e in evs[path][0] if e[0] == "run")
        ff = sum(1 for s in after if s[0] == "lit" and s[1] == 0xFF)
        print(f"{os.path.basename(path):40s} {code_today.bits(before) / 8:8,.0f} "
              f"{code.bits(after) / 8:8,.0f} {runs:6,} {ff:9,}")


if __name__ == "__main__":
    main()
