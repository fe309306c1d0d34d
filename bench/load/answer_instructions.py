#!/usr/bin/env python3
"""User-space instructions per answer of the whole server, counted by callgrind.

usage: bench/load/answer_instructions.py [--requests N] [--browser] [--server PATH]
                                        [--shared-net]

Runs the server under valgrind's callgrind and asks each route N times on one
keep-alive connection, after a warm-up that pays for what is made once
(tables, buffers, the route table's first use). Counters are zeroed before and
dumped after each route's N requests, so the figure is everything the server's
threads executed for them in user space: reading and parsing the request,
routing, the handler (drawing and encoding for the pictures), building the
head and the write calls. The kernel's side is not counted. Steadier than
timings on a machine that others share. With --browser each request carries
the header fields a browser sends (some 400 bytes), more than an idle
connection's first read takes.
"""

import glob
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

ROUTES = [
    ("snowflake", "/curvakoch.png?liv=4&segm=3"),
    ("triangle", "/nostraimmagine.png"),
    ("pippo", "/pippo"),
    ("natale", "/natale?liv=2&segm=10"),
]
WARM_UP = 20



def ask(sock, reader, path, times, fields=""):
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n{fields}\r\n".encode()
    for _ in range(times):
        sock.sendall(request)
        resp = reader.response(timeout=60.0)
        if resp is None or resp.status != 200:
            raise SystemExit(f"{path}: no 200 answer under callgrind ({resp!r})")


def control(pid, flag):
    subprocess.run(["callgrind_control", flag, str(pid)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def dumped_total(out_dir, pid, before):
    """The instruction total of the dump files written since `before`:
    cg.PID.N, one per dump request (cg.PID is the one written at exit)."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        new = sorted(set(glob.glob(os.path.join(out_dir, f"cg.{pid}.*"))) - before)
        totals = []
        for path in new:
            with open(path) as f:
                for line in f:
                    if line.startswith("summary:") or line.startswith("totals:"):
                        totals.append(int(line.split()[1]))
                        break
        if new and len(totals) == len(new):
            return sum(totals), set(new)
        time.sleep(0.2)
    raise SystemExit("callgrind wrote no dump in time")


def main():
    p = harness.parser(__doc__.splitlines()[0])
    p.add_argument("--requests", type=int, default=200, help="requests per route (default 200)")
    p.add_argument("--browser", action="store_true",
                   help="send a browser's header fields with each request")
    args = p.parse_args()
    harness.isolate(args)
    for tool in ("valgrind", "callgrind_control"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is needed (Debian package valgrind)")
    if not os.access(args.server, os.X_OK):
        raise SystemExit(f"no server binary at {args.server}")
    out_dir = harness.temp_dir("fiocco-callgrind-")
    # One dump file per dump request, threads summed; collection stays on
    # and is zeroed before each route.
    proc = harness.spawn(["valgrind", "--tool=callgrind",
                          f"--callgrind-out-file={out_dir}/cg.%p", args.server],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    harness.wait_for_port(harness.PORT, timeout=60.0, proc=proc)
    fields = harness.BROWSER_FIELDS if args.browser else ""
    if args.browser:
        print(f"each request with a browser's header fields, {len(fields)} bytes of them")
    print(f"{harness.load_average()}; {args.requests} requests per route, "
          "one keep-alive connection, counted after a warm-up")
    print(f"{'route':10} {'path':30} {'instructions per answer':>24}")
    seen = set()
    with harness.connect(timeout=60.0) as sock:
        reader = harness.Reader(sock)
        for name, path in ROUTES:
            ask(sock, reader, path, WARM_UP, fields)
            control(proc.pid, "-z")
            ask(sock, reader, path, args.requests, fields)
            control(proc.pid, "-d")
            total, new = dumped_total(out_dir, proc.pid, seen)
            seen |= new
            print(f"{name:10} {path:30} {total // args.requests:>24,}")
    harness.stop_process(proc)


if __name__ == "__main__":
    main()
