"""Many hostile clients at once: an address-space limit, descriptors running
out, and memory given back after a flood. Parts of faults.py:

  addrspace  the server under a 1 GiB address-space limit (as `prlimit
             --as=1GiB`): 1,500 connections that send one byte each, then 40
             fresh /pippo: alive, 40 of 40 answered, and once the 1,500 leave
             no socket in CLOSE-WAIT and memory back within 8 MB; repeated
             --pressure-runs times (default 5)
  idleflood  the server allowed 4,096 descriptors (as `prlimit --nofile`):
             keep-alive connections, each answered once and left idle, until
             200 past the limit, then 20 new visitors at once: at least 19
             served; memory per idle connection, and after the flood leaves
  idlemany   10,000 idle keep-alive connections: memory per idle connection
             (at most 2 kB), then all leave: memory back within 8 MB

Where nginx is installed it takes the same clients (its workers allowed the
same number of connections) and its figures are printed beside ours.
"""

import concurrent.futures
import os
import socket
import subprocess
import threading
import time

import harness

H = b"Host: 127.0.0.1:3000\r\n"
PIPPO = b"GET /pippo HTTP/1.1\r\n" + H + b"\r\n"
NGINX_PORT = 3001
BACK_WITHIN_KB = 8 * 1024
IDLE_KB_EACH = 2.0
# The address space of a server whose every thread has drawn: its malloc
# arenas are bounded, where the allocator's default of up to eight per core
# reserves 64 MiB each (about 1 GB on 15 CPUs).
BUSY_AS_WITHIN_KB = 512 * 1024


def add_arguments(parser):
    parser.add_argument("--pressure-runs", type=int, default=5,
                        help="runs of the address-space part (default 5)")


