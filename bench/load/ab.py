#!/usr/bin/env python3
"""Two or more builds of the server side by side on one route, in turn.

usage: bench/load/ab.py --bin NAME=PATH --bin NAME=PATH [...] [--path P]
                        [--post-bytes N] [--rounds R] [--duration S]
                        [--connections C] [--threads T] [--server-cpus LIST]
                        [--wrk-cpus LIST] [--browser] [--burst N]
                        [--burst-path P] [--shared-net]

Meant for a switch that changes one mechanism: each build is started afresh
on --server-cpus (default 4-7; it counts its CPUs itself) and asked by wrk
on --wrk-cpus (default 8-9), the builds in turn and the order reversed every
other round, so that a machine whose speed drifts weighs on each alike.
--post-bytes sends a url-encoded form body of that many bytes with each
request (an upload); --browser, a browser's header fields. During each run
the server's system calls and page faults are counted (perf stat, where it
works) and its user and system CPU time read from /proc, each divided by
the answers; its VmRSS is read once the run has ended. --burst N: meanwhile, N new connections at once every
half second, each asking once for --burst-path (default /pippo); their
time to the first byte of the answer shows how long a burst of accepts
waits, or keeps the open connections waiting (wrk's p99).

Prints, for each build, the range over the rounds and the median.
"""

import contextlib
import os
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


def perf_works():
    if shutil.which("perf") is None:
        return False
    out = subprocess.run(["perf", "stat", "-e", "raw_syscalls:sys_enter", "true"],
                         capture_output=True, text=True)
    return out.returncode == 0 and "not supported" not in out.stderr


