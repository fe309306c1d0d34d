"""Shared pieces of the load and fault scripts: a private loopback, the server
and nginx as child processes, wrk runs, raw HTTP exchanges and memory figures.

Everything here talks to 127.0.0.1 only and every wait is bounded.
"""

import argparse
import atexit
import fcntl
import os
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_SERVER = os.path.join(REPO, "build", "release", "bin", "fiocco")
HOST = "127.0.0.1"
PORT = 3000  # fixed in the program

# The header fields a browser sends with a page's request, some 400 bytes:
# more than an idle connection's first read takes.
BROWSER_FIELDS = (
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,"
    "image/webp,image/png,*/*;q=0.8\r\n"
    "Accept-Language: it-IT,it;q=0.8,en-US;q=0.5,en;q=0.3\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Referer: http://127.0.0.1:3000/pippo\r\n"
    "Connection: keep-alive\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Priority: u=0, i\r\n")

_children = []  # processes to stop at exit, newest last
_temp_paths = []  # files and directories to remove at exit


def _stop_children():
    for proc in reversed(_children):
        stop_process(proc)
    _children.clear()
    for path in _temp_paths:
        if os.path.isdir(path):
            shutil.rmtree(path, ignore_errors=True)
        elif os.path.exists(path):
            os.unlink(path)


def _on_signal(signum, _frame):
    raise SystemExit(128 + signum)


atexit.register(_stop_children)
for _sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(_sig, _on_signal)


def stop_process(proc, grace=3.0):
    """Stops one child we started: SIGTERM, then SIGKILL after `grace` s."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=grace)


def temp_dir(prefix):
    """A directory removed at exit, readable by nginx workers (not root)."""
    path = tempfile.mkdtemp(prefix=prefix)
    os.chmod(path, 0o755)
    _temp_paths.append(path)
    return path


def server_cpus():
    """The CPUs the server and nginx may run on, from FIOCCO_SERVER_CPUS
    (`taskset -c` form: "3", "0-3,8"); None: wherever this script may."""
    spec = os.environ.get("FIOCCO_SERVER_CPUS", "").strip()
    return set(cpu_list(spec)) if spec else None


def spawn(args, cpus=None, preexec_fn=None, **kwargs):
    """Starts a child stopped at exit, on `cpus` or else those of
    server_cpus(): the one place a child is pinned."""
    cpus = cpus if cpus is not None else server_cpus()

    def preexec():
        if cpus is not None:
            os.sched_setaffinity(0, cpus)
        if preexec_fn is not None:
            preexec_fn()

    # A function to run before exec only where there is something to do.
    needed = cpus is not None or preexec_fn is not None
    proc = subprocess.Popen(args, preexec_fn=preexec if needed else None, **kwargs)
    _children.append(proc)
    return proc


# False under faults.py --no-nginx: its parts then leave out nginx's figures
# beside ours.
nginx_wanted = True


def nginx_available():
    return nginx_wanted and shutil.which("nginx") is not None


def common_args(parser):
    parser.add_argument("--server", default=DEFAULT_SERVER,
                        help="server binary (default: the release build)")
    parser.add_argument("--shared-net", action="store_true",
                        help="use the machine's loopback instead of a private one")
    return parser


def isolate(args):
    """Re-runs this script in a private network namespace (root only), so that
    port 3000 cannot clash with another server on the machine. The new
    namespace has only a loopback interface, brought up here."""
    global nginx_wanted
    nginx_wanted = not getattr(args, "no_nginx", False)
    if args.shared_net or os.environ.get("FIOCCO_PRIVATE_NET") == "1":
        if os.environ.get("FIOCCO_PRIVATE_NET") == "1":
            _loopback_up()
        return
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("note: not root or no unshare; using the machine's loopback", file=sys.stderr)
        return
    env = dict(os.environ, FIOCCO_PRIVATE_NET="1")
    os.execvpe("unshare", ["unshare", "--net", "--", sys.executable] + sys.argv, env)


def _loopback_up():
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        ifr = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(s, siocgifflags, ifr))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack("16sH22x", b"lo", flags | iff_up))


def load_average():
    """The machine's 1-minute load: figures taken on a busy machine are noisy."""
    with open("/proc/loadavg") as f:
        return f"load average {f.read().split()[0]} on {os.cpu_count()} cores"


