"""Faults in how the server reads: lines sent in the smallest pieces, line
ends it cannot read, and many connections each holding part of a head.
These parts run from faults.py (`faults.py rescan`, and so on):

  rescan      the server's CPU time per further piece of a line once 1 MiB of
              the line is held, against once 1 KiB is: 1-byte pieces of a
              method-like token with no space, 64-byte pieces of a trailer
              line after a chunked body, and 1-byte pieces of a request
              target (the control). Each further piece should cost the same
  barelf      heads whose lines end in a bare LF, or in a CR before a letter,
              and that never end: each answered 400 within 1 s
  headmemory  10,000 connections trickling a head: resident memory and
              address space (VmRSS, VmSize) per connection; then 8
              connections that each send 1 MiB of 4-byte `a:` field lines and
              a body that never comes: resident memory per connection, and
              after they leave
"""

import os
import re
import selectors
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

H = b"Host: 127.0.0.1:3000\r\n"
HEAD_LIMIT = (1 << 20) + 4096  # web/limits.hpp, kHeadLimit (and the trailer limit)


def still_waiting(sock):
    """True when the server has neither answered nor closed the connection."""
    sock.setblocking(False)
    try:
        sock.recv(1)
        return False
    except BlockingIOError:
        return True
    except OSError:
        return False


# ---------------------------------------------------------------------------
# Pieces of a line.

def cpu_per_piece(server, prefix, piece, connections, rounds, pause):
    """Opens `connections` connections that each send `prefix`, then sends
    `piece` on each in turn, `rounds` times, `pause` s between rounds. The
    server's CPU seconds per piece, and how many connections were still
    waiting for the rest of their request at the end."""
    socks = []
    for _ in range(connections):
        s = harness.connect(10)
        s.sendall(prefix)
        socks.append(s)
    harness.wait_quiet(server.pid)
    before = harness.cpu_seconds(server.pid)
    for _ in range(rounds):
        for s in socks:
            s.sendall(piece)
        time.sleep(pause)
    harness.wait_quiet(server.pid)
    used = harness.cpu_seconds(server.pid) - before
    waiting = sum(still_waiting(s) for s in socks)
    for s in socks:
        harness.rst_close(s)
    harness.wait_quiet(server.pid)
    return used / (connections * rounds), waiting


def run_rescan(args, checks):
    print(f"== further pieces of a line ({harness.load_average()})", flush=True)
    kib, mib = 1 << 10, 1 << 20
    trailer = b"POST /pippo HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\n0\r\n"
    shapes = [
        # name, the line held before the pieces, piece, connections, rounds, pause
        ("method-like token, 1-byte pieces", lambda n: b"A" * n, b"A", 8, 4000, 0.001),
        ("trailer line, 64-byte pieces", lambda n: trailer + b"X-T: " + b"t" * (n - 5),
         b"t" * 64, 64, (HEAD_LIMIT - mib) // 64 - 1, 0.005),
        ("request target (control), 1-byte pieces", lambda n: b"GET /" + b"a" * (n - 5), b"a",
         8, 4000, 0.001),
    ]
    with harness.Server(args.server) as server:
        harness.get("/pippo")
        for name, held, piece, connections, rounds, pause in shapes:
            small, waiting_small = cpu_per_piece(server, held(kib), piece, connections, rounds,
                                                 pause)
            large, waiting_large = cpu_per_piece(server, held(mib), piece, connections, rounds,
                                                 pause)
            ratio = large / small if small > 0 else float("inf")
            print(f"  {name}, {connections * rounds} pieces: {small * 1e6:.1f} us each after "
                  f"1 KiB held, {large * 1e6:.1f} us after 1 MiB: {ratio:.2f}x", flush=True)
            checks.check(waiting_small == connections and waiting_large == connections,
                         f"{name}: every connection still waiting for its line "
                         f"({waiting_small}, {waiting_large} of {connections})")
            checks.check(ratio <= 3, f"{name}: a piece costs {ratio:.2f}x after 1 MiB")
        checks.check(server.alive(), "server alive")


# ---------------------------------------------------------------------------
# Line ends the server cannot read.

def run_barelf(args, checks):
    print("== heads with line ends that cannot be read", flush=True)
    heads = [
        ("bare LF line ends, as typed by hand", b"GET /form HTTP/1.1\nHost: x\n\n"),
        ("bare LF after a field line", b"GET /pippo HTTP/1.1\r\n" + H + b"X-A: b\n"),
        ("CR before a letter", b"GET /pippo HTTP/1.1\r\n" + H + b"X-A: b\rc"),
        ("bare LF in a trailer line", b"POST /pippo HTTP/1.1\r\n" + H +
         b"Transfer-Encoding: chunked\r\n\r\n0\r\nX-T: v\n"),
    ]
    with harness.Server(args.server) as server:
        harness.get("/pippo")
        # All at once, so that a server that waits for the head's time limit
        # is seen in one wait.
        started = []
        for name, head in heads:
            s = harness.connect(10)
            s.sendall(head)
            started.append((name, s, time.monotonic()))
        # Every answer's time is taken as it comes, whatever the others do.
        got = {name: b"" for name, _, _ in started}
        took = {}
        sel = selectors.DefaultSelector()
        for name, s, t0 in started:
            sel.register(s, selectors.EVENT_READ, (name, t0))
        deadline = time.monotonic() + 65
        while len(took) < len(started) and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=max(0.0, deadline - time.monotonic())):
                name, t0 = key.data
                try:
                    data = key.fileobj.recv(4096)
                except OSError:
                    data = b""
                got[name] += data
                if b"\r\n" in got[name] or not data:
                    took[name] = time.monotonic() - t0
                    sel.unregister(key.fileobj)
        for name, s, t0 in started:
            s.close()
            m = re.match(rb"HTTP/1\.1 (\d{3})", got[name])
            status = int(m.group(1)) if m else None
            seconds = took.get(name, float("inf"))
            print(f"  {name}: {status} after {seconds:.3f} s", flush=True)
            checks.check(status == 400 and seconds < 1.0, f"{name}: {status} after {seconds:.3f} s")
        checks.check(server.alive(), "server alive")


