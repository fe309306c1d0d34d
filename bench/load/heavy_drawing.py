#!/usr/bin/env python3
"""Page latency while the largest accepted drawings keep every core busy.

usage: bench/load/heavy_drawing.py [--duration S] [--picture-connections N]
                                   [--page-connections N] [--server PATH] [--shared-net]

First measures the fixed pages alone, then again while a second wrk keeps
asking for the two pictures at the bound of 2^24 unit steps
(liv=11&segm=1 and liv=0&segm=5592405). Prints the page p50/p99 in both runs,
how many pictures were drawn and the server's CPU use.
"""

import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

PAGES = ["/pippo", "/pluto", "/form", "/natale?liv=2&segm=10"]
BOUND_PICTURES = ["/curvakoch.png?liv=11&segm=1", "/curvakoch.png?liv=0&segm=5592405"]


def main():
    p = harness.parser(__doc__.split("\n\n")[0])
    p.add_argument("--duration", type=int, default=10, help="seconds of page load (default 10)")
    p.add_argument("--picture-connections", type=int, default=8)
    p.add_argument("--page-connections", type=int, default=8)
    args = p.parse_args()
    harness.isolate(args)

    base = f"http://{harness.HOST}:{harness.PORT}"
    pages = harness.wrk_script(PAGES)
    pictures = harness.wrk_script(BOUND_PICTURES)
    with harness.Server(args.server) as server:
        for path in BOUND_PICTURES:
            resp = harness.get(path, timeout=60)
            if resp is None or resp.status != 200 or not resp.body.startswith(b"\x89PNG"):
                sys.exit(f"{path}: not a picture: {resp!r}")
        alone = harness.wrk(base + "/", args.page_connections, 1, args.duration, 5, pages)

        # The picture load starts first and outlasts the page run.
        heavy = {}
        draw_time = args.duration + 4
        t = threading.Thread(target=lambda: heavy.update(harness.wrk(
            base + "/", args.picture_connections, 1, draw_time, 60, pictures)))
        cpu0, wall0 = harness.cpu_seconds(server.pid), time.monotonic()
        t.start()
        time.sleep(2)
        busy = harness.wrk(base + "/", args.page_connections, 1, args.duration, 5, pages)
        cpu1, wall1 = harness.cpu_seconds(server.pid), time.monotonic()
        t.join(timeout=draw_time + 120)
        if not server.alive():
            sys.exit("the server died under the load")
        mem = server.memory()

    print(f"pages {PAGES}, wrk -t1 -c{args.page_connections} -d{args.duration}s")
    print(f"pictures {BOUND_PICTURES}, wrk -t1 -c{args.picture_connections}; "
          f"{harness.load_average()}")
    print()
    print(f"{'page run':<22} {'req/s':>9} {'p50 ms':>8} {'p99 ms':>8} {'errors':>6}")
    for name, r in (("alone", alone), ("while drawing", busy)):
        errs = r["socket_errors"] + r["non2xx"]
        print(f"{name:<22} {r['rps']:>9.0f} {r['p50']:>8.2f} {r['p99']:>8.2f} {errs:>6}")
    errs = heavy.get("socket_errors", 0) + heavy.get("non2xx", 0)
    print(f"pictures at the bound: {heavy.get('requests', 0)} in {draw_time} s "
          f"({heavy.get('rps', 0):.2f}/s), p50 {heavy.get('p50', 0):.0f} ms, "
          f"p99 {heavy.get('p99', 0):.0f} ms, errors {errs}")
    print(f"server CPU during the page run: {(cpu1 - cpu0) / (wall1 - wall0) * 100:.0f}% "
          f"of one core; peak RSS {mem['VmHWM'] / 1024:.1f} MB")
    return 0 if alone["socket_errors"] + busy["socket_errors"] + busy["non2xx"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
