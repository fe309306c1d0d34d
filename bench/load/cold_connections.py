#!/usr/bin/env python3
"""Cache misses per answer when every answer comes from a cold connection.

usage: bench/load/cold_connections.py [--connections N] [--path P]
                                      [--server PATH] [--shared-net]

Runs the server under cachegrind (valgrind), its last cache level simulated
at 2 MiB (one core's L2 on the Xeon it was first run on; the shared L3 there
is far larger, and slower), opens N keep-alive connections (default 3000)
and asks them in turn, one request at a time: between two answers on one
connection, N - 1 others pass through the cache, as they do under wrk with
thousands of connections. Counts user-space instructions and cache misses
per answer: a run of 6 rounds less a run of 2, over the 4 rounds' answers,
so that opening and closing the connections cancel out. The kernel is not
counted. Like the instruction counts of answer_instructions.py, the figures
are the same whatever else the machine is doing.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

LAST_LEVEL = "--LL=2097152,16,64"  # 2 MiB, 16-way, 64-byte lines
ROUNDS = (2, 6)
SHOWN = {"Ir": "instructions", "D1mr": "L1 read misses", "D1mw": "L1 write misses",
         "DLmr": "last-level read misses", "DLmw": "last-level write misses"}


def ask(sock, request):
    """Sends one request and reads its whole answer (by Content-Length)."""
    sock.sendall(request)
    resp = harness.Reader(sock).response()
    if resp.status != 200:
        raise RuntimeError(f"status {resp.status}")


def totals(path):
    """The events and totals of a cachegrind output file."""
    events, summary = None, None
    with open(path) as f:
        for line in f:
            if line.startswith("events:"):
                events = line.split()[1:]
            elif line.startswith("summary:"):
                summary = [int(x) for x in line.split()[1:]]
    if events is None or summary is None:
        raise RuntimeError(f"no totals in {path}")
    return dict(zip(events, summary))


def run(args, rounds, out):
    request = f"GET {args.path} HTTP/1.1\r\nHost: {harness.HOST}:{harness.PORT}\r\n\r\n".encode()
    proc = harness.spawn(["valgrind", "--tool=cachegrind", "--cache-sim=yes", LAST_LEVEL,
                          f"--cachegrind-out-file={out}", args.server],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    harness.wait_for_port(harness.PORT, timeout=60, proc=proc)
    socks = [harness.connect(timeout=60) for _ in range(args.connections)]
    try:
        for _ in range(rounds):
            for s in socks:
                ask(s, request)
    finally:
        for s in socks:
            s.close()
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=120)
    return totals(out)


def main():
    p = harness.parser(__doc__.split("\n\n")[0])
    p.add_argument("--connections", type=int, default=3000)
    p.add_argument("--path", default="/pippo")
    args = p.parse_args()
    if shutil.which("valgrind") is None:
        raise SystemExit("valgrind is needed (Debian package valgrind)")
    harness.isolate(args)
    harness.raise_fd_limit(args.connections + 1024)
    with tempfile.TemporaryDirectory() as tmp:
        few, many = (run(args, r, os.path.join(tmp, f"cg.{r}")) for r in ROUNDS)
    answers = (ROUNDS[1] - ROUNDS[0]) * args.connections
    print(f"{args.path}, {args.connections} connections asked in turn, last level 2 MiB; "
          f"per answer, user space:")
    for key, name in SHOWN.items():
        print(f"  {name:24} {(many[key] - few[key]) / answers:10.1f}")


if __name__ == "__main__":
    main()