# ---------------------------------------------------------------------------
# Memory held by many heads.

def open_many(count, request):
    socks = []
    for _ in range(count):
        s = harness.connect(30)
        s.sendall(request)
        socks.append(s)
    return socks


def run_headmemory(args, checks):
    count = 10000
    print(f"== memory of {count} heads being trickled", flush=True)
    if harness.raise_fd_limit(count + 200) < count + 100:
        checks.skip("cannot raise the descriptor limit")
        return
    with harness.Server(args.server, fd_limit=count + 1000) as server:
        harness.get("/pippo")
        time.sleep(0.3)
        idle = harness.proc_status(server.pid)
        socks = open_many(count, b"GET /pippo HTTP/1.1\r\n" + H + b"X-Slow: ")
        for s in socks:
            s.sendall(b"s")  # a second piece, read while the head is waited for
        time.sleep(2)
        held = harness.proc_status(server.pid)
        waiting = sum(still_waiting(s) for s in socks)
        rss = (held["VmRSS"] - idle["VmRSS"]) * 1024 / count
        size = (held["VmSize"] - idle["VmSize"]) * 1024 / count
        print(f"  {waiting} of {count} waiting: {rss / 1024:.1f} kB resident and "
              f"{size / 1024:.1f} kB of address space each", flush=True)
        for s in socks:
            s.close()
        checks.check(waiting == count, f"{waiting} of {count} trickling connections waiting")
        checks.check(rss <= 16 << 10, f"{rss / 1024:.1f} kB resident per trickling head")
        checks.check(size <= 64 << 10, f"{size / 1024:.1f} kB of address space per trickling head")

    held_by = 8
    print(f"== {held_by} connections holding 1 MiB of `a:` lines each", flush=True)
    with harness.Server(args.server) as server:
        harness.get("/pippo")
        time.sleep(0.3)
        idle = harness.proc_status(server.pid)["VmRSS"]
        request = (b"POST /pippo HTTP/1.1\r\n" + H + b"Content-Length: 100\r\n" +
                   b"a:\r\n" * (1 << 18) + b"\r\n")
        socks = open_many(held_by, request)
        harness.wait_quiet(server.pid)
        time.sleep(0.5)
        held = harness.proc_status(server.pid)["VmRSS"]
        # The body is skipped before the answer goes: all wait for it.
        waiting = sum(still_waiting(s) for s in socks)
        per = (held - idle) / held_by
        for s in socks:
            s.close()
        harness.wait_quiet(server.pid)
        time.sleep(0.5)
        after = harness.proc_status(server.pid)["VmRSS"]
        print(f"  {waiting} of {held_by} waiting for their body: {per / 1024:.2f} MB resident "
              f"each; {after - idle} kB above idle after they left", flush=True)
        checks.check(waiting == held_by, f"{waiting} of {held_by} waiting for their body")
        checks.check(per <= 3 * 1024, f"{per / 1024:.2f} MB per connection holding 1 MiB of lines")
        checks.check(after - idle <= 8 * 1024, f"{after - idle} kB above idle after they left")
