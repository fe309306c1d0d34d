#!/usr/bin/env python3
"""A burst of drawings sent at once: when each answer comes.

usage: bench/load/burst.py [--requests N] [--path P] [--cpus LIST]
                           [--server PATH] [--shared-net]

Opens N connections, sends one request on each as fast as they open, and
notes when each answer's first byte and its end arrive, counted from the
first request sent. Prints the 200s' first, median and last end, the 503s
(and whether each carried Retry-After) and anything else. First come, first
served shows as answers spread out over the burst; answers held back show
as every answer arriving at about the time of the last. The server runs on
--cpus (default 0,1) and the client, one asyncio loop, on the CPUs after them.
"""

import asyncio
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


async def one(path, t0, out):
    try:
        reader, writer = await asyncio.open_connection(harness.HOST, harness.PORT)
    except OSError as e:
        out.append(("connect", str(e), None, None, False))
        return
    writer.write(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    first = None
    data = b""
    try:
        while True:
            chunk = await reader.read(65536)
            if not chunk:
                break
            if first is None:
                first = time.monotonic() - t0
            data += chunk
    except OSError as e:
        out.append(("reset", str(e), first, None, False))
        return
    end = time.monotonic() - t0
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    status = head.split(" ", 2)[1] if head.startswith("HTTP/") else "none"
    retry = "\r\nretry-after:" in head.lower()
    out.append((status, "", first, end, retry))
    writer.close()


async def burst(n, path):
    out = []
    t0 = time.monotonic()
    await asyncio.gather(*(one(path, t0, out) for _ in range(n)))
    return out


def main():
    p = harness.parser(__doc__.split("\n\n")[0])
    p.add_argument("--requests", type=int, default=12)
    p.add_argument("--path", default="/curvakoch.png?liv=11&segm=1.9")
    p.add_argument("--cpus", default="0,1", help="the server's CPUs (default 0,1)")
    p.add_argument("--rounds", type=int, default=1)
    args = p.parse_args()
    harness.isolate(args)
    harness.raise_fd_limit(args.requests + 64)
    cpus = harness.cpu_list(args.cpus)
    rest = [c for c in range(os.cpu_count()) if c not in cpus]
    if rest:
        os.sched_setaffinity(0, rest[:1])
    print(harness.load_average())
    print(f"{args.requests} x {args.path}, server on CPUs {args.cpus}")
    with harness.Server(args.server, cpus=cpus, fd_limit=args.requests + 256) as server:
        for r in range(args.rounds):
            out = asyncio.run(burst(args.requests, args.path))
            ok = sorted(e for s, _, _, e, _ in out if s == "200")
            firsts = sorted(f for s, _, f, _, _ in out if s == "200")
            busy = [x for x in out if x[0] == "503"]
            other = [x for x in out if x[0] not in ("200", "503")]
            line = f"round {r + 1}: {len(ok)} x 200"
            if ok:
                line += (f", first byte of the first {firsts[0]:.3f} s; ends: first {ok[0]:.3f} s,"
                         f" median {statistics.median(ok):.3f} s, last {ok[-1]:.3f} s"
                         f" (median/last {statistics.median(ok) / ok[-1]:.2f})")
            line += (f"; {len(busy)} x 503 ({sum(1 for x in busy if x[4])} with Retry-After)"
                     f"; {len(other)} other")
            print(line)
            for x in other[:3]:
                print("  ", x)
            time.sleep(1)
        if not server.alive():
            raise SystemExit("the server died")


if __name__ == "__main__":
    main()
