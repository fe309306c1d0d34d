#!/usr/bin/env python3
"""Faults and hostile clients against the server, with figures.

usage: bench/load/faults.py [PART ...] [--soak-seconds S] [--client-seconds S]
                            [--body-mb N] [--pressure-runs N] [--upload-seconds S]
                            [--flood-seconds S] [--series-seconds S]
                            [--upload-series N,N,...] [--server PATH]
                            [--shared-net]

PART is one or more of the parts below, run in the order given (default: all):

  malformed  a corpus of requests the server must refuse (400, 431, 501 for
             unknown transfer codings, or a closed connection) without running
             a handler, smuggling attempts included; a few well-formed
             controls must be served
  clients    clients that vanish mid-request and mid-response on the picture
             routes, slow readers and slow writers, while a probe checks that
             others are still served the right bytes
  bodies     1 GiB request bodies to /natale, url-encoded and multipart,
             streamed: the answer must be right and memory flat
  fdlimit    the server under `ulimit -n 64` and 100 connections inside an
             unfinished head: the accept error line with its doubling delay,
             then service again
  lines      a chunk-size line and a header line that never end (32 MiB
             each): refused once past their limits, with the peak memory
  heads      20 connections that each send a request line and 1 MB of one
             header, then nothing: all closed by the 60 s head limit, and
             memory back to where it was; then 20 whose requests, with 1 MB
             targets, are all served at once and answered: memory back to
             where it was while the connections stay open
  log        standard error on a pipe nobody reads, then on one whose reader
             left, while requests with ";" in the query make the server log:
             pages still answered, and the server alive
  soak       wrk over every route at full speed (default 600 s): errors and
             memory after the first minute and at the end
  resets, flood, copies, backlog
             the most expensive work for clients that leave or stay, two
             copies started at once, and the drawing backlog's bound
             (faults_work.py)
  cpuquota   a server in a cgroup whose CPU quota is one CPU runs the threads of
             one CPU (faults_budget.py)
  budget     the memory budget in a 512 MiB memory cgroup (faults_budget.py):
             floods of unfinished heads and of heads whose body never comes,
             and answers nobody reads
  uploads, uploadflood
             large form bodies at full speed to the picture route in the same
             cgroup, the server on one CPU (faults_budget.py)
  rescan, barelf, headmemory
             how the server reads lines and heads (faults_reading.py)
  addrspace, idleflood, idlemany
             many clients at once under an address-space or descriptor
             limit, and memory after they leave (faults_pressure.py)
  all        every one of the above, in this order (the default)

Each part starts its own server and exits non-zero if a check fails.
"""

import os
import re
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faults_reading  # noqa: E402
import faults_pressure  # noqa: E402
import harness  # noqa: E402
import faults_budget  # noqa: E402
import faults_work  # noqa: E402

H = b"Host: 127.0.0.1:3000\r\n"
SKIPPED = 77  # exit status when a part could not run here
SMUGGLED = b"GET /pluto HTTP/1.1\r\n" + H + b"\r\n"


class Checks:
    def __init__(self):
        self.failures = []
        self.skipped = []  # what this machine could not run, and why

    def skip(self, why):
        self.skipped.append(why)
        print(f"  SKIPPED: {why}", flush=True)

    def check(self, ok, what):
        if not ok:
            self.failures.append(what)
            print(f"  FAIL: {what}", flush=True)
        return ok


def reference_pages():
    return {name: harness.get(path).body for name, path in
            (("pippo", "/pippo"), ("pluto", "/pluto"), ("natale", "/natale"))}


# ---------------------------------------------------------------------------
# Malformed requests.

def post(headers, body=b"", target=b"/pippo", version=b"HTTP/1.1"):
    return b"POST " + target + b" " + version + b"\r\n" + H + headers + b"\r\n" + body


def chunked(body, form=False):
    # With a form type the handler needs the body, so it is read before the
    # handler runs; without one the server must still not run the handler.
    if form:
        return post(b"Transfer-Encoding: chunked\r\n"
                    b"Content-Type: application/x-www-form-urlencoded\r\n", body, b"/natale")
    return post(b"Transfer-Encoding: chunked\r\n", body)


REFUSED = {(), ("400",)}
TOO_BIG = {("431",)}
UNKNOWN_CODING = {(), ("400",), ("501",)}
# Framing in doubt: refuse, or answer the first request and close, but never
# read the rest as a second request.
CLOSE_AFTER = {(), ("400",), ("501",), ("pippo",)}

