#!/usr/bin/env python3
"""Whole requests per second and tail latency, ours against nginx at its best.

usage: bench/load/throughput.py [--duration S] [--rounds N] [--connections N]
                                [--threads N] [--many N,N | --no-many] [--no-routes]
                                [--server PATH] [--shared-net]

Fetches each route's answer from our server and has nginx answer the same
bytes with the same content type on 127.0.0.1:3001: a page as a constant in
its config (`return 200 '...'`, nginx's fastest path), a picture as a static
file sent with sendfile. Both servers run side by side and wrk asks each in
turn, route by route, so that a change in the machine's load hits both alike.
With `--rounds N` each pair is asked N times, the order swapped each round,
and every figure is the median of the rounds: on a machine whose speed
drifts from minute to minute, one round each can be off by 15%.

Routes: wrk -t2 -c64 on every route. Many connections: wrk on /pippo with
1,000 and then 5,000 connections at once (`--many`). Targets: pictures 1.0x
nginx's static file, pages 1.0x its `return 200`, and with many connections a
p99 no worse than nginx's. `others%`: the share of the machine's CPU that
other work took during that wrk run; figures taken beside it are noisy.
"""

import os
import resource
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

# (name, path on our server, file for nginx, kind)
ROUTES = [
    ("snowflake", "/curvakoch.png?liv=4&segm=3", "curvakoch.png", "picture"),
    ("triangle", "/nostraimmagine.png", "nostraimmagine.png", "picture"),
    ("pippo", "/pippo", "pippo", "page"),
    ("natale", "/natale?liv=2&segm=10", "natale", "page"),
]
MANY_ROUTE = "/pippo"
TARGET = {"picture": 1.0, "page": 1.0}
NGINX_PORT = 3001


def nginx_locations(root, answers):
    """Where nginx finds each route's bytes: pages in its config, pictures
    as files in `root`."""
    locations = {}
    for name, path, fname, kind in ROUTES:
        body, ctype = answers[name]
        uri = path.split("?")[0]
        if kind == "page":
            locations[uri] = ("return", body, ctype)
        else:
            with open(os.path.join(root, fname), "wb") as f:
                f.write(body)
            locations[uri] = (fname, ctype)
    return locations


