"""Clients that ask for the most expensive work, and copies that start at once.

Parts of faults.py:

  resets  24,000 requests for the largest snowflake (liv=11&segm=1), each
          connection reset right after sending (SO_LINGER 0, then close),
          while new visitors ask for /pippo on fresh connections, during the
          burst and for 20 s after: at least 95% of them answered, and the
          server's CPU below 10% of a core within 3 s of the burst's end
  flood   256 connections that ask only for liv=11&segm=1 for 20 s and wait
          for their answers (503 under overload is fine), while probes ask
          for /pippo and the level-4 snowflake on fresh connections: /pippo
          p99 at most 50 ms, the snowflake's at most 100 ms, every probe
          answered; then how long the queued drawings take to finish
  copies  two copies of the server started at the same moment, 300 times
          (--copies-rounds): never both listening
  backlog as many connections at once, each asking for liv=11&segm=1, as
          hold three times the work the backlog admits (about 4 s of drawing per
          CPU the server may use, one drawing's time measured first): some
          are refused 503 with Retry-After, every one is answered, and what
          was admitted stays within twice the bound

--reset-requests and --after-seconds shorten the resets part.
"""

import math
import os
import re
import selectors
import socket
import struct
import subprocess
import threading
import time

import harness

LARGEST = "/curvakoch.png?liv=11&segm=1"
SMALL = "/curvakoch.png?liv=4&segm=3"
CLIENTS_SLICE = 0.1  # probe interval, s
BACKLOG_SECONDS_PER_CPU = 4.0  # the worker backlog's bound


def add_arguments(parser):
    parser.add_argument("--reset-requests", type=int, default=24000,
                        help="requests reset right after sending in the resets part")
    parser.add_argument("--after-seconds", type=int, default=20,
                        help="how long visitors are watched after the reset burst")
    parser.add_argument("--copies-rounds", type=int, default=300,
                        help="rounds of two copies started at once")


def _reset_burst(total, threads, counts, limit=90.0):
    """`total` requests for LARGEST over `threads` threads, each on a fresh
    connection closed with a reset right after the request went out; the
    threads stop after `limit` s whatever is left."""
    deadline = time.monotonic() + limit
    request = (f"GET {LARGEST} HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n").encode()
    linger = struct.pack("ii", 1, 0)
    lock = threading.Lock()

    def run(n):
        sent = failed = 0
        for _ in range(n):
            if time.monotonic() > deadline:
                break
            try:
                s = socket.create_connection((harness.HOST, harness.PORT), timeout=3)
                s.sendall(request)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
                s.close()
                sent += 1
            except OSError:
                failed += 1
        with lock:
            counts["sent"] += sent
            counts["failed"] += failed

    per = [total // threads + (1 if i < total % threads else 0) for i in range(threads)]
    workers = [threading.Thread(target=run, args=(n,)) for n in per]
    for t in workers:
        t.start()
    for t in workers:
        t.join(timeout=600)


class Visitors:
    """New visitors: /pippo on a fresh connection every CLIENTS_SLICE s, each
    allowed 5 s, in a few threads so that a slow answer does not hold back
    the next visitor."""

    def __init__(self, expected, threads=4):
        self.expected = expected
        self.answered = 0
        self.missed = 0
        self.latencies = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._run, daemon=True) for _ in range(threads)]
        self._n = threads

    def __enter__(self):
        for t in self._threads:
            t.start()
            time.sleep(CLIENTS_SLICE / self._n)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for t in self._threads:
            t.join(timeout=10)

    def _run(self):
        while not self._stop.is_set():
            t0 = time.monotonic()
            ok = False
            try:
                resp = harness.get("/pippo", timeout=5)
                ok = resp is not None and resp.status == 200 and resp.body == self.expected
            except (OSError, ValueError):
                pass
            with self._lock:
                if ok:
                    self.answered += 1
                    self.latencies.append((time.monotonic() - t0) * 1000)
                else:
                    self.missed += 1
            self._stop.wait(max(0.0, CLIENTS_SLICE * self._n - (time.monotonic() - t0)))

    def share(self):
        total = self.answered + self.missed
        return self.answered / total if total else 0.0