CORPUS = [
    # Request lines.
    ("no version", b"GET /pippo\r\n\r\n", REFUSED),
    ("version not a number", b"GET /pippo HTTP/1.x\r\n" + H + b"\r\n", REFUSED),
    ("lower-case protocol", b"GET /pippo http/1.1\r\n" + H + b"\r\n", REFUSED),
    ("version without dot", b"GET /pippo HTTP/11\r\n" + H + b"\r\n", REFUSED),
    ("two spaces", b"GET  /pippo HTTP/1.1\r\n" + H + b"\r\n", REFUSED),
    ("words after version", b"GET /pippo HTTP/1.1 x\r\n" + H + b"\r\n", REFUSED),
    ("space inside target", b"GET /pip po HTTP/1.1\r\n" + H + b"\r\n", REFUSED),
    ("bad method character", b"G(T /pippo HTTP/1.1\r\n" + H + b"\r\n", REFUSED),
    ("no method", b" /pippo HTTP/1.1\r\n" + H + b"\r\n", REFUSED),
    ("NUL in target", b"GET /pip\x00po HTTP/1.1\r\n" + H + b"\r\n", REFUSED),
    ("DEL in target", b"GET /pip\x7fpo HTTP/1.1\r\n" + H + b"\r\n", REFUSED),
    ("target without slash", b"GET pippo HTTP/1.1\r\n" + H + b"\r\n", REFUSED),
    ("TLS client hello", b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03" + bytes(range(32)),
     REFUSED),
    ("binary garbage", bytes(range(256)) * 4, REFUSED),
    ("request line over the limit",
     b"GET /pippo?" + b"a" * ((1 << 20) + 8192) + b" HTTP/1.1\r\n" + H + b"\r\n",
     TOO_BIG | {("414",)}),
    # Header syntax.
    ("header without colon", b"GET /pippo HTTP/1.1\r\n" + H + b"X-A b\r\n\r\n", REFUSED),
    ("space before colon", b"GET /pippo HTTP/1.1\r\n" + H + b"X-A : b\r\n\r\n", REFUSED),
    ("space inside name", b"GET /pippo HTTP/1.1\r\n" + H + b"X A: b\r\n\r\n", REFUSED),
    ("empty name", b"GET /pippo HTTP/1.1\r\n" + H + b": b\r\n\r\n", REFUSED),
    ("separator in name", b"GET /pippo HTTP/1.1\r\n" + H + b"X(A): b\r\n\r\n", REFUSED),
    ("non-ASCII name", b"GET /pippo HTTP/1.1\r\n" + H + b"X\xffA: b\r\n\r\n", REFUSED),
    ("fold before any header", b"GET /pippo HTTP/1.1\r\n X-A: b\r\n" + H + b"\r\n", REFUSED),
    ("NUL in value", b"GET /pippo HTTP/1.1\r\n" + H + b"X-A: b\x00c\r\n\r\n", REFUSED),
    ("bare CR in value", b"GET /pippo HTTP/1.1\r\n" + H + b"X-A: b\rc\r\n\r\n", REFUSED),
    ("no Host in HTTP/1.1", b"GET /pippo HTTP/1.1\r\n\r\n", REFUSED),
    ("two Host headers", b"GET /pippo HTTP/1.1\r\n" + H + H + b"\r\n", REFUSED),
    # Content-Length.
    ("length not a number", post(b"Content-Length: abc\r\n", b"abc"), REFUSED),
    ("negative length", post(b"Content-Length: -1\r\n", b"a"), REFUSED),
    ("length with plus", post(b"Content-Length: +3\r\n", b"abc"), REFUSED),
    ("length in hex", post(b"Content-Length: 0x3\r\n", b"abc"), REFUSED),
    ("length with inner space", post(b"Content-Length: 1 0\r\n", b"a" * 10), REFUSED),
    ("empty length", post(b"Content-Length: \r\n", b""), REFUSED),
    ("length overflowing 64 bits", post(b"Content-Length: 18446744073709551617\r\n", b"a"),
     REFUSED),
    ("two different lengths", post(b"Content-Length: 3\r\nContent-Length: 4\r\n", b"abcd"),
     REFUSED),
    ("list of different lengths", post(b"Content-Length: 3, 4\r\n", b"abcd"), REFUSED),
    # Chunked bodies, to a page that ignores its body and to one that reads it.
    *((f"{name}{' (form)' if form else ''}", chunked(body, form), REFUSED)
      for name, body in (
          ("chunk size not hex", b"zz\r\nabc\r\n0\r\n\r\n"),
          ("negative chunk size", b"-3\r\nabc\r\n0\r\n\r\n"),
          ("chunk size over 64 bits", b"10000000000000000\r\nabc\r\n0\r\n\r\n"),
          ("chunk longer than its size", b"3\r\nabcdef\r\n0\r\n\r\n"),
          ("no line break after size", b"3abc\r\n0\r\n\r\n"),
          ("NUL in chunk extension", b"3;\x00\r\nabc\r\n0\r\n\r\n"),
          ("last chunk missing", b"3\r\nabc\r\n"))
      for form in (False, True)),
    ("unknown transfer coding", post(b"Transfer-Encoding: gzip\r\n", b"abc"), UNKNOWN_CODING),
    ("chunked not last", post(b"Transfer-Encoding: chunked, gzip\r\n", b"0\r\n\r\n"),
     UNKNOWN_CODING),
    ("chunked twice", post(b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
                           b"0\r\n\r\n"), UNKNOWN_CODING),
    ("coding that only looks chunked", post(b"Transfer-Encoding: xchunked\r\n", b"0\r\n\r\n"),
     UNKNOWN_CODING),
    # Head block over the limit (1 MiB + 4 KiB).
    ("head block over the limit",
     b"GET /pippo HTTP/1.1\r\n" + H + b"".join(
         b"X-%06d: " % i + b"v" * 1000 + b"\r\n" for i in range(1100)) + b"\r\n", TOO_BIG),
    ("one header over the limit",
     b"GET /pippo HTTP/1.1\r\n" + H + b"X-A: " + b"v" * (2 << 20) + b"\r\n\r\n", TOO_BIG),
    # Smuggling: a second request hidden in the first one's body must never
    # be answered as a request of its own.
    ("length and chunked",
     post(b"Content-Length: %d\r\nTransfer-Encoding: chunked\r\n" % (5 + len(SMUGGLED)),
          b"0\r\n\r\n" + SMUGGLED), CLOSE_AFTER),
    ("chunked and length",
     post(b"Transfer-Encoding: chunked\r\nContent-Length: 4\r\n",
          b"%x\r\n" % len(SMUGGLED) + SMUGGLED + b"\r\n0\r\n\r\n"), CLOSE_AFTER),
    ("chunked hidden by a space",
     post(b"Transfer-Encoding : chunked\r\nContent-Length: %d\r\n" % (5 + len(SMUGGLED)),
          b"0\r\n\r\n" + SMUGGLED), CLOSE_AFTER),
    ("chunked after a vertical tab",
     post(b"Transfer-Encoding:\x0bchunked\r\nContent-Length: %d\r\n" % (5 + len(SMUGGLED)),
          b"0\r\n\r\n" + SMUGGLED), CLOSE_AFTER),
    ("chunked then identity",
     post(b"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n"
          b"Content-Length: %d\r\n" % (5 + len(SMUGGLED)), b"0\r\n\r\n" + SMUGGLED),
     CLOSE_AFTER),
    ("chunked folded onto another line",
     post(b"Transfer-Encoding: identity\r\n chunked\r\nContent-Length: %d\r\n"
          % (5 + len(SMUGGLED)), b"0\r\n\r\n" + SMUGGLED), CLOSE_AFTER),
    ("chunked in HTTP/1.0",
     post(b"Transfer-Encoding: chunked\r\nContent-Length: %d\r\n" % (5 + len(SMUGGLED)),
          b"0\r\n\r\n" + SMUGGLED, version=b"HTTP/1.0"), CLOSE_AFTER),
    ("two lengths, short and long",
     post(b"Content-Length: 0\r\nContent-Length: %d\r\n" % len(SMUGGLED), SMUGGLED),
     CLOSE_AFTER),
    ("request inside a GET body",
     b"GET /pippo HTTP/1.1\r\n" + H + b"Content-Length: %d\r\n\r\n" % len(SMUGGLED) + SMUGGLED,
     {("pippo",)}),
    # Controls: well-formed, and served.
    ("control: pipelined after a chunked body",
     chunked(b"3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n") + SMUGGLED, {("pippo", "pluto")}),
    ("control: head block just under the limit",
     b"GET /pippo HTTP/1.1\r\n" + H + b"".join(
         b"X-%06d: " % i + b"v" * 1000 + b"\r\n" for i in range(1030)) + b"\r\n", {("pippo",)}),
    ("control: two equal lengths",
     post(b"Content-Length: 3\r\nContent-Length: 3\r\n", b"abc") + SMUGGLED,
     {("pippo", "pluto"), ("400",)}),
]


