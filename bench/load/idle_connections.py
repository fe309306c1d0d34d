#!/usr/bin/env python3
"""Memory with many idle keep-alive connections, and a new visitor's wait.

usage: bench/load/idle_connections.py [--connections N] [--idle S]
                                      [--server PATH] [--shared-net]

Starts the server under `ulimit -n 20000`, opens N connections (default
10000), sends one request on each and reads the answer, leaving the
connection open, then waits. Prints the server's resident memory, the time a
fresh connection takes to get a page and a picture, and checks that a sample
of the idle connections still answers. Fails if memory reaches 100 MB.
"""

import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

LIMIT_MB = 100
REQUEST = b"GET /pippo HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n"
BATCH = 500


def timed_get(path):
    t0 = time.monotonic()
    resp = harness.get(path, timeout=10)
    return resp, (time.monotonic() - t0) * 1000


def main():
    p = harness.parser(__doc__.split("\n\n")[0])
    p.add_argument("--connections", type=int, default=10000)
    p.add_argument("--idle", type=float, default=5, help="seconds to stay idle (default 5)")
    args = p.parse_args()
    harness.isolate(args)
    have = harness.raise_fd_limit(args.connections + 200)
    if have < args.connections + 100:
        sys.exit(f"cannot open {args.connections} sockets: descriptor limit {have}")

    socks = []
    failed = False
    with harness.Server(args.server, fd_limit=20000) as server:
        page = harness.get("/pippo").body
        before = server.memory()
        t0 = time.monotonic()
        try:
            # In batches: connect, send, then read each answer.
            for start in range(0, args.connections, BATCH):
                batch = [harness.connect(10) for _ in range(min(BATCH, args.connections - start))]
                for s in batch:
                    s.sendall(REQUEST)
                for s in batch:
                    resp = harness.Reader(s).response(10)
                    if resp is None or resp.status != 200 or resp.body != page:
                        sys.exit(f"connection {len(socks)}: bad answer {resp!r}")
                    socks.append(s)
        except OSError as e:
            sys.exit(f"after {len(socks)} connections: {e}")
        opened = time.monotonic() - t0
        time.sleep(args.idle)
        idle = server.memory()

        fresh = [timed_get("/pippo") for _ in range(5)]
        picture = timed_get("/curvakoch.png?liv=4&segm=3")
        sample = random.Random(1).sample(socks, min(100, len(socks)))
        still = 0
        for s in sample:
            s.sendall(REQUEST)
            resp = harness.Reader(s).response(10)
            still += resp is not None and resp.status == 200 and resp.body == page
        for s in socks:
            s.close()
        time.sleep(1)
        after = server.memory()
        alive = server.alive()

    rss_mb = idle["VmRSS"] / 1024
    print(f"{len(socks)} idle keep-alive connections opened in {opened:.1f} s; "
          f"{harness.load_average()}")
    print(f"server RSS: {before['VmRSS'] / 1024:.1f} MB before, {rss_mb:.1f} MB with them idle "
          f"({(idle['VmRSS'] - before['VmRSS']) / max(1, len(socks)):.2f} kB each), "
          f"{after['VmRSS'] / 1024:.1f} MB after closing; peak {idle['VmHWM'] / 1024:.1f} MB")
    ok_fresh = all(r is not None and r.status == 200 for r, _ in fresh)
    print("fresh /pippo while they idle: " + ", ".join(f"{ms:.2f}" for _, ms in fresh) + " ms"
          + ("" if ok_fresh else " (BAD ANSWER)"))
    print(f"fresh snowflake picture: {picture[1]:.2f} ms, status "
          f"{picture[0].status if picture[0] else None}")
    print(f"idle connections that still answer: {still} of {len(sample)}")
    failed |= rss_mb >= LIMIT_MB or not ok_fresh or still != len(sample) or not alive
    print("FAILED" if failed else f"ok: under {LIMIT_MB} MB")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
