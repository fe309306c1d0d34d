"""Many hostile clients at once in a 512 MiB memory cgroup: the server's
memory budget must hold, with nothing killed by the kernel, while other
visitors are served. Run through faults.py (part `budget`).

  a  1,000 connections that each send 1 MiB of one header that never ends
  b  100 connections that each send 1 MiB of 4-byte `a:` header lines, then
     a form body that never comes
  c  100 clients that ask for a 1 MiB query of `&` on an unclean path and
     never read the answer, twice: the growth of resident memory per client
     (the first round's includes what the allocator keeps once used)

Each prints nginx's figure beside the server's where nginx is installed.
The cgroup (v1 here, v2 where that is what the machine has) is made for the
run and removed after; without one the part is skipped with a message.

Two more parts flood the picture route with large form bodies in the same
cgroup, the server pinned to one CPU (the first this script may use; the
clients take the others), while /pippo is probed every 200 ms:

  uploads      32 MiB multipart bodies from 12 clients, then 10 MiB
               url-encoded ones from 40, --upload-seconds each (default
               20): the client counts at which every upload once stalled.
               Some uploads complete, 99% of probes answered, nothing killed
  uploadflood  the same bodies from 200 clients for --flood-seconds each
               (default 90), then the series by number of clients
               (--upload-series, default 1,5,6,8,12,24,40,100,200) for
               --series-seconds each (default 20)
"""

import os
import re
import socket
import tempfile
import threading
import time

import harness

LIMIT = 512 << 20
NGINX_PORT = 3001
H = b"Host: 127.0.0.1:3000\r\n"
PROBES = 100


# ---------------------------------------------------------------------------
# A memory cgroup of its own.

class Cgroup:
    """A fresh cgroup of one controller's tree, at `path`, removed with what
    is left in it going back to its parent."""

    def __init__(self, path, v2):
        self.path = path
        self.v2 = v2

    V2 = "/sys/fs/cgroup"

    @classmethod
    def _made(cls, v1_file, controller, settings):
        """(group, why): a new group under the controller's tree (the v1
        one where `v1_file` is there, else the unified one), with the files
        that settings(group) lists written; (None, why) where none can be."""
        if os.path.isfile(os.path.join(cls.V1, v1_file)):
            root, v2 = cls.V1, False
        elif os.path.isfile(os.path.join(cls.V2, "cgroup.controllers")):
            root, v2 = cls.V2, True
        else:
            return None, f"no {controller} cgroup controller mounted"
        if os.geteuid() != 0:
            return None, "not root"
        try:
            group = cls(tempfile.mkdtemp(prefix="fiocco-test-", dir=root), v2)
        except OSError as e:
            return None, f"cannot make a cgroup under {root}: {e}"
        try:
            for name, value in settings(group):
                group._write(name, value)
        except OSError as e:
            group.remove()
            return None, f"cannot set its {controller} limit: {e}"
        return group, ""

    def _write(self, name, value):
        with open(os.path.join(self.path, name), "w") as f:
            f.write(str(value))

    def _read(self, name):
        try:
            with open(os.path.join(self.path, name)) as f:
                return f.read()
        except OSError:
            return ""

    def add(self, pid):
        self._write("cgroup.procs", pid)

    def remove(self):
        # Whatever is left in it goes back to the parent first.
        parent = os.path.dirname(self.path)
        for pid in self._read("cgroup.procs").split():
            try:
                with open(os.path.join(parent, "cgroup.procs"), "w") as f:
                    f.write(pid)
            except OSError:
                pass
        for _ in range(50):
            try:
                os.rmdir(self.path)
                return
            except OSError:
                time.sleep(0.1)


class MemoryCgroup(Cgroup):
    """A fresh memory cgroup limited to `limit` bytes, without swap; None
    from make() where none can be made."""

    V1 = "/sys/fs/cgroup/memory"

    @classmethod
    def make(cls, limit):
        def settings(group):
            # The limit, and no swap where the kernel counts it.
            if group.v2:
                limits, swap = [("memory.max", limit)], ("memory.swap.max", 0)
            else:
                limits = [("memory.limit_in_bytes", limit)]
                swap = ("memory.memsw.limit_in_bytes", limit)
            if os.path.exists(os.path.join(group.path, swap[0])):
                limits.append(swap)
            return limits
        return cls._made("memory.limit_in_bytes", "memory", settings)

    def oom_kills(self):
        text = self._read("memory.events" if self.v2 else "memory.oom_control")
        m = re.search(r"^oom_kill (\d+)", text, re.M)
        return int(m.group(1)) if m else 0

    def peak_mb(self):
        text = self._read("memory.peak" if self.v2 else "memory.max_usage_in_bytes").strip()
        return int(text) / (1 << 20) if text.isdigit() else float("nan")

    def reset_peak(self):
        if not self.v2:
            try:
                self._write("memory.max_usage_in_bytes", 0)
            except OSError:
                pass