def status_kb(pid):
    """VmRSS and VmSize in kB, or None once the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.split(":", 1) for line in f if ":" in line)
    except OSError:
        return None
    if "VmRSS" not in fields:
        return None  # ended, not yet reaped
    return {k: int(fields[k].split()[0]) for k in ("VmRSS", "VmSize")}


def open_fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def nginx_workers(master):
    try:
        with open(f"/proc/{master}/task/{master}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


class Target:
    """Our server or nginx: where to connect and how much it holds, summed
    over its processes (nginx's workers)."""

    def __init__(self, name, port, pids):
        self.name = name
        self.port = port
        self.pids = pids

    def memory(self):
        total = {"VmRSS": 0, "VmSize": 0}
        for pid in self.pids():
            st = status_kb(pid)
            for k in total:
                total[k] += st[k] if st else 0
        return total

    def fds(self):
        return sum(open_fds(pid) for pid in self.pids())


def fetch(port, path=b"/pippo", timeout=5.0):
    """One GET on a fresh connection; the response, or None when none came."""
    try:
        with socket.create_connection((harness.HOST, port), timeout=timeout) as s:
            s.sendall(b"GET " + path + b" HTTP/1.1\r\n" + H + b"Connection: close\r\n\r\n")
            return harness.Reader(s).response(timeout)
    except (OSError, TimeoutError, ValueError):
        return None


def visitors(port, count, page, timeout=5.0):
    """`count` visitors at once, each asking for /pippo on a new connection;
    how many got the page within `timeout`."""
    got = []

    def visit():
        resp = fetch(port, timeout=timeout)
        got.append(resp is not None and resp.status == 200 and resp.body == page)

    threads = [threading.Thread(target=visit) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout + 5)
    return sum(got)


def close_wait(port):
    """Sockets of `port` in CLOSE-WAIT: closed by the client, not yet by us."""
    out = subprocess.run(["ss", "-tanH", "state", "close-wait", f"( sport = :{port} )"],
                         capture_output=True, text=True, timeout=10).stdout
    return len(out.splitlines())


def idle_flood(port, count, page, batch=256, wait=3.0):
    """Opens `count` keep-alive connections, each sending one request; those
    answered stay open and idle. Returns (answered sockets, unanswered ones)."""
    idle, waiting = [], []
    for start in range(0, count, batch):
        socks = []
        for _ in range(min(batch, count - start)):
            try:
                s = socket.create_connection((harness.HOST, port), timeout=wait)
                s.sendall(PIPPO)
                socks.append(s)
            except OSError:
                break
        deadline = time.monotonic() + wait
        for s in socks:
            try:
                resp = harness.Reader(s).response(max(0.05, deadline - time.monotonic()))
                (idle if resp is not None and resp.body == page else waiting).append(s)
            except (OSError, TimeoutError, ValueError):
                waiting.append(s)
    return idle, waiting


def close_all(socks):
    for s in socks:
        s.close()


def with_nginx(page, connections, body):
    """Runs `body(target)` against nginx allowed `connections` per worker,
    serving `page` at /pippo; None where nginx is missing."""
    if not harness.nginx_available():
        return None
    locations = {"/pippo": ("return", page, "text/html; charset=utf-8")}
    with harness.Nginx(harness.temp_dir("fiocco-pressure-"), locations, port=NGINX_PORT,
                       connections=connections) as nginx:
        target = Target("nginx", NGINX_PORT, lambda: nginx_workers(nginx.proc.pid))
        fetch(NGINX_PORT)
        return body(target)


def ours(server):
    return Target("ours", harness.PORT, lambda: [server.pid])


# ---------------------------------------------------------------------------

def one_byte_flood(target, count, page):
    """`count` connections sending one byte each, then 40 fresh /pippo, then
    the `count` leave. Returns the figures."""
    before = target.memory()
    socks = []
    for _ in range(count):
        try:
            s = socket.create_connection((harness.HOST, target.port), timeout=5)
            s.sendall(b"G")
            socks.append(s)
        except OSError:
            break
    time.sleep(1)
    held = target.memory()
    answered = visitors(target.port, 40, page)
    close_all(socks)
    time.sleep(2)
    after = target.memory()
    return {"opened": len(socks), "answered": answered,
            "as_each": (held["VmSize"] - before["VmSize"]) / max(1, len(socks)),
            "rss_each": (held["VmRSS"] - before["VmRSS"]) / max(1, len(socks)),
            "back": after["VmRSS"] - before["VmRSS"], "close_wait": close_wait(target.port)}


def draw_on_every_thread(paths=("/curvakoch.png?liv=4&segm=3", "/curvakoch.png?liv=8&segm=1",
                                 "/nostraimmagine.png", "/pippo"), requests=1200):
    """Pictures small and large (drawn on the network threads and on the
    workers) and pages asked from 64 connections at once, so that every
    thread allocates. Returns how many were answered 200."""
    def ask(i):
        r = harness.get(paths[i % len(paths)], timeout=60)
        return r is not None and r.status == 200
    with concurrent.futures.ThreadPoolExecutor(64) as pool:
        return sum(pool.map(ask, range(requests)))


def run_address_space(args, checks):
    count = 1500
    print(f"== address space limited to 1 GiB: {count} connections of one byte, then 40 "
          f"/pippo ({harness.load_average()})", flush=True)
    page = None
    for run in range(args.pressure_runs):
        with harness.Server(args.server, fd_limit=4096, address_space=1 << 30) as server:
            page = harness.get("/pippo").body
            drawn = draw_on_every_thread()
            busy_as = server.memory()["VmSize"]
            got = one_byte_flood(ours(server), count, page)
            alive = server.alive()
            log = server.stderr_text().splitlines()
        print(f"  run {run + 1}: {'alive' if alive else 'ENDED'}; {got['answered']} of 40 "
              f"answered; {got['close_wait']} in CLOSE-WAIT after they left; "
              f"{got['as_each']:.1f} kB of address space and {got['rss_each']:.1f} kB resident "
              f"per connection; {got['back']} kB above the start after; {len(log)} log lines"
              + (f", first: {log[0]}" if log else ""), flush=True)
        print(f"  run {run + 1}: {drawn} of 1200 pictures and pages answered on every thread at "
              f"once, then {busy_as / 1024:.0f} MB of address space", flush=True)
        checks.check(drawn == 1200, f"address space run {run + 1}: {drawn} of 1200 answered")
        checks.check(busy_as <= BUSY_AS_WITHIN_KB, f"address space run {run + 1}: "
                     f"{busy_as / 1024:.0f} MB of address space with every thread drawn")
        checks.check(alive, f"address space run {run + 1}: server alive")
        checks.check(got["answered"] == 40, f"address space run {run + 1}: "
                     f"{got['answered']} of 40 answered")
        checks.check(got["close_wait"] == 0, f"address space run {run + 1}: "
                     f"{got['close_wait']} sockets in CLOSE-WAIT")
        checks.check(got["back"] <= BACK_WITHIN_KB, f"address space run {run + 1}: memory "
                     f"{got['back']} kB above the start after the flood")
    theirs = with_nginx(page, 4096, lambda t: one_byte_flood(t, count, page))
    if theirs:
        print(f"  nginx: {theirs['answered']} of 40 answered; {theirs['close_wait']} in "
              f"CLOSE-WAIT; {theirs['as_each']:.1f} kB of address space and "
              f"{theirs['rss_each']:.1f} kB resident per connection; {theirs['back']} kB above "
              "the start after", flush=True)


def flood_figures(target, count, page):
    """An idle flood of `count`, 20 new visitors, then the flood leaves."""
    target_fds = target.fds()
    before = target.memory()
    idle, waiting = idle_flood(target.port, count, page)
    time.sleep(1)
    held = target.memory()
    held_fds = target.fds() - target_fds
    served = visitors(target.port, 20, page)
    close_all(idle + waiting)
    time.sleep(2)
    after = target.memory()
    return {"idle": len(idle), "waiting": len(waiting), "fds": held_fds, "served": served,
            "kb_each": (held["VmRSS"] - before["VmRSS"]) / max(1, held_fds),
            "held_mb": held["VmRSS"] / 1024, "before_mb": before["VmRSS"] / 1024,
            "back": after["VmRSS"] - before["VmRSS"]}


def describe(name, got):
    return (f"  {name}: {got['idle']} answered and left idle, {got['waiting']} never answered; "
            f"{got['served']} of 20 new visitors served; {got['kb_each']:.2f} kB per open "
            f"connection ({got['fds']}); RSS {got['before_mb']:.1f} MB before, "
            f"{got['held_mb']:.1f} MB with them, {got['back']} kB above the start after")


def run_idle_flood(args, checks):
    limit = 4096
    print(f"== idle keep-alive connections past a limit of {limit} descriptors "
          f"({harness.load_average()})", flush=True)
    harness.raise_fd_limit(3 * limit)
    count = limit + 200
    with harness.Server(args.server, fd_limit=limit) as server:
        page = harness.get("/pippo").body
        got = flood_figures(ours(server), count, page)
        alive = server.alive()
    print(describe("ours", got), flush=True)
    checks.check(alive, "idle flood: server alive")
    checks.check(got["served"] >= 19, f"idle flood: {got['served']} of 20 visitors served")
    checks.check(got["back"] <= BACK_WITHIN_KB,
                 f"idle flood: memory {got['back']} kB above the start after")
    # Two workers of 2,048 connections: as many as our descriptors.
    theirs = with_nginx(page, limit // 2, lambda t: flood_figures(t, count, page))
    if theirs:
        print(describe("nginx", theirs), flush=True)


def run_idle_many(args, checks):
    count = 10000
    print(f"== {count} idle keep-alive connections, then they leave "
          f"({harness.load_average()})", flush=True)
    harness.raise_fd_limit(3 * count)
    with harness.Server(args.server, fd_limit=count + 2000) as server:
        page = harness.get("/pippo").body
        got = flood_figures(ours(server), count, page)
        alive = server.alive()
    print(describe("ours", got), flush=True)
    checks.check(alive, "idle connections: server alive")
    checks.check(got["idle"] == count, f"idle connections: {got['idle']} of {count} answered")
    checks.check(got["kb_each"] <= IDLE_KB_EACH,
                 f"idle connections: {got['kb_each']:.2f} kB each")
    checks.check(got["back"] <= BACK_WITHIN_KB,
                 f"idle connections: memory {got['back']} kB above the start after")
    theirs = with_nginx(page, count, lambda t: flood_figures(t, count, page))
    if theirs:
        print(describe("nginx", theirs), flush=True)


PARTS = {"addrspace": run_address_space, "idleflood": run_idle_flood,
         "idlemany": run_idle_many}