class PerfStat:
    """perf stat on a running process until stop(): syscalls, page faults."""

    EVENTS = "raw_syscalls:sys_enter,page-faults,context-switches"

    def __init__(self, pid):
        self.proc = subprocess.Popen(["perf", "stat", "-x,", "-e", self.EVENTS, "-p", str(pid)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    def stop(self):
        self.proc.send_signal(2)
        _, err = self.proc.communicate(timeout=30)
        counts = {}
        for line in err.splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[0].isdigit():
                counts[fields[2]] = int(fields[0])
        return counts


class Bursts(harness.Repeating):
    """Every half second, n connections opened at once, each sending one
    request for `path`; collects each one's time to its first answer byte,
    counted from the start of its burst."""

    def __init__(self, n, path):
        super().__init__(0.5, join_timeout=60)
        self.n = n
        self.request = f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode()
        self.firsts = []
        self.failed = 0

    def step(self):
        sel = selectors.DefaultSelector()
        t0 = time.monotonic()
        for _ in range(self.n):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex((harness.HOST, harness.PORT))
            sel.register(s, selectors.EVENT_WRITE, "connecting")
        left = self.n
        deadline = t0 + 10
        while left and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=1):
                s = key.fileobj
                if key.data == "connecting":
                    try:
                        s.send(self.request)
                        sel.modify(s, selectors.EVENT_READ, "sent")
                        continue
                    except OSError:
                        self.failed += 1
                else:
                    try:
                        # The status line's first bytes come with the first.
                        if s.recv(65536).startswith(b"HTTP/1.1 200"):
                            self.firsts.append((time.monotonic() - t0) * 1000)
                        else:
                            self.failed += 1
                    except OSError:
                        self.failed += 1
                sel.unregister(s)
                s.close()
                left -= 1
        for key in list(sel.get_map().values()):
            key.fileobj.close()
        self.failed += left
        sel.close()


def form_body(n):
    body = b"liv=2&segm=10&testo="
    return body + b"a" * max(0, n - len(body))


def one_run(binary, args, script, kernel):
    with harness.Server(binary, cpus=harness.cpu_list(args.server_cpus)) as server:
        url = f"http://{harness.HOST}:{harness.PORT}{args.path}"
        # A warm-up: what is made once, and the first connections.
        harness.wrk(url, args.connections, args.threads, 1, 5, script)
        perf = PerfStat(server.pid) if kernel else None
        user0, sys0 = harness.cpu_times(server.pid)
        bursts = Bursts(args.burst, args.burst_path) if args.burst else None
        with bursts or contextlib.nullcontext():
            r = harness.wrk(url, args.connections, args.threads, args.duration, 5, script)
        user1, sys1 = harness.cpu_times(server.pid)
        counts = perf.stop() if perf else {}
        if not server.alive():
            raise SystemExit(f"{binary} died under the load")
        time.sleep(0.5)
        rss = server.memory()["VmRSS"]
    answers = max(1, r["requests"] + (len(bursts.firsts) if bursts else 0))
    out = {
        "req/s": r["rps"],
        "p99 ms": r["p99"],
        "errors": r["socket_errors"] + r["non2xx"],
        "user us/answer": (user1 - user0) * 1e6 / answers,
        "sys us/answer": (sys1 - sys0) * 1e6 / answers,
        "RSS after MB": rss / 1024,
    }
    if counts:
        out["syscalls/answer"] = counts.get("raw_syscalls:sys_enter", 0) / answers
        out["faults/1k answers"] = counts.get("page-faults", 0) * 1000 / answers
        out["ctx sw/answer"] = counts.get("context-switches", 0) / answers
    if bursts:
        firsts = sorted(bursts.firsts)
        if firsts:
            out["burst p50 ms"] = firsts[len(firsts) // 2]
            out["burst p99 ms"] = firsts[min(len(firsts) - 1, int(len(firsts) * 0.99))]
            out["burst max ms"] = firsts[-1]
        out["burst failed"] = bursts.failed
    return out


def main():
    p = harness.parser(__doc__.split("\n\n")[0])
    p.add_argument("--bin", action="append", required=True, help="NAME=PATH, at least two")
    p.add_argument("--path", default="/pippo")
    p.add_argument("--post-bytes", type=int, default=0)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--duration", type=int, default=5)
    p.add_argument("--connections", type=int, default=64)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--server-cpus", default="4-7")
    p.add_argument("--wrk-cpus", default="8-9")
    p.add_argument("--browser", action="store_true", help="a browser's header fields")
    p.add_argument("--burst", type=int, default=0)
    p.add_argument("--burst-path", default="/pippo")
    args = p.parse_args()
    harness.isolate(args)
    builds = [b.split("=", 1) for b in args.bin]
    if len(builds) < 2 or any(len(b) != 2 for b in builds):
        raise SystemExit("--bin NAME=PATH, at least twice")
    # This script, wrk and the burst client share the load generator's CPUs.
    os.sched_setaffinity(0, harness.cpu_list(args.wrk_cpus))
    harness.raise_fd_limit(65536)
    headers = {}
    if args.browser:
        for line in harness.BROWSER_FIELDS.splitlines():
            name, _, value = line.partition(": ")
            headers[name] = value
    script = None
    if args.post_bytes:
        headers["Content-Type"] = "application/x-www-form-urlencoded"
        script = harness.wrk_script([("POST", args.path, headers, form_body(args.post_bytes))])
    elif headers:
        script = harness.wrk_script([("GET", args.path, headers, b"")])
    kernel = perf_works()
    what = f"POST {args.path} with {args.post_bytes} bytes" if args.post_bytes else args.path
    if args.browser:
        what += ", a browser's header fields"
    print(f"{what}: wrk -t{args.threads} -c{args.connections} -d{args.duration}s on CPUs "
          f"{args.wrk_cpus}, server on {args.server_cpus}, {args.rounds} rounds"
          + (f", bursts of {args.burst} new connections asking for {args.burst_path}"
             if args.burst else ""))
    print(f"start: {harness.load_average()}")
    results = {name: [] for name, _ in builds}
    for rnd in range(args.rounds):
        order = builds if rnd % 2 == 0 else builds[::-1]
        for name, binary in order:
            results[name].append(one_run(binary, args, script, kernel))
    print(f"end: {harness.load_average()}")
    keys = list(results[builds[0][0]][0].keys())
    print(f"{'':20}" + "".join(f"{name:>28}" for name, _ in builds))
    for key in keys:
        cells = []
        for name, _ in builds:
            vals = [r[key] for r in results[name] if key in r]
            if not vals:
                cells.append(f"{'-':>28}")
                continue
            digits = 0 if max(vals) >= 1000 else (1 if max(vals) >= 10 else 2)
            cells.append(f"{min(vals):.{digits}f}-{max(vals):.{digits}f} "
                         f"({statistics.median(vals):.{digits}f})".rjust(28))
        print(f"{key:20}" + "".join(cells))
    errors = sum(r["errors"] + r.get("burst failed", 0) for rs in results.values() for r in rs)
    return 0 if errors == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