def run_resets(args, checks):
    total = args.reset_requests
    print(f"== {total:,} requests for {LARGEST}, each reset right after sending", flush=True)
    with harness.Server(args.server) as server:
        page = harness.get("/pippo").body
        fds0 = len(os.listdir(f"/proc/{server.pid}/fd"))
        counts = {"sent": 0, "failed": 0}
        with Visitors(page) as during:
            t0 = time.monotonic()
            _reset_burst(total, 8, counts)
            burst = time.monotonic() - t0
        end = time.monotonic()
        cpu = [harness.cpu_seconds(server.pid)]
        with Visitors(page) as after:
            # The server's CPU, second by second from the burst's end.
            for i in range(args.after_seconds):
                time.sleep(max(0.0, end + i + 1 - time.monotonic()))
                cpu.append(harness.cpu_seconds(server.pid))
        per_second = [(b - a) * 100 for a, b in zip(cpu, cpu[1:])]
        fds1 = len(os.listdir(f"/proc/{server.pid}/fd"))
        alive = server.alive()
    print(f"  burst: {counts['sent']:,} sent and reset, {counts['failed']} connections failed, "
          f"in {burst:.1f} s ({counts['sent'] / burst:.0f}/s); {harness.load_average()}")
    for name, v in (("during the burst", during), (f"{args.after_seconds} s after", after)):
        print(f"  new visitors {name}: {v.answered} of {v.answered + v.missed} answered "
              f"({v.share() * 100:.1f}%), p50 {harness.percentile(v.latencies, 50):.1f} ms, "
              f"p99 {harness.percentile(v.latencies, 99):.1f} ms")
    print("  server CPU each second after the burst (% of a core): "
          + " ".join(f"{c:.0f}" for c in per_second[:10]))
    quiet = next((i + 1 for i, c in enumerate(per_second) if c < 10), None)
    print(f"  below 10% from second {quiet}; open descriptors {fds0} before, {fds1} after")
    checks.check(during.share() >= 0.95, "at least 95% of new visitors answered during the burst")
    checks.check(after.share() >= 0.95, "at least 95% of new visitors answered after the burst")
    checks.check(quiet is not None and quiet <= 3, "server CPU below 10% within 3 s")
    checks.check(alive, "server alive")


def run_flood(args, checks):
    seconds = 20
    print(f"== 256 connections asking only for {LARGEST} for {seconds} s", flush=True)
    base = f"http://{harness.HOST}:{harness.PORT}"
    with harness.Server(args.server) as server:
        page = harness.get("/pippo").body
        small = harness.get(SMALL).body
        flood = {}
        t = threading.Thread(target=lambda: flood.update(
            harness.wrk(base + LARGEST, connections=256, threads=2, duration=seconds,
                        timeout=30)))
        t.start()
        time.sleep(1)
        with harness.LatencyProbe("/pippo", page, interval=0.05, timeout=10) as pippo, \
                harness.LatencyProbe(SMALL, small, interval=0.05, timeout=10) as snow:
            time.sleep(seconds - 2)
        t.join(timeout=seconds + 120)
        stopped = time.monotonic()
        # How long the server keeps drawing what was queued once wrk stops.
        last = harness.cpu_seconds(server.pid)
        drained = None
        while time.monotonic() - stopped < 60:
            time.sleep(0.25)
            now = harness.cpu_seconds(server.pid)
            if now - last < 0.025:
                drained = time.monotonic() - stopped
                break
            last = now
        alive = server.alive()
    text = flood.get("text", "")
    ok200 = flood.get("requests", 0) - flood.get("non2xx", 0)
    print(f"  flood: {flood.get('requests', 0)} answers ({ok200} pictures, "
          f"{flood.get('non2xx', 0)} refused), p50 {flood.get('p50', 0):.0f} ms, "
          f"p99 {flood.get('p99', 0):.0f} ms, {flood.get('socket_detail', 'no socket errors')}; "
          f"{harness.load_average()}")
    if not text:
        print("  wrk gave no figures")
    print("  " + pippo.summary())
    print("  " + snow.summary())
    for f in (pippo.failures + snow.failures)[:5]:
        print("    failure: " + f)
    print(f"  queued drawings done {drained:.2f} s after the flood stopped" if drained is not None
          else "  still drawing 60 s after the flood stopped")
    pippo_ms = [x * 1000 for x in pippo.latencies]
    snow_ms = [x * 1000 for x in snow.latencies]
    checks.check(not pippo.failures and not snow.failures, "every probe answered")
    checks.check(harness.percentile(pippo_ms, 99) <= 50, "/pippo p99 at most 50 ms")
    checks.check(harness.percentile(snow_ms, 99) <= 100, f"{SMALL} p99 at most 100 ms")
    checks.check(alive, "server alive")