def machine_busy_seconds():
    """CPU time the whole machine has spent busy, all cores."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:]]
    # user nice system idle iowait irq softirq steal
    return (sum(fields[:8]) - fields[3] - fields[4]) / os.sysconf("SC_CLK_TCK")


def process_tree_seconds(pid):
    """CPU time of a process and its direct children (nginx's workers)."""
    total = harness.cpu_seconds(pid)
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            kids = f.read().split()
    except OSError:
        kids = []
    for kid in kids:
        try:
            total += harness.cpu_seconds(int(kid))
        except OSError:
            pass
    return total


def measured(url, server_pid, nginx_pid, connections, threads, duration):
    """wrk on `url`, with the share of the machine that other work took
    meanwhile: what neither server nor wrk used, in % of all cores."""
    def ours():
        return (process_tree_seconds(server_pid) + process_tree_seconds(nginx_pid) +
                sum(resource.getrusage(resource.RUSAGE_CHILDREN)[:2]))
    t0, busy0, ours0 = time.monotonic(), machine_busy_seconds(), ours()
    r = harness.wrk(url, connections, threads, duration)
    other = (machine_busy_seconds() - busy0) - (ours() - ours0)
    r["others"] = max(0.0, 100.0 * other / ((time.monotonic() - t0) * os.cpu_count()))
    return r


def median(values):
    ordered = sorted(values)
    mid = len(ordered) // 2
    return ordered[mid] if len(ordered) % 2 else (ordered[mid - 1] + ordered[mid]) / 2


def summary(runs):
    """The median of each figure over the rounds; errors added up."""
    out = {key: median([r[key] for r in runs]) for key in ("rps", "p50", "p99", "others")}
    out["socket_errors"] = sum(r["socket_errors"] for r in runs)
    out["non2xx"] = sum(r["non2xx"] for r in runs)
    out["socket_detail"] = "; ".join(r["socket_detail"] for r in runs if r.get("socket_detail"))
    out["ratios"] = []
    return out


def run_pair(path, server, nginx, connections, threads, duration, rounds):
    """wrk on our server and on nginx for one path, `rounds` times, ours
    first in odd rounds and nginx first in even ones, so that a drift of the
    machine falls on both alike. Returns the two summaries; ours carries the
    ratio of each round."""
    pids = (server.pid, nginx.proc.pid)
    urls = (f"http://{harness.HOST}:{harness.PORT}{path}", f"http://{harness.HOST}:{nginx.port}{path}")
    runs = ([], [])
    for i in range(rounds):
        for side in ((0, 1) if i % 2 == 0 else (1, 0)):
            runs[side].append(measured(urls[side], *pids, connections, threads, duration))
    ours, theirs = summary(runs[0]), summary(runs[1])
    ours["ratios"] = [o["rps"] / t["rps"] if t["rps"] else float("nan") for o, t in zip(*runs)]
    return ours, theirs


def rounds_note(args):
    return f", {args.rounds} rounds, medians" if args.rounds > 1 else ""


def ratio_range(r):
    """The lowest and highest ratio of the rounds, when there are several."""
    if len(r["ratios"]) < 2:
        return ""
    return f"  (rounds {min(r['ratios']):.2f}-{max(r['ratios']):.2f})"


def errors(r):
    return r["socket_errors"] + r["non2xx"]


def main():
    p = harness.parser(__doc__.split("\n\n")[0])
    p.add_argument("--duration", type=int, default=10, help="seconds per wrk run (default 10)")
    p.add_argument("--rounds", type=int, default=1,
                   help="runs of each pair, order swapped each time; medians shown (default 1)")
    p.add_argument("--connections", type=int, default=64, help="per route run (default 64)")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--many", default="1000,5000",
                   help="connection counts for /pippo at once (default 1000,5000)")
    p.add_argument("--no-many", dest="many", action="store_const", const="",
                   help="skip the many-connections phase")
    p.add_argument("--no-routes", action="store_true", help="only the many-connections phase")
    args = p.parse_args()
    harness.isolate(args)
    many = [int(n) for n in args.many.split(",") if n]
    # wrk holds one descriptor per connection; nginx's workers are told below.
    harness.raise_fd_limit(max(many, default=0) * 2 + 1024)
    print(f"start: {harness.load_average()}", flush=True)

    root = harness.temp_dir("fiocco-static-")
    answers = {}
    route_results = {}
    many_results = {}
    with harness.Server(args.server) as server:
        for name, path, _, _ in ROUTES:
            resp = harness.get(path)
            if resp is None or resp.status != 200:
                sys.exit(f"{path}: unexpected answer {resp!r}")
            answers[name] = (resp.body, resp.header("content-type"))
            print(f"{path}: {len(resp.body)} bytes, {resp.header('content-type')}", flush=True)
        locations = nginx_locations(root, answers)
        with harness.Nginx(root, locations, NGINX_PORT,
                           connections=max(many + [4096])) as nginx:
            for name, path, _, _ in ROUTES:
                # Same bytes from nginx, or the comparison means nothing.
                got = nginx.fetch(path)
                if got is None or got.status != 200 or got.body != answers[name][0] or \
                        got.header("content-type") != answers[name][1]:
                    sys.exit(f"nginx does not answer the same for {path}: {got!r}")
            if not args.no_routes:
                for name, path, _, _ in ROUTES:
                    route_results[name] = run_pair(path, server, nginx, args.connections, args.threads,
                                                   args.duration, args.rounds)
            for n in many:
                many_results[n] = run_pair(MANY_ROUTE, server, nginx, n, args.threads, args.duration,
                                           args.rounds)
        if not server.alive():
            sys.exit("the server died during the runs")
        mem = server.memory()

    print()
    print(f"server peak RSS {mem['VmHWM'] / 1024:.1f} MB; end: {harness.load_average()}")
    hdr = (f"{'route':<10} {'server':<6} {'req/s':>10} {'p50 ms':>8} {'p99 ms':>8} "
           f"{'errors':>6} {'others%':>7} {'ours/nginx':>10} {'target':>7}")
    failed = False
    if route_results:
        print(f"\nwrk -t{args.threads} -c{args.connections} -d{args.duration}s{rounds_note(args)}; "
              "nginx: pictures as static files, pages as `return 200`")
        print(hdr)
        print("-" * len(hdr))
        for name, _, _, kind in ROUTES:
            ours, ng = route_results[name]
            ratio = median(ours["ratios"])
            ok = ratio >= TARGET[kind] and errors(ours) == 0
            failed |= not ok
            for who, r in (("ours", ours), ("nginx", ng)):
                tail = (f"{ratio:>10.2f} {'>=' + format(TARGET[kind], '.2f'):>7} "
                        f"{'met' if ok else 'MISSED'}{ratio_range(r)}" if who == "ours" else "")
                print(f"{name:<10} {who:<6} {r['rps']:>10.0f} {r['p50']:>8.2f} {r['p99']:>8.2f} "
                      f"{errors(r):>6} {r['others']:>7.0f} {tail}")
    if many_results:
        print(f"\n{MANY_ROUTE} with many connections at once, wrk -t{args.threads} "
              f"-d{args.duration}s{rounds_note(args)}; nginx `return 200`; "
              "targets: req/s >= 1.00x, p99 <= nginx's")
        hdr = (f"{'conns':>6} {'server':<6} {'req/s':>10} {'p50 ms':>8} {'p99 ms':>8} "
               f"{'errors':>6} {'others%':>7} {'req/s x':>8} {'p99 x':>7}")
        print(hdr)
        print("-" * len(hdr))
        for n, (ours, ng) in many_results.items():
            ratio = median(ours["ratios"])
            tail = ours["p99"] / ng["p99"] if ng["p99"] else float("nan")
            ok = ratio >= TARGET["page"] and ours["p99"] <= ng["p99"] and errors(ours) == 0
            failed |= not ok
            for who, r in (("ours", ours), ("nginx", ng)):
                extra = (f"{ratio:>8.2f} {tail:>7.2f} {'met' if ok else 'MISSED'}{ratio_range(r)}"
                         if who == "ours" else "")
                print(f"{n:>6} {who:<6} {r['rps']:>10.0f} {r['p50']:>8.2f} {r['p99']:>8.2f} "
                      f"{errors(r):>6} {r['others']:>7.0f} {extra}")
            for who, r in (("ours", ours), ("nginx", ng)):
                if errors(r):
                    print(f"       {who}: {r.get('socket_detail', '')} non-2xx {r['non2xx']}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