def exchange(data, pages, timeout=5.0):
    """Sends `data`, half-closes, and names what comes back: a status for
    refusals, the page for a 200, "timeout" if the server neither answers nor
    closes in time."""
    seen = []
    with harness.connect(timeout) as sock:
        try:
            sock.sendall(data)
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # refused while we were still sending: read what it said
        reader = harness.Reader(sock)
        deadline = time.monotonic() + timeout
        while True:
            try:
                resp = reader.response(max(0.1, deadline - time.monotonic()))
            except TimeoutError:
                seen.append("timeout")
                break
            except ValueError as e:
                seen.append(f"garbled({e})")
                break
            if resp is None:
                break
            if resp.status != 200:
                seen.append(str(resp.status))
            else:
                name = next((n for n, b in pages.items() if b == resp.body), "other200")
                seen.append(name)
    return tuple(seen)


def run_malformed(args, checks):
    print("== malformed requests", flush=True)
    with harness.Server(args.server) as server:
        pages = reference_pages()
        counts = {}
        for name, data, allowed in CORPUS:
            seen = exchange(data, pages)
            ok = seen in allowed
            key = "/".join(seen) or "closed"
            counts[key] = counts.get(key, 0) + 1
            print(f"  {'ok  ' if ok else 'BAD '} {name:<40} {key}", flush=True)
            checks.check(ok, f"{name}: got {seen}, allowed {sorted(allowed)}")
        checks.check(server.alive(), "server alive after the corpus")
        after = harness.get("/pippo")
        checks.check(after is not None and after.body == pages["pippo"],
                     "server still serves /pippo")
        print(f"  {len(CORPUS)} requests: " +
              ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
        log = server.stderr_text().strip()
        if log:
            print("  server log:\n    " + log.replace("\n", "\n    "))


# ---------------------------------------------------------------------------
# Clients that vanish, read slowly or write slowly.

def open_fds(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return -1



def vanish_mid_request(n):
    """Clients that send part of a request and go away."""
    partials = [
        b"GET /curvakoch.png?liv=3&segm=1",
        b"GET /curvakoch.png?liv=3&segm=10 HTTP/1.1\r\nHost: 127.0.0.1",
        b"POST /curvakoch.png HTTP/1.1\r\n" + H + b"Content-Type: application/x-www-form-urlencoded"
        b"\r\nContent-Length: 100000\r\n\r\nliv=3&segm=5&x=" + b"a" * 5000,
        b"POST /curvakoch.png HTTP/1.1\r\n" + H + b"Content-Type: multipart/form-data; boundary=B"
        b"\r\nContent-Length: 100000\r\n\r\n--B\r\nContent-Disposition: form-data; name=\"liv\""
        b"\r\n\r\n3\r\n--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\n"
        + b"z" * 5000,
        b"POST /nostraimmagine.png HTTP/1.1\r\n" + H + b"Transfer-Encoding: chunked\r\n\r\n"
        b"1000\r\n" + b"q" * 100,
    ]
    for i in range(n):
        s = harness.connect()
        s.sendall(partials[i % len(partials)])
        if i % 2:
            harness.rst_close(s)
        else:
            s.close()


def vanish_mid_response(n, bound):
    """Clients that ask for pictures and go away before or while the answer
    comes; `bound` of them ask for the largest drawing."""
    for i in range(n):
        s = harness.connect()
        if i < bound:
            s.sendall(b"GET /curvakoch.png?liv=11&segm=1 HTTP/1.1\r\n" + H + b"\r\n")
        else:
            # Many pictures pipelined; read a little of the answers, then leave.
            req = (b"GET /curvakoch.png?liv=%d&segm=%d HTTP/1.1\r\n" % (i % 7, i % 13 + 1) + H +
                   b"\r\n" + b"GET /nostraimmagine.png HTTP/1.1\r\n" + H + b"\r\n")
            s.sendall(req * 20)
            s.settimeout(5)
            try:
                s.recv(100 + i % 3000)
            except OSError:
                pass
        if i % 2:
            harness.rst_close(s)
        else:
            s.close()


def slow_readers(count, seconds, stop):
    """Connections that pipeline picture requests and read their answers a
    kilobyte at a time, or not at all."""
    req = (b"GET /curvakoch.png?liv=5&segm=2 HTTP/1.1\r\n" + H + b"\r\n") * 200
    socks = []
    for _ in range(count):
        s = harness.connect()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.setblocking(False)
        try:
            s.send(req)
        except BlockingIOError:
            pass
        socks.append(s)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not stop.is_set():
        for i, s in enumerate(socks):
            if i % 2:
                try:
                    s.recv(1024)
                except (BlockingIOError, OSError):
                    pass
        time.sleep(0.1)
    for s in socks:
        s.close()


def slow_writers(count, seconds, stop):
    """Connections that send their request a byte at a time."""
    reqs = [b"GET /curvakoch.png?liv=4&segm=3 HTTP/1.1\r\n" + H + b"X-Pad: " + b"p" * 200 +
            b"\r\n\r\n",
            b"POST /natale HTTP/1.1\r\n" + H + b"Content-Type: application/x-www-form-urlencoded"
            b"\r\nContent-Length: 4000\r\n\r\nliv=2&segm=10&" + b"x" * 3986]
    socks = [harness.connect() for _ in range(count)]
    pos = [0] * count
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not stop.is_set():
        for i, s in enumerate(socks):
            data = reqs[i % 2]
            if pos[i] < len(data):
                try:
                    s.send(data[pos[i]:pos[i] + 1])
                    pos[i] += 1
                except OSError:
                    pos[i] = len(data)
        time.sleep(0.2)
    for s in socks:
        s.close()


def run_clients(args, checks):
    print("== clients that vanish, read slowly, write slowly", flush=True)
    with harness.Server(args.server) as server:
        page = harness.get("/pippo").body
        picture_path = "/curvakoch.png?liv=4&segm=3"
        picture = harness.get(picture_path).body
        fds0 = open_fds(server.pid)
        rss0 = server.memory()["VmRSS"]
        stop = threading.Event()
        with harness.MemorySampler(server.pid) as mem, \
                harness.LatencyProbe("/pippo", page) as page_probe, \
                harness.LatencyProbe(picture_path, picture, interval=0.05) as pic_probe:
            t0 = time.monotonic()
            threads = [threading.Thread(target=slow_readers, args=(50, args.client_seconds, stop)),
                       threading.Thread(target=slow_writers, args=(200, args.client_seconds, stop))]
            for t in threads:
                t.start()
            vanish_mid_request(2000)
            vanish_mid_response(400, bound=20)
            for t in threads:
                t.join(timeout=args.client_seconds + 30)
            elapsed = time.monotonic() - t0
        print(f"  {elapsed:.1f} s: 2000 vanished mid-request, 400 mid-response (20 of them at "
              f"the bound), 50 slow readers and 200 slow writers for {args.client_seconds} s")
        print("  meanwhile, fresh connection each time:")
        print("    " + page_probe.summary())
        print("    " + pic_probe.summary())
        for f in (page_probe.failures + pic_probe.failures)[:5]:
            print("    failure: " + f)
        checks.check(not page_probe.failures and not pic_probe.failures,
                     "every probe answered with the right bytes")
        idle = harness.wait_quiet(server.pid, limit=120.0, every=0.5, busy=0.05)  # queued drawings done
        time.sleep(1)  # lingering closes end within half a second
        fds1 = open_fds(server.pid)
        rss1 = server.memory()["VmRSS"]
        print(f"  server: RSS {rss0 / 1024:.1f} MB before, peak {mem.peak() / 1024:.1f} MB, "
              f"{rss1 / 1024:.1f} MB after; open descriptors {fds0} before, {fds1} after")
        checks.check(idle, "queued drawings finish")
        checks.check(fds1 <= fds0, f"every connection closed (descriptors {fds0} -> {fds1})")
        checks.check(server.alive(), "server alive")
        after = harness.get("/pippo")
        checks.check(after is not None and after.body == page, "server still serves /pippo")


# ---------------------------------------------------------------------------
# Huge bodies.

def send_big(head, pieces, total, reader_timeout):
    """Sends the head, then `total` body bytes made of `pieces` (a list of
    (bytes, repeat) pairs), while a thread reads the answer. Returns the
    response, the body bytes sent and how the sending ended."""
    sock = harness.connect(reader_timeout)
    result = {}

    def read():
        try:
            result["resp"] = harness.Reader(sock).response(reader_timeout)
        except (TimeoutError, ValueError, OSError) as e:
            result["error"] = str(e)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    sent = 0
    ending = "all sent"
    try:
        sock.sendall(head)
        for data, repeat in pieces:
            for _ in range(repeat):
                sock.sendall(data)
                sent += len(data)
    except OSError as e:
        ending = f"server stopped reading ({e.strerror or e})"
    reader.join(timeout=reader_timeout + 5)
    sock.close()
    if sent != total and ending == "all sent":
        ending = f"sent {sent} of {total}"
    return result.get("resp"), sent, ending, result.get("error")


def run_bodies(args, checks):
    print("== huge request bodies to /natale", flush=True)
    mib = 1 << 20
    total = args.body_mb * mib
    filler = b"x" * mib
    with harness.Server(args.server) as server:
        q_page = harness.get("/natale?liv=2&segm=10").body
        body_page = harness.get("/natale?liv=3&segm=7").body

        head_fields = b"liv=3&segm=7&x="
        urlenc = (b"POST /natale?liv=2&segm=10 HTTP/1.1\r\n" + H +
                  b"Content-Type: application/x-www-form-urlencoded\r\n"
                  b"Content-Length: %d\r\n\r\n" % total)
        ue_pieces = [(head_fields, 1), (b"a" * (mib - len(head_fields)), 1), (filler, total // mib - 1)]

        fields = (b"--BOUNDARY\r\nContent-Disposition: form-data; name=\"liv\"\r\n\r\n3\r\n"
                  b"--BOUNDARY\r\nContent-Disposition: form-data; name=\"segm\"\r\n\r\n7\r\n")

        def multipart(name_part, target):
            opening = fields + b"--BOUNDARY\r\nContent-Disposition: form-data; " + name_part + \
                b"\r\nContent-Type: application/octet-stream\r\n\r\n"
            closing = b"\r\n--BOUNDARY--\r\n"
            size = total - len(opening) - len(closing)
            head = (b"POST " + target + b" HTTP/1.1\r\n" + H +
                    b"Content-Type: multipart/form-data; boundary=BOUNDARY\r\n"
                    b"Content-Length: %d\r\n\r\n" % total)
            return head, [(opening, 1), (filler, size // mib), (b"x" * (size % mib), 1),
                          (closing, 1)]

        # Memory may grow by what the form rules let the server hold (10 MiB
        # of url-encoded body, 32 MiB of multipart values), but not with the
        # body's size. A string that doubles as it grows to that limit may
        # touch twice it, and leaves buffers as large again that malloc may
        # keep: four times the limit, plus slack.
        cases = [
            # Over 10 MiB of url-encoded body counts for nothing: the query decides.
            ("url-encoded, query liv=2&segm=10", urlenc, ue_pieces, q_page, 4 * 10 + 8),
            # File parts are skipped to the end; the fields before them count.
            ("multipart, fields then a file",
             *multipart(b"name=\"f\"; filename=\"big.bin\"", b"/natale"), body_page, 8),
            # A field past the memory budget ends the form; earlier fields count.
            ("multipart, fields then a huge field", *multipart(b"name=\"big\"", b"/natale"),
             body_page, 4 * 32 + 8),
        ]
        for name, head, pieces, want, growth_mb in cases:
            time.sleep(1)  # the previous connection's lingering close ends
            rss0 = server.memory()["VmRSS"]
            with harness.MemorySampler(server.pid, 0.02) as mem:
                t0 = time.monotonic()
                resp, sent, ending, err = send_big(head, pieces, total, 120)
                secs = time.monotonic() - t0
            ok = resp is not None and resp.status == 200 and resp.body == want
            verdict = "right page" if ok else f"WRONG ANSWER {resp!r} {err or ''}"
            print(f"  {name}: {verdict}; "
                  f"{sent / mib:.0f} MiB of {total / mib:.0f} sent in {secs:.1f} s, {ending}; "
                  f"RSS peak {mem.peak() / 1024:.1f} MB (was {rss0 / 1024:.1f} MB, "
                  f"{server.memory()['VmRSS'] / 1024:.1f} MB after)", flush=True)
            checks.check(ok, f"{name}: answer")
            checks.check(mem.peak() < rss0 + growth_mb * 1024,
                         f"{name}: memory grows by less than {growth_mb} MB")
        checks.check(server.alive(), "server alive")
        print(f"  server VmHWM {server.memory()['VmHWM'] / 1024:.1f} MB")


# ---------------------------------------------------------------------------
# Out of descriptors.

def run_fdlimit(args, checks):
    print("== out of descriptors: ulimit -n 64, 100 connections", flush=True)
    harness.raise_fd_limit(1024)
    with harness.Server(args.server, fd_limit=64) as server:
        page = harness.get("/pippo").body
        socks = []
        for _ in range(100):
            s = harness.connect()
            # Inside an unfinished head: idle connections would be closed
            # to make room instead, and so would one whose first bytes the
            # server has not read yet.
            s.sendall(b"GET /pippo HTTP/1.1\r\n" + H)
            socks.append(s)
            time.sleep(0.01)
        time.sleep(4)  # 5+10+20+...+1000 ms of backing off
        log = server.stderr_text()
        delays = re.findall(r"http: Accept error: .*; retrying in (\d+(?:ms|s))$", log, re.M)
        lines = [line for line in log.splitlines() if "Accept error" in line]
        print(f"  {len(lines)} accept error lines; delays: {' '.join(delays[:10])}")
        if lines:
            print(f"  first: {lines[0]}")
        want = ["5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"]
        checks.check(delays[:len(want)] == want[:len(delays[:len(want)])] and len(delays) >= 6,
                     f"backing-off delays double from 5 ms: {delays[:10]}")
        dated = all(re.match(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: ", line)
                    for line in lines)
        checks.check(bool(lines) and dated, "accept error lines are dated")
        for s in socks:
            s.close()
        t0 = time.monotonic()
        served = None
        while time.monotonic() - t0 < 5:
            try:
                resp = harness.get("/pippo", timeout=2)
                if resp is not None and resp.body == page:
                    served = time.monotonic() - t0
                    break
            except (OSError, TimeoutError, ValueError):
                pass
            time.sleep(0.01)
        print(f"  after closing them: served again in "
              f"{'%.0f ms' % (served * 1000) if served is not None else 'NOT within 5 s'}")
        checks.check(served is not None, "served again after the connections close")
        checks.check(server.alive(), "server alive")


# ---------------------------------------------------------------------------
# Long mixed load.

def soak_requests():
    form = {"Content-Type": "application/x-www-form-urlencoded"}
    multi = {"Content-Type": "multipart/form-data; boundary=b0undary"}
    mbody = (b"--b0undary\r\nContent-Disposition: form-data; name=\"liv\"\r\n\r\n3\r\n"
             b"--b0undary\r\nContent-Disposition: form-data; name=\"segm\"\r\n\r\n5\r\n"
             b"--b0undary--\r\n")
    reqs = ["/pippo", "/pluto", "/form", "/form?x=1", "/natale?liv=2&segm=10",
            "/natale?liv=5&segm=3", "/nostraimmagine.png", "/./pippo"]
    reqs += [f"/curvakoch.png?liv={liv}&segm={segm}"
             for liv, segm in ((0, 100), (1, 30), (2, 10), (3, 10), (4, 3), (5, 2), (6, 1),
                               (7, 1), (8, 2), (3, 0.5), (-0, "abc"))]
    reqs += [("POST", "/natale", form, b"liv=4&segm=6"),
             ("POST", "/natale?liv=1", multi, mbody),
             ("POST", "/curvakoch.png", form, b"liv=3&segm=12"),
             ("PUT", "/curvakoch.png?liv=2", multi, mbody),
             ("POST", "/pluto", form, b"a=1")]
    return reqs


def run_soak(args, checks):
    print(f"== mixed load over every route for {args.soak_seconds} s", flush=True)
    script = harness.wrk_script(soak_requests())
    with harness.Server(args.server) as server:
        with harness.MemorySampler(server.pid, 1.0) as mem:
            r = harness.wrk(f"http://{harness.HOST}:{harness.PORT}/", 64, 2, args.soak_seconds,
                            10, script)
        first = min(60, args.soak_seconds // 10)
        minute = mem.at(first)
        end = mem.samples[-1][1] if mem.samples else 0
        crashed = not server.alive()
        errors = r["socket_errors"] + r["non2xx"]
        print(f"  {r['requests']} requests, {r['rps']:.0f}/s, p50 {r['p50']:.2f} ms, "
              f"p99 {r['p99']:.2f} ms; errors {errors} ({r.get('socket_detail', 'no socket errors')}"
              f", non-2xx/3xx {r['non2xx']}); {harness.load_average()}")
        print(f"  RSS after {first} s {minute / 1024:.1f} MB, at the end "
              f"{end / 1024:.1f} MB ({(end - minute) / max(1, minute) * 100:+.1f}%), "
              f"peak {mem.peak() / 1024:.1f} MB")
        checks.check(errors == 0, "no errors")
        checks.check(not crashed, "no crash")
        checks.check(end <= minute * 1.10, f"memory at the end within 10% of that after {first} s")
        log = server.stderr_text().strip()
        checks.check(not log, f"nothing logged: {log[:200]}")



# ---------------------------------------------------------------------------
# Lines that never end, heads that never finish, a log nobody reads.

def try_get(path, timeout=5.0):
    """The response, or None when none came in time."""
    try:
        return harness.get(path, timeout=timeout)
    except (OSError, TimeoutError, ValueError):
        return None

def endless(head, filler_mb):
    """Sends `head`, then `filler_mb` MiB of 'a' with no line end, reading
    all along; returns the status of the answer (None if none came) and the
    MiB sent before it."""
    status = None
    sent = 0
    with harness.connect(10) as sock:
        sock.sendall(head)
        piece = b"a" * (64 << 10)
        sock.setblocking(False)
        got = b""
        deadline = time.monotonic() + 60
        while sent < (filler_mb << 20) and time.monotonic() < deadline:
            try:
                sent += sock.send(piece)
            except BlockingIOError:
                time.sleep(0.001)
            except OSError:
                break
            try:
                got += sock.recv(4096)
            except (BlockingIOError, OSError):
                pass
            if b"\r\n" in got:
                break
        sock.setblocking(True)
        sock.settimeout(5)
        try:
            while b"\r\n" not in got:
                data = sock.recv(4096)
                if not data:
                    break
                got += data
        except OSError:
            pass
        m = re.match(rb"HTTP/1\.1 (\d{3})", got)
        status = int(m.group(1)) if m else None
    return status, sent / (1 << 20)


def run_lines(args, checks):
    print("== lines that never end", flush=True)
    cases = [
        ("chunk-size line", post(b"Transfer-Encoding: chunked\r\n", b"5;"), 400),
        ("header line", b"GET /pippo HTTP/1.1\r\n" + H + b"X-Endless: ", 431),
    ]
    for name, head, want in cases:
        with harness.Server(args.server) as server:
            harness.get("/pippo")
            before = server.memory()["VmRSS"]
            with harness.MemorySampler(server.pid, 0.01) as mem:
                status, mib = endless(head, 32)
                time.sleep(0.2)
            growth = mem.peak() - before
            print(f"  {name}: answered {status} after {mib:.2f} MiB sent; "
                  f"peak memory {growth} kB above the idle server", flush=True)
            checks.check(status == want, f"{name}: status {status}, want {want}")
            # The head limit is 1 MiB + 4 KiB; one read of 64 KiB and the
            # buffer's growth come on top.
            checks.check(growth < 3 * 1024, f"{name}: peak growth {growth} kB")
            checks.check(server.alive(), f"{name}: server alive")


def hold(server, requests):
    """Warms the server up, then sends each request on a connection of its
    own; returns the sockets, and the server's RSS before and a second after."""
    harness.get("/pippo")
    before = server.memory()["VmRSS"]
    socks = []
    for request in requests:
        s = harness.connect(10)
        s.sendall(request)
        socks.append(s)
    time.sleep(1)
    return socks, before, server.memory()["VmRSS"]


def run_heads(args, checks):
    print("== heads that never finish", flush=True)
    with harness.Server(args.server) as server:
        request = b"GET /pippo HTTP/1.1\r\n" + H + b"X-Slow: " + b"s" * 1000000
        socks, before, held = hold(server, [request] * 20)
        print(f"  20 trickling connections: {len(socks)} open, memory {held - before} kB "
              f"above idle", flush=True)
        start = time.monotonic()
        closed = 0  # answered 408 (RFC 9110, 15.5.9), then closed
        for s in socks:
            left = max(1.0, 75 - (time.monotonic() - start))
            s.settimeout(left)
            try:
                data = harness.Reader(s).response(timeout=left)
                closed += data is not None and data.status == 408 and not s.recv(1)
            except (OSError, ValueError):
                pass
        took = time.monotonic() - start
        time.sleep(0.5)
        after = server.memory()["VmRSS"]
        print(f"  after {took + 1:.0f} s: {closed} of 20 answered 408 and closed; memory "
              f"{after - before} kB above idle", flush=True)
        for s in socks:
            s.close()
        checks.check(closed == 20, f"{closed} of 20 trickling connections answered 408 and closed")
        checks.check(after - before < (held - before) / 4 + 2048,
                     f"memory released: {after - before} kB above idle after")

    # Each request waits for its short body after its handler has run, so
    # that all 20 are being served at once, each holding its 1 MB target.
    with harness.Server(args.server) as server:
        request = (b"POST /pippo?pad=" + b"p" * 1000000 + b" HTTP/1.1\r\n" + H +
                   b"Content-Length: 4\r\n\r\n")
        socks, before, held = hold(server, [request] * 20)
        answered = 0
        for s in socks:
            s.sendall(b"body")
            answered += harness.Reader(s).response().status == 200
        time.sleep(0.5)
        after = server.memory()["VmRSS"]
        print(f"  20 requests with 1 MB targets served at once: memory {held - before} kB above "
              f"idle; {answered} of 20 answered 200, then {after - before} kB above idle with "
              f"their connections open", flush=True)
        checks.check(answered == 20, f"{answered} of 20 large-target requests answered")
        checks.check(after - before < (held - before) / 4 + 2048,
                     f"large targets' memory released: {after - before} kB above idle after")
        for s in socks:
            s.close()


def run_log(args, checks):
    print("== a log nobody reads", flush=True)
    semicolons = b"".join(b"GET /pippo?a=1;b=%d HTTP/1.1\r\n" % i + H + b"\r\n"
                          for i in range(100))
    # A pipe nobody reads: its 64 KiB fill after a few hundred lines.
    r, w = os.pipe()
    with harness.Server(args.server, stderr=w) as server:
        os.close(w)
        pages = reference_pages()
        for _ in range(50):
            with harness.connect(10) as sock:
                sock.sendall(semicolons)
                reader = harness.Reader(sock)
                for _ in range(100):
                    reader.response(10)
        answered = 0
        for _ in range(10):
            resp = try_get("/pippo")
            answered += resp is not None and resp.body == pages["pippo"]
        print(f"  5000 logged requests with the log stuck, then {answered} of 10 /pippo "
              "answered", flush=True)
        checks.check(answered == 10, f"stuck log: {answered} of 10 pages answered")
        os.close(r)
    # A pipe whose reader leaves.
    r, w = os.pipe()
    with harness.Server(args.server, stderr=w) as server:
        os.close(w)
        os.close(r)
        for i in range(20):
            try_get("/pippo?a=1;b=%d" % i)
        resp = try_get("/pippo")
        alive = server.alive()
        print(f"  log reader gone: server {'alive' if alive else 'ended'} "
              f"(exit {server.proc.poll()}), /pippo {'answered' if resp else 'not answered'}",
              flush=True)
        checks.check(alive and resp is not None, "broken log: server alive and serving")


PARTS = {"malformed": run_malformed, "clients": run_clients, "bodies": run_bodies,
         "fdlimit": run_fdlimit, "lines": run_lines, "heads": run_heads, "log": run_log,
         "soak": run_soak, **faults_work.PARTS, "budget": faults_budget.run_budget,
         **faults_budget.PARTS,
         "rescan": faults_reading.run_rescan, "barelf": faults_reading.run_barelf,
         "headmemory": faults_reading.run_headmemory,
         **faults_pressure.PARTS}


def main():
    p = harness.parser(__doc__.split("\n\n")[0])
    p.add_argument("parts", nargs="*", default=["all"], choices=list(PARTS) + ["all"],
                   metavar="part", help="one or more of: " + ", ".join(list(PARTS) + ["all"]))
    p.add_argument("--no-nginx", action="store_true",
                   help="leave out nginx's figures beside the server's")
    p.add_argument("--soak-seconds", type=int, default=600)
    p.add_argument("--client-seconds", type=int, default=10)
    p.add_argument("--body-mb", type=int, default=1024)
    faults_pressure.add_arguments(p)
    faults_budget.add_arguments(p)
    faults_work.add_arguments(p)
    args = p.parse_args()
    harness.isolate(args)
    harness.raise_fd_limit(4096)
    checks = Checks()
    # Each part named, in the order given; "all" stands for every part.
    names = [n for part in args.parts for n in (PARTS if part == "all" else [part])]
    for name in names:
        PARTS[name](args, checks)
    print()
    if checks.failures:
        print(f"{len(checks.failures)} checks failed:")
        for f in checks.failures:
            print("  " + f)
        return 1
    if checks.skipped:
        # A part this machine cannot run has not passed: 77, as automake's
        # and ctest's SKIP_RETURN_CODE say it.
        print("skipped: " + "; ".join(checks.skipped))
        return SKIPPED
    print("every check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