def _listen_inodes(port):
    """Inodes of the sockets listening on `port`, IPv4 and IPv6."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        inodes.add(fields[9])
        except OSError:
            pass
    return inodes


def _listening(pid, inodes):
    """Whether process `pid` holds one of the listening sockets `inodes`."""
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:[") and link[8:-1] in inodes:
            return True
    return False


def run_copies(args, checks):
    rounds, limit = args.copies_rounds, 240.0
    print(f"== two copies started at the same moment, {rounds} times", flush=True)
    harness.Server(args.server)  # checks the binary
    both = single = other = 0
    t0 = time.monotonic()
    done = 0
    for _ in range(rounds):
        if time.monotonic() - t0 > limit:
            break
        procs = [harness.spawn([args.server], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL) for _ in range(2)]
        # Until one copy has exited and the other listens, or both listen.
        outcome = "other"
        deadline = time.monotonic() + 5.0
        while time.monotonic() < deadline:
            inodes = _listen_inodes(harness.PORT)
            listening = [p.poll() is None and _listening(p.pid, inodes) for p in procs]
            if all(listening):
                outcome = "both"
                break
            exited = [p.returncode for p in procs if p.poll() is not None]
            if any(listening) and exited == [1]:
                outcome = "single"
                break
            time.sleep(0.002)
        both += outcome == "both"
        single += outcome == "single"
        other += outcome == "other"
        for p in procs:
            harness.stop_process(p)
            if p in harness._children:
                harness._children.remove(p)
        done += 1
    print(f"  {done} rounds in {time.monotonic() - t0:.0f} s: one listening and the other "
          f"exited with 1 in {single}, both listening in {both}, neither within 5 s in {other}")
    checks.check(both == 0, "never both listening")
    checks.check(single == done, "in every round one copy listens and the other exits with 1")


def _answers(socks, deadline):
    """Reads one answer from each socket until `deadline`: a list of
    (status, Retry-After or None, body) per socket, None for one that
    closed or stayed silent."""
    sel = selectors.DefaultSelector()
    bufs = {}
    for s in socks:
        s.setblocking(False)
        bufs[s] = b""
        sel.register(s, selectors.EVENT_READ)
    got = {}
    while bufs and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.5):
            s = key.fileobj
            try:
                data = s.recv(1 << 16)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            bufs[s] += data
            done = not data
            if b"\r\n\r\n" in bufs[s]:
                head = bufs[s].split(b"\r\n\r\n", 1)[0].decode("latin-1").lower()
                length = re.search(r"^content-length:\s*(\d+)", head, re.M)
                done = done or len(bufs[s]) >= len(head) + 4 + int(length.group(1) if length else 0)
            if done:
                sel.unregister(s)
                got[s] = bufs.pop(s)
    sel.close()
    out = []
    for s in socks:
        buf = got.get(s, b"")
        m = re.match(rb"HTTP/1\.1 (\d{3})", buf)
        if not m:
            out.append(None)
            continue
        head, _, body = buf.partition(b"\r\n\r\n")
        retry = re.search(rb"\r\nretry-after: *(\d+)", head, re.I)
        out.append((int(m.group(1)), int(retry.group(1)) if retry else None, body))
    return out


def run_backlog(args, checks):
    print(f"== a backlog of {LARGEST} past its bound", flush=True)
    fds = harness.raise_fd_limit(1 << 16)
    with harness.Server(args.server, fd_limit=fds) as server:
        cpus = len(os.sched_getaffinity(server.pid))
        png = harness.get(LARGEST, timeout=60).body
        one = []
        for _ in range(3):
            t0 = time.monotonic()
            harness.get(LARGEST, timeout=60)
            one.append(time.monotonic() - t0)
        drawing = min(one)
        bound = BACKLOG_SECONDS_PER_CPU * cpus  # seconds of drawing admitted
        count = min(fds - 1024, max(64, math.ceil(3 * bound / drawing)))
        request = f"GET {LARGEST} HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n".encode()
        socks = []
        t0 = time.monotonic()
        for _ in range(count):
            s = harness.connect(10)
            s.sendall(request)
            socks.append(s)
        sent = time.monotonic() - t0
        answers = _answers(socks, time.monotonic() + 4 * bound + 60)
        took = time.monotonic() - t0
        for s in socks:
            s.close()
        alive = server.alive()
    drawn = sum(1 for a in answers if a and a[0] == 200 and a[2] == png)
    refused = [a for a in answers if a and a[0] == 503]
    silent = sum(1 for a in answers if a is None)
    other = len(answers) - drawn - len(refused) - silent
    admitted = drawn * drawing / cpus  # seconds of drawing per CPU
    print(f"  server on {cpus} CPUs; one drawing {drawing * 1000:.0f} ms; {count} connections "
          f"sent in {sent:.1f} s: {drawn} drawn, {len(refused)} refused 503, {silent} not "
          f"answered, {other} other; {admitted:.1f} s of drawing per CPU admitted (bound "
          f"{BACKLOG_SECONDS_PER_CPU:.0f} s); all answered in {took:.1f} s; "
          f"{harness.load_average()}", flush=True)
    checks.check(bool(refused), "past the bound, drawings are refused with 503")
    checks.check(all(a[1] is not None and a[1] >= 1 for a in refused),
                 "every 503 carries Retry-After")
    checks.check(silent == 0 and other == 0, f"every connection answered a picture or 503: "
                 f"{silent} silent, {other} other")
    checks.check(admitted <= 2 * BACKLOG_SECONDS_PER_CPU + sent,
                 f"admitted {admitted:.1f} s of drawing per CPU, at most twice the bound")
    # And not refused early: a server turning away nearly all would pass
    # the checks above.
    checks.check(admitted >= BACKLOG_SECONDS_PER_CPU / 4,
                 f"admitted {admitted:.1f} s of drawing per CPU, at least a quarter of the bound")
    checks.check(alive, "server alive")


PARTS = {"resets": run_resets, "flood": run_flood, "copies": run_copies,
         "backlog": run_backlog}