class CpuCgroup(Cgroup):
    """A fresh CPU cgroup whose quota is `cpus` CPUs; None from make() where
    none can be made."""

    V1 = "/sys/fs/cgroup/cpu"

    @classmethod
    def make(cls, cpus):
        def settings(group):
            if group.v2:
                return [("cpu.max", f"{cpus * 100000} 100000")]
            return [("cpu.cfs_period_us", 100000), ("cpu.cfs_quota_us", cpus * 100000)]
        return cls._made("cpu.cfs_quota_us", "cpu", settings)


def wrapper(binary, group):
    """A script that puts itself in the cgroup, then becomes the server: the
    server reads its limit and its CPUs when it starts."""
    d = harness.temp_dir("fiocco-wrap-")
    path = os.path.join(d, "fiocco-in-cgroup")
    with open(path, "w") as f:
        f.write(f"#!/bin/sh\necho $$ > {group.path}/cgroup.procs && exec {binary}\n")
    os.chmod(path, 0o755)
    return path


def nginx_pids(master):
    pids = [master]
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == master:
                        pids.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return pids


def rss_kb(pids):
    total = 0
    for pid in pids:
        st = harness.proc_status(pid)
        total += st["VmRSS"] if st else 0
    return total


# ---------------------------------------------------------------------------
# Floods and probes.

def flood(port, head, filler, count, seconds):
    """Opens `count` connections that each send `head` and then `filler`,
    as far as the server takes them within `seconds`; returns the sockets
    and the MiB sent."""
    socks = []
    for _ in range(count):
        try:
            s = socket.create_connection((harness.HOST, port), timeout=5)
        except OSError:
            break
        s.setblocking(False)
        socks.append([s, memoryview(head + filler), 0])
    deadline = time.monotonic() + seconds
    busy = True
    while busy and time.monotonic() < deadline:
        busy = False
        for entry in socks:
            s, data, sent = entry
            if sent == len(data):
                continue
            try:
                entry[2] += s.send(data[sent:sent + (256 << 10)])
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                entry[2] = len(data)
                continue
            busy = busy or entry[2] < len(data)
        time.sleep(0.005)
    return [e[0] for e in socks], sum(e[2] for e in socks) / (1 << 20)


def probes(port, path, count, expected=None):
    """Fresh GETs of `path`, one every 50 ms; how many were answered 200
    (with `expected` as body when given). The first failures are printed."""
    answered = 0
    failed = []
    for i in range(count):
        try:
            with socket.create_connection((harness.HOST, port), timeout=5) as s:
                s.settimeout(5)
                s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                r = harness.Reader(s).response(5)
                ok = r is not None and r.status == 200 and (expected is None or
                                                             r.body == expected)
                answered += ok
                if not ok:
                    failed.append(f"probe {i}: {'no answer' if r is None else r.status}")
        except (OSError, TimeoutError, ValueError) as e:
            failed.append(f"probe {i}: {e!r}")
        time.sleep(0.05)
    for line in failed[:3]:
        print("    " + line, flush=True)
    return answered


def close_all(socks):
    for s in socks:
        try:
            s.close()
        except OSError:
            pass


