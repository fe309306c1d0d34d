#!/usr/bin/env python3
"""Whole requests per second, ours against nginx serving the same bytes.

usage: bench/load/throughput.py [--duration S] [--connections N] [--threads N]
                                [--server PATH] [--shared-net]

Fetches each route's answer from our server, has nginx serve those bytes as
static files with the same content type on 127.0.0.1:3001, then runs wrk on
every route against both and prints requests per second, p50 and p99 latency
and our share of nginx's rate. Pictures should reach 20% of nginx, pages 90%.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

# (name, path on our server, file for nginx, kind)
ROUTES = [
    ("snowflake", "/curvakoch.png?liv=4&segm=3", "curvakoch.png", "picture"),
    ("triangle", "/nostraimmagine.png", "nostraimmagine.png", "picture"),
    ("pippo", "/pippo", "pippo", "page"),
    ("natale", "/natale?liv=2&segm=10", "natale", "page"),
]
TARGET = {"picture": 0.20, "page": 0.90}
NGINX_PORT = 3001


def main():
    p = harness.parser(__doc__.split("\n\n")[0])
    p.add_argument("--duration", type=int, default=10, help="seconds per wrk run (default 10)")
    p.add_argument("--connections", type=int, default=64)
    p.add_argument("--threads", type=int, default=2)
    args = p.parse_args()
    harness.isolate(args)

    root = harness.temp_dir("fiocco-static-")
    locations = {}
    results = {}
    with harness.Server(args.server) as server:
        for name, path, fname, _ in ROUTES:
            resp = harness.get(path)
            if resp is None or resp.status != 200:
                sys.exit(f"{path}: unexpected answer {resp!r}")
            with open(os.path.join(root, fname), "wb") as f:
                f.write(resp.body)
            uri = path.split("?")[0]
            locations[uri] = (fname, resp.header("content-type"))
            print(f"{path}: {len(resp.body)} bytes, {resp.header('content-type')}", flush=True)
        for name, path, _, _ in ROUTES:
            results[(name, "ours")] = harness.wrk(
                f"http://{harness.HOST}:{harness.PORT}{path}", args.connections, args.threads,
                args.duration)
        if not server.alive():
            sys.exit("the server died during the runs")
        mem = server.memory()

    with harness.Nginx(root, locations, NGINX_PORT) as nginx:
        for name, path, fname, _ in ROUTES:
            # Same bytes from nginx, or the comparison means nothing.
            with open(os.path.join(root, fname), "rb") as f:
                want = f.read()
            with harness.socket.create_connection((harness.HOST, nginx.port)) as s:
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
                got = harness.Reader(s).response()
            if got is None or got.status != 200 or got.body != want:
                sys.exit(f"nginx does not serve the same bytes for {path}: {got!r}")
            results[(name, "nginx")] = harness.wrk(
                f"http://{harness.HOST}:{nginx.port}{path}", args.connections, args.threads,
                args.duration)

    print()
    print(f"wrk -t{args.threads} -c{args.connections} -d{args.duration}s, "
          f"server peak RSS {mem['VmHWM'] / 1024:.1f} MB, {harness.load_average()}")
    hdr = (f"{'route':<10} {'server':<6} {'req/s':>10} {'p50 ms':>8} {'p99 ms':>8} "
           f"{'errors':>6} {'ours/nginx':>10} {'target':>7}")
    print(hdr)
    print("-" * len(hdr))
    failed = False
    for name, _, _, kind in ROUTES:
        ours, ng = results[(name, "ours")], results[(name, "nginx")]
        ratio = ours["rps"] / ng["rps"] if ng["rps"] else float("nan")
        ok = ratio >= TARGET[kind]
        failed |= not ok
        for who, r in (("ours", ours), ("nginx", ng)):
            errs = r["socket_errors"] + r["non2xx"]
            tail = (f"{ratio:>10.2f} {'>=' + format(TARGET[kind], '.2f'):>7} "
                    f"{'met' if ok else 'MISSED'}" if who == "ours" else "")
            print(f"{name:<10} {who:<6} {r['rps']:>10.0f} {r['p50']:>8.2f} {r['p99']:>8.2f} "
                  f"{errs:>6} {tail}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