def raise_fd_limit(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < n:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(n, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def wait_for_port(port, timeout=10.0, proc=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"process exited with {proc.returncode} before listening")
        try:
            with socket.create_connection((HOST, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {HOST}:{port} after {timeout} s")


def proc_status(pid):
    """VmRSS, VmHWM and VmSize of a process in kB, and its Threads, or None
    once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            text = f.read()
    except OSError:
        return None
    out = {}
    for key in ("VmRSS", "VmHWM", "VmSize", "Threads"):
        m = re.search(rf"^{key}:\s+(\d+)", text, re.M)
        out[key] = int(m.group(1)) if m else 0
    return out


class Server:
    """The server as a child process, its standard error kept in a file."""

    def __init__(self, binary, fd_limit=None, stderr=None, address_space=None, cpus=None):
        """`stderr`: where the server's standard error goes instead of the
        file (a descriptor, such as a pipe's write end). `address_space`: a
        limit in bytes on the server's virtual memory, as `prlimit --as`.
        `cpus`: the CPUs it may run on, as `taskset`."""
        if not os.access(binary, os.X_OK):
            raise SystemExit(f"no server binary at {binary}; build it with "
                             "`cmake --preset release && cmake --build --preset release`")
        self.binary = binary
        self.fd_limit = fd_limit
        self.stderr = stderr
        self.address_space = address_space
        self.cpus = cpus
        self.proc = None
        self.err = tempfile.NamedTemporaryFile(prefix="fiocco-err-", suffix=".log", delete=False)
        _temp_paths.append(self.err.name)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        limit = self.fd_limit
        address_space = self.address_space
        def preexec():
            if limit is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
            if address_space is not None:
                resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

        with socket.socket() as probe:
            try:
                probe.connect((HOST, PORT))
                raise SystemExit(f"port {PORT} is already taken on {HOST}")
            except ConnectionRefusedError:
                pass
        self.proc = spawn([self.binary], cpus=self.cpus, stdout=subprocess.PIPE,
                          stderr=self.err if self.stderr is None else self.stderr,
                          preexec_fn=preexec)
        wait_for_port(PORT, proc=self.proc)
        return self

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def memory(self):
        return proc_status(self.proc.pid)

    def stderr_text(self):
        with open(self.err.name, errors="replace") as f:
            return f.read()

    def stop(self):
        """Stops the server; returns its exit status if it had already ended
        by itself (a crash), else None."""
        if self.proc is None:
            return None
        crashed = self.proc.poll()
        stop_process(self.proc)
        if self.proc in _children:
            _children.remove(self.proc)
        return crashed


def cpu_list(text):
    """CPUs written as a list such as "0,2-4", in order, each once."""
    out = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out += [c for c in range(int(lo), int(hi or lo) + 1) if c not in out]
    return out


class Repeating:
    """Calls `step()` again and again in a thread of its own while a `with`
    block lasts, `interval` s apart; a step that returns False ends it."""

    def __init__(self, interval, join_timeout=5.0):
        self.interval = interval
        self._join_timeout = join_timeout
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=self._join_timeout)

    def _run(self):
        while not self._stop.is_set():
            if self.step() is False:
                return
            self._stop.wait(self.interval)


class MemorySampler(Repeating):
    """Samples a process's VmRSS every `interval` s in a thread."""

    def __init__(self, pid, interval=0.05):
        super().__init__(interval)
        self.pid = pid
        self.samples = []  # (seconds since start, VmRSS kB)
        self._t0 = time.monotonic()

    def step(self):
        st = proc_status(self.pid)
        if st is None:
            return False
        self.samples.append((time.monotonic() - self._t0, st["VmRSS"]))
        return True

    def peak(self):
        return max((kb for _, kb in self.samples), default=0)

    def at(self, seconds):
        """The first sample taken at or after `seconds`."""
        for t, kb in self.samples:
            if t >= seconds:
                return kb
        return self.samples[-1][1] if self.samples else 0


# ---------------------------------------------------------------------------
# Raw HTTP over a socket.

class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (lower-case name, value)
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k == name:
                return v
        return None

    def __repr__(self):
        return f"<{self.status} {len(self.body)} bytes>"


class Reader:
    """Reads HTTP/1.1 responses from a socket, with a deadline per call."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""
        self.closed = False

    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise TimeoutError("no answer in time")
        self.sock.settimeout(remaining)
        try:
            data = self.sock.recv(1 << 16)
        except socket.timeout:
            raise TimeoutError("no answer in time") from None
        except ConnectionResetError:
            data = b""
        if not data:
            self.closed = True
        self.buf += data
        return bool(data)

    def response(self, timeout=5.0, head_request=False):
        """The next response, or None if the connection closed before one."""
        deadline = time.monotonic() + timeout
        while b"\r\n\r\n" not in self.buf:
            if not self._fill(deadline):
                if self.buf:
                    raise ValueError(f"connection closed inside a response head: {self.buf[:80]!r}")
                return None
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ", 2)
        if len(parts) < 2 or not parts[0].startswith("HTTP/1."):
            raise ValueError(f"not a status line: {lines[0]!r}")
        status = int(parts[1])
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name.strip().lower(), value.strip()))
        resp = Response(status, headers, b"")
        length = resp.header("content-length")
        if head_request or status in (204, 304) or 100 <= status < 200:
            return resp
        if resp.header("transfer-encoding"):
            raise ValueError("chunked answers are not expected from this server")
        if length is None:
            while self._fill(deadline):
                pass
            resp.body, self.buf = self.buf, b""
            return resp
        n = int(length)
        while len(self.buf) < n:
            if not self._fill(deadline):
                raise ValueError(f"connection closed after {len(self.buf)} of {n} body bytes")
        resp.body, self.buf = self.buf[:n], self.buf[n:]
        return resp

    def wait_closed(self, timeout=2.0):
        """True when the peer closes within `timeout` without sending more."""
        deadline = time.monotonic() + timeout
        try:
            while not self.closed:
                if self._fill(deadline) and self.buf:
                    return False
        except TimeoutError:
            return False
        return not self.buf


def connect(timeout=5.0):
    sock = socket.create_connection((HOST, PORT), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def get(path, timeout=10.0, method="GET", headers=(), body=b""):
    """One request on a fresh connection; the response."""
    with connect(timeout) as sock:
        lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1:3000", "Connection: close"]
        lines += list(headers)
        if body:
            lines.append(f"Content-Length: {len(body)}")
        sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        return Reader(sock).response(timeout, head_request=method == "HEAD")


def rst_close(sock):
    """Closes with a reset rather than a FIN, as a crashed client would."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def percentile(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    k = min(len(s) - 1, max(0, int(round(p / 100.0 * (len(s) - 1)))))
    return s[k]


class LatencyProbe(Repeating):
    """Asks for one path again and again on a fresh connection each time, in a
    thread, recording latency and whether the answer was the expected bytes."""

    def __init__(self, path, expected, interval=0.02, timeout=10.0):
        super().__init__(interval, join_timeout=timeout + 5)
        self.path = path
        self.expected = expected
        self.timeout = timeout
        self.latencies = []
        self.failures = []

    def step(self):
        t0 = time.monotonic()
        try:
            resp = get(self.path, timeout=self.timeout)
            if resp is None or resp.status != 200 or resp.body != self.expected:
                self.failures.append(f"{self.path}: {resp!r}")
            else:
                self.latencies.append(time.monotonic() - t0)
        except (OSError, ValueError) as e:
            self.failures.append(f"{self.path}: {e}")

    def summary(self):
        ms = [x * 1000 for x in self.latencies]
        return (f"{self.path}: {len(ms)} ok, {len(self.failures)} failed, "
                f"p50 {percentile(ms, 50):.2f} ms, p99 {percentile(ms, 99):.2f} ms, "
                f"max {max(ms, default=float('nan')):.2f} ms")


# ---------------------------------------------------------------------------
# wrk and nginx.

_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1000.0, "m": 60000.0}


def _ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    return float(m.group(1)) * _UNITS[m.group(2)] if m else float("nan")


def wrk(url, connections=64, threads=2, duration=10, timeout=2, script=None):
    """Runs wrk and returns its figures: rps, p50/p99 in ms, requests, errors."""
    if shutil.which("wrk") is None:
        raise SystemExit("wrk is missing: scripts/setup.sh with BENCH_PACKAGES installs it")
    cmd = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{duration}s", f"--timeout",
           f"{timeout}s", "--latency"]
    if script:
        cmd += ["-s", script]
    cmd.append(url)
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=duration + timeout + 60)
    text = out.stdout
    if out.returncode != 0:
        raise RuntimeError(f"wrk failed: {out.stderr.strip() or text}")
    res = {"text": text, "rps": 0.0, "requests": 0, "p50": float("nan"), "p99": float("nan"),
           "socket_errors": 0, "non2xx": 0}
    m = re.search(r"Requests/sec:\s+([\d.]+)", text)
    if m:
        res["rps"] = float(m.group(1))
    m = re.search(r"(\d+) requests in", text)
    if m:
        res["requests"] = int(m.group(1))
    for p in ("50", "99"):
        m = re.search(rf"^\s+{p}%\s+(\S+)", text, re.M)
        if m:
            res["p" + p] = _ms(m.group(1))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    if m:
        res["socket_errors"] = sum(int(x) for x in m.groups())
        res["socket_detail"] = m.group(0)
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", text)
    if m:
        res["non2xx"] = int(m.group(1))
    return res


def _lua_string(b):
    return '"' + "".join(chr(c) if 32 <= c < 127 and c not in b'\\"' else f"\\{c:03d}"
                         for c in b) + '"'


def wrk_script(requests):
    """A wrk script that sends the given requests in turn on each connection.
    Each request is a path, or (method, path, {header: value}, body bytes)."""
    entries = []
    for r in requests:
        method, path, headers, body = ("GET", r, {}, b"") if isinstance(r, str) else r
        hdrs = ", ".join(f"[{_lua_string(k.encode())}] = {_lua_string(v.encode())}"
                         for k, v in headers.items())
        entries.append(f"    wrk.format({_lua_string(method.encode())}, "
                       f"{_lua_string(path.encode())}, {{{hdrs}}}, "
                       f"{_lua_string(body) if body else 'nil'}),")
    # Built in init(): wrk.format needs the thread's host and headers.
    text = ("local reqs, i\n"
            "init = function(args)\n  reqs = {\n" + "\n".join(entries) + "\n  }\n"
            "  i = 0\nend\n"
            "request = function()\n  i = i % #reqs + 1\n  return reqs[i]\nend\n")
    path = os.path.join(temp_dir("fiocco-wrk-"), "requests.lua")
    with open(path, "w") as f:
        f.write(text)
    return path


def cpu_times(pid):
    """User and system CPU seconds a process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


def cpu_seconds(pid):
    """User plus system CPU time a process has used so far."""
    return sum(cpu_times(pid))


def wait_quiet(pid, limit=60.0, every=0.3, busy=0.0):
    """Waits until the process used at most `busy` s of CPU over `every` s
    (at most `limit` s); tells whether it did."""
    deadline = time.monotonic() + limit
    last = cpu_seconds(pid)
    while time.monotonic() < deadline:
        time.sleep(every)
        now = cpu_seconds(pid)
        if now - last <= busy:
            return True
        last = now
    return False


def _nginx_string(b):
    """Bytes as an nginx config string in single quotes. `$` cannot be escaped
    there (it starts a variable), so text holding one is refused."""
    text = b.decode("utf-8")
    if "$" in text:
        raise ValueError("nginx cannot return a literal '$' in a quoted string")
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


class OtherServer:
    """Another HTTP server on HOST:port, run from a config in a temporary
    directory of its own, pinned to `cpus` (as `taskset`) when given, and
    stopped, its directory removed, at the end of a `with` block."""

    def __init__(self, kind, port, cpus):
        self.kind, self.port, self.cpus = kind, port, cpus
        self.dir = temp_dir(f"fiocco-{kind}-")
        self.proc = None

    def _start(self, args, **spawn_args):
        self.proc = spawn(args, cpus=self.cpus or None, stdout=subprocess.DEVNULL, **spawn_args)
        wait_for_port(self.port, proc=self.proc)

    def fetch(self, path):
        """One GET on a fresh connection; the response."""
        with socket.create_connection((HOST, self.port), timeout=10) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            return Reader(s).response()

    def __exit__(self, *exc):
        if self.proc is not None:
            stop_process(self.proc)
            if self.proc in _children:
                _children.remove(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


class Nginx(OtherServer):
    """nginx on HOST:port, with its own config, pid file and logs in a
    temporary directory. Each location either serves a file of `root` (with
    sendfile) or answers with constant bytes from the config (`return 200`),
    nginx's fastest path."""

    def __init__(self, root, locations, port=3001, connections=4096, workers=None, cpus=None):
        """`workers`: worker processes (default: as many as the machine has
        cores); `cpus`: the CPUs they may run on, as `taskset`."""
        super().__init__("nginx", port, cpus)
        self.workers = workers
        self.root = root
        # {uri: (file name, content type)} or {uri: ("return", body bytes, content type)}
        self.locations = locations
        self.connections = connections  # per worker

    def _location(self, uri, spec):
        if len(spec) == 3 and spec[0] == "return":
            _, body, ctype = spec
            return (f"    location = {uri} {{ default_type \"{ctype}\"; "
                    f"return 200 {_nginx_string(body)}; }}\n")
        name, ctype = spec
        return (f"    location = {uri} {{ default_type \"{ctype}\"; "
                f"alias {os.path.join(self.root, name)}; }}\n")

    def __enter__(self):
        if shutil.which("nginx") is None:
            raise SystemExit("nginx is missing: scripts/setup.sh with BENCH_PACKAGES installs it")
        locs = "".join(self._location(uri, spec) for uri, spec in self.locations.items())
        conf = f"""worker_processes {self.workers or 'auto'};
worker_rlimit_nofile {self.connections * 2 + 64};
daemon off;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log warn;
events {{ worker_connections {self.connections}; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 65;
  keepalive_requests 1000000;
  types {{ }}
  client_body_temp_path {self.dir}/body;
  proxy_temp_path {self.dir}/proxy;
  fastcgi_temp_path {self.dir}/fastcgi;
  uwsgi_temp_path {self.dir}/uwsgi;
  scgi_temp_path {self.dir}/scgi;
  server {{
    listen {HOST}:{self.port};
{locs}  }}
}}
"""
        path = os.path.join(self.dir, "nginx.conf")
        with open(path, "w") as f:
            f.write(conf)
        self._start(["nginx", "-p", self.dir, "-c", path, "-e", f"{self.dir}/error.log"],
                    stderr=subprocess.PIPE)
        return self


def parser(description):
    return common_args(argparse.ArgumentParser(description=description))