# (name, what each connection sends: head, filler, count)
def floods():
    header = (b"GET /pippo HTTP/1.1\r\n" + H + b"X-Endless: ", b"a" * (1 << 20), 1000)
    lines = (b"POST /natale HTTP/1.1\r\n" + H +
             b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n",
             b"a:\r\n" * ((1 << 20) // 4) + b"\r\n", 100)
    return [("a: 1,000 x 1 MiB of one unfinished header", header),
            ("b: 100 x 1 MiB of `a:` lines, then no body", lines)]


def run_flood(binary, name, spec, group, checks):
    head, filler, count = spec
    kills_before = group.oom_kills()
    with harness.Server(wrapper(binary, group)) as server:
        pages = harness.get("/pippo").body
        group.reset_peak()
        before = server.memory()["VmRSS"]
        with harness.MemorySampler(server.pid, 0.05) as mem:
            socks, mib = flood(harness.PORT, head, filler, count, 20)
            answered = probes(harness.PORT, b"/pippo", PROBES, pages)
        alive = server.alive()
        code = server.proc.poll()
        close_all(socks)
        kills = group.oom_kills() - kills_before
        print(f"  {name}: {len(socks)} connections, {mib:.0f} MiB taken; server "
              f"{'alive' if alive else f'ended ({code})'}, OOM kills {kills}; "
              f"{answered} of {PROBES} probes answered; peak RSS "
              f"{(mem.peak() - before) / 1024:.1f} MB above idle, cgroup peak "
              f"{group.peak_mb():.0f} MB", flush=True)
        checks.check(alive and kills == 0, f"{name}: never OOM-killed")
        checks.check(answered >= PROBES * 99 // 100, f"{name}: {answered} of {PROBES} probes")


def nginx_flood(name, spec, group):
    head, filler, count = spec
    head = head.replace(b"/natale", b"/pippo")
    locations = {"/pippo": ("return", b"pippo", "text/plain")}
    with harness.Nginx(harness.temp_dir("fiocco-nginx-root-"), locations, NGINX_PORT) as nginx:
        pids = nginx_pids(nginx.proc.pid)
        for pid in pids:
            group.add(pid)
        kills_before = group.oom_kills()
        group.reset_peak()
        before = rss_kb(pids)
        socks, mib = flood(NGINX_PORT, head, filler, count, 20)
        peak = rss_kb(pids)
        answered = probes(NGINX_PORT, b"/pippo", PROBES)
        close_all(socks)
        alive = nginx.proc.poll() is None
        print(f"  nginx, {name}: {mib:.0f} MiB taken; {'alive' if alive else 'ended'}, "
              f"OOM kills {group.oom_kills() - kills_before}; {answered} of {PROBES} probes answered; RSS "
              f"{(peak - before) / 1024:.1f} MB above idle", flush=True)


def unread_redirects(port, count):
    """`count` clients that ask for the 1 MiB-query redirect and read
    nothing; the sockets."""
    request = b"GET /./x?" + b"&" * (1 << 20) + b" HTTP/1.1\r\n" + H + b"\r\n"
    socks = []
    for _ in range(count):
        s = socket.create_connection((harness.HOST, port), timeout=10)
        # A small receive buffer, as a client that reads nothing would leave it.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(request)
        socks.append(s)
    time.sleep(2)
    return socks


def unread_rounds(port, rss):
    """Two rounds of 100 clients not reading the redirect, all kept open: the
    growth of `rss()` per client in each. The first round's includes what the
    allocator keeps once used; the second's is what each client holds."""
    base = rss()
    first = unread_redirects(port, 100)
    after_first = rss()
    second = unread_redirects(port, 100)
    after_second = rss()
    # What the first client got, and whether the server closed after it.
    got = b""
    try:
        first[0].settimeout(5)
        while True:
            data = first[0].recv(65536)
            if not data:
                got += b" (closed)"
                break
            got += data
    except OSError:
        pass
    close_all(first + second)
    return ((after_first - base) / 100, (after_second - after_first) / 100,
            got[:12].decode(errors="replace") + (" (closed)" if got.endswith(b" (closed)")
                                                   else " (open)"))


def run_unread(binary, checks):
    name = "c: 100 clients not reading the 1 MiB-query redirect, twice"
    with harness.Server(binary) as server:
        harness.get("/pippo")
        first, second, status = unread_rounds(harness.PORT, lambda: server.memory()["VmRSS"])
        print(f"  {name}: {first:.1f} kB, then {second:.1f} kB each (answer {status!r})",
              flush=True)
        checks.check(server.alive(), f"{name}: server alive")
        # Nothing is held for such a client: it is answered 414 and closed.
        checks.check(status == "HTTP/1.1 414 (closed)", f"{name}: answered {status}")
    if not harness.nginx_available():
        return
    locations = {"/x": ("return", b"x", "text/plain")}
    with harness.Nginx(harness.temp_dir("fiocco-nginx-root-"), locations, NGINX_PORT) as nginx:
        pids = nginx_pids(nginx.proc.pid)
        first, second, status = unread_rounds(NGINX_PORT, lambda: rss_kb(pids))
        print(f"  nginx, {name}: {first:.1f} kB, then {second:.1f} kB each "
              f"(answer {status!r})", flush=True)


def run_budget(args, checks):
    print("== the memory budget in a 512 MiB cgroup", flush=True)
    run_unread(args.server, checks)

    def body(group):
        for name, spec in floods():
            run_flood(args.server, name, spec, group, checks)
            if harness.nginx_available():
                nginx_flood(name, spec, group)

    with_cgroup("budget a, b", body, checks)


# ---------------------------------------------------------------------------
# Large form bodies at full speed.

MIB = 1 << 20
UPLOAD_PATH = b"/curvakoch.png"
BOUNDARY = b"fioccoflood"


def upload_request(kind):
    """The head and the body of one upload: a 32 MiB multipart body of one
    field, or a 10 MiB url-encoded one (the most either form may hold)."""
    if kind == "multipart":
        start = (b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"pad\"\r\n\r\n")
        end = b"\r\n--" + BOUNDARY + b"--\r\n"
        body = start + b"a" * (32 * MIB - len(start) - len(end)) + end
        ctype = b"multipart/form-data; boundary=" + BOUNDARY
    else:
        body = b"pad=" + b"a" * (10 * MIB - 4)
        ctype = b"application/x-www-form-urlencoded"
    head = (b"POST " + UPLOAD_PATH + b" HTTP/1.1\r\n" + H + b"Content-Type: " + ctype +
            b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n")
    return head, memoryview(body)


class Uploaders:
    """`count` clients, each posting the body one connection after another
    as fast as the server takes it, until stopped; what they were answered."""

    def __init__(self, port, kind, count):
        self.port = port
        self.head, self.body = upload_request(kind)
        self.count = count
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.answers = {}  # status (or "reset") -> how many
        self.threads = []

    def __enter__(self):
        for _ in range(self.count):
            t = threading.Thread(target=self._run, daemon=True)
            t.start()
            self.threads.append(t)
        return self

    def __exit__(self, *exc):
        self.stopping.set()

    def snapshot(self):
        with self.lock:
            return dict(self.answers)

    def _count(self, what):
        if self.stopping.is_set():
            return
        with self.lock:
            self.answers[what] = self.answers.get(what, 0) + 1

    def _run(self):
        while not self.stopping.is_set():
            try:
                with socket.create_connection((harness.HOST, self.port), timeout=10) as s:
                    # A waiting client waits as long as the server lets it.
                    s.settimeout(300)
                    s.sendall(self.head)
                    s.sendall(self.body)
                    r = harness.Reader(s).response(300)
                    self._count("closed" if r is None else r.status)
            except (OSError, TimeoutError, ValueError):
                if self.stopping.is_set():
                    return
                self._count("reset")
                time.sleep(0.05)


def cpus_for_flood():
    """The CPUs the server runs on, and those the clients run on: those of
    FIOCCO_SERVER_CPUS where it is set (the clients then on the others, or
    on the same where there are none), else the first CPU this script may
    use, with the rest for the clients."""
    mine = sorted(os.sched_getaffinity(0))
    chosen = harness.server_cpus()
    server = sorted(chosen & set(mine)) if chosen else mine[:1]
    return server, [c for c in mine if c not in server] or mine


def run_uploads_once(binary, group, kind, clients, seconds):
    """One flood: the server in the cgroup on its CPUs; what it did."""
    server_cpus, client_cpus = cpus_for_flood()
    os.sched_setaffinity(0, client_cpus)
    kills_before = group.oom_kills()
    try:
        with harness.Server(wrapper(binary, group), cpus=server_cpus) as server:
            pippo = harness.get("/pippo").body
            group.reset_peak()
            with harness.LatencyProbe("/pippo", pippo, interval=0.2, timeout=5) as prober, \
                    Uploaders(harness.PORT, kind, clients) as uploaders:
                time.sleep(seconds)
                answers = uploaders.snapshot()
            alive = server.alive()
    finally:
        os.sched_setaffinity(0, sorted(set(client_cpus) | set(server_cpus)))
    return {"completed": answers.get(200, 0), "answers": answers,
            "probes": len(prober.latencies),
            "probes_sent": len(prober.latencies) + len(prober.failures), "alive": alive,
            "kills": group.oom_kills() - kills_before, "peak": group.peak_mb()}


def report_uploads(kind, clients, seconds, r):
    others = ", ".join(f"{k}: {v}" for k, v in sorted(r["answers"].items(), key=str) if k != 200)
    print(f"  {kind}, {clients} clients, {seconds} s: {r['completed']} uploads completed"
          f"{' (' + others + ')' if others else ''}; {r['probes']} of {r['probes_sent']} "
          f"probes answered; server {'alive' if r['alive'] else 'ended'}, OOM kills "
          f"{r['kills']}, cgroup peak {r['peak']:.0f} MB", flush=True)


def check_uploads(kind, clients, r, checks, least=1):
    name = f"{kind} uploads from {clients} clients"
    checks.check(r["alive"] and r["kills"] == 0, f"{name}: never OOM-killed")
    checks.check(r["completed"] >= least, f"{name}: {r['completed']} completed (at least {least})")
    checks.check(r["probes"] >= r["probes_sent"] * 0.99 and r["probes_sent"] > 0,
                 f"{name}: {r['probes']} of {r['probes_sent']} probes answered")


def with_cgroup(what, body, checks):
    """Runs body(group) in a fresh 512 MiB cgroup, removed after; a skip,
    with its reason, where none can be made."""
    group, why = MemoryCgroup.make(LIMIT)
    if group is None:
        checks.skip(f"{what}: {why}")
        return
    try:
        body(group)
    finally:
        group.remove()


# Where every upload used to stall: the client counts past the room for the
# bodies the budget let in at once.
STALLED_AT = {"multipart": 12, "urlencoded": 40}


def run_uploads(args, checks):
    print(f"== large form bodies in a 512 MiB cgroup, the server on CPUs {cpus_for_flood()[0]}",
          flush=True)

    def body(group):
        for kind, clients in STALLED_AT.items():
            r = run_uploads_once(args.server, group, kind, clients, args.upload_seconds)
            report_uploads(kind, clients, args.upload_seconds, r)
            check_uploads(kind, clients, r, checks)

    with_cgroup("uploads", body, checks)


# What the 200-client flood must complete in 90 s.
FLOOD_TARGETS = {"multipart": 400, "urlencoded": 1200}


def run_upload_flood(args, checks):
    print("== a flood of large form bodies in a 512 MiB cgroup, the server on one CPU",
          flush=True)
    series = [int(n) for n in args.upload_series.split(",") if n]

    def body(group):
        for kind in ("multipart", "urlencoded"):
            r = run_uploads_once(args.server, group, kind, 200, args.flood_seconds)
            report_uploads(kind, 200, args.flood_seconds, r)
            least = FLOOD_TARGETS[kind] * args.flood_seconds // 90
            check_uploads(kind, 200, r, checks, max(1, least))
            figures = []
            for clients in series:
                r = run_uploads_once(args.server, group, kind, clients, args.series_seconds)
                report_uploads(kind, clients, args.series_seconds, r)
                figures.append(r["completed"])
            print(f"  {kind}, completed in {args.series_seconds} s by clients: " +
                  ", ".join(f"{n}: {c}" for n, c in zip(series, figures)), flush=True)
            if figures:
                best = max(figures)
                checks.check(min(figures) >= 0.8 * best,
                             f"{kind}: no collapse from {series[0]} to {series[-1]} clients "
                             f"(least {min(figures)}, best {best})")

    with_cgroup("uploadflood", body, checks)


def add_arguments(parser):
    parser.add_argument("--upload-seconds", type=int, default=20,
                        help="length of each flood of part uploads (default 20)")
    parser.add_argument("--flood-seconds", type=int, default=90,
                        help="length of the 200-client floods of part uploadflood (default 90)")
    parser.add_argument("--series-seconds", type=int, default=20,
                        help="length of each flood of uploadflood's series (default 20)")
    parser.add_argument("--upload-series", default="1,5,6,8,12,24,40,100,200",
                        help="client counts of uploadflood's series")


def threads_serving(server):
    """The server's threads once it has served a page and a large drawing
    (its network threads start as the first one serves)."""
    harness.get("/pippo")
    harness.get("/curvakoch.png?liv=8&segm=1", timeout=60)
    time.sleep(0.3)
    return harness.proc_status(server.pid)["Threads"]


def run_cpu_quota(args, checks):
    """A server started in a cgroup whose CPU quota is one CPU sizes its
    threads as on one CPU, whatever its affinity mask: the quota is read
    from the process's own cgroup, where the system mounts it."""
    mine = sorted(os.sched_getaffinity(0))
    shape = harness.cpu_list(os.environ.get("FIOCCO_SERVER_CPUS", "")) or mine
    print(f"== a CPU quota of one CPU, the server's mask {len(shape)} CPUs", flush=True)
    with harness.Server(args.server, cpus=shape[:1]) as server:
        one = threads_serving(server)
    with harness.Server(args.server, cpus=shape) as server:
        unlimited = threads_serving(server)
    group, why = CpuCgroup.make(1)
    if group is None:
        checks.skip(f"cpuquota: {why}")
        return
    try:
        with harness.Server(wrapper(args.server, group)) as server:
            quota = threads_serving(server)
            served = harness.get("/pippo")
    finally:
        group.remove()
    print(f"  threads: {one} on one CPU, {unlimited} on {len(shape)}, {quota} on {len(shape)} "
          f"under the quota", flush=True)
    checks.check(served is not None and served.status == 200, "served under the quota")
    checks.check(quota == one, f"under a one-CPU quota, as many threads as on one CPU "
                 f"({quota}, {one})")


PARTS = {"uploads": run_uploads, "uploadflood": run_upload_flood, "cpuquota": run_cpu_quota}
