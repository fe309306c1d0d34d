#!/usr/bin/env python3
"""Whole requests per second and tail latency, ours against nginx, h2o and lighttpd.

usage: bench/load/throughput.py [--duration S] [--rounds N] [--connections N]
                                [--threads N] [--many N,N | --no-many] [--no-routes]
                                [--cpus N,N] [--server-cpus LIST] [--wrk-cpus LIST]
                                [--server PATH] [--shared-net]

Fetches each route's answer from our server and has nginx answer the same
bytes with the same content type on 127.0.0.1:3001: a page as a constant in
its config (`return 200 '...'`, nginx's fastest path), a picture as a static
file sent with sendfile; h2o (3002) and lighttpd (3003) serve all of them as
static files. For each count in --cpus (default 1,2,4, those the machine
has), every server is pinned to the same first N CPUs of --server-cpus
(default 0-3) and runs one thread or worker process per CPU (ours finds the
count itself from its affinity mask); wrk runs on --wrk-cpus (default 4-7),
never on the servers' CPUs. The servers run side by side and wrk asks each
in turn, route by route, so that a change in the machine's load hits all
alike. Besides p99, each run shows the mean wait its throughput implies
(connections / req/s, Little's law) and p99 over it: a server that serves
its connections in turn keeps the ratio near 1-2.
With `--rounds N` each pair is asked N times, the order swapped each round,
and every figure is the median of the rounds: on a machine whose speed
drifts from minute to minute, one round each can be off by 15%.

Routes: wrk -t2 -c64 on every route. Many connections: wrk on /pippo with
1,000 and then 5,000 connections at once (`--many`), ours and nginx. Targets:
pictures 1.0x nginx's static file, pages 1.0x its `return 200`, /pippo 0.95x
h2o's, p99 at most 3x the mean wait, and with many connections a p99 no worse
than nginx's. `others%`: the share of the machine's CPU that
other work took during that wrk run; figures taken beside it are noisy.
"""

import os
import resource
import shutil
import subprocess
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
TARGET_H2O = {"pippo": 0.95}
TARGET_TAIL = 3.0  # p99 over the mean wait
NGINX_PORT = 3001
H2O_PORT = 3002
LIGHTTPD_PORT = 3003


def static_files(answers):
    """Every route's bytes as a file named by its path, for h2o and lighttpd."""
    root = harness.temp_dir("fiocco-files-")
    for name, path, _, _ in ROUTES:
        with open(os.path.join(root, path.split("?")[0].lstrip("/")), "wb") as f:
            f.write(answers[name][0])
    return root


class StaticServer(harness.OtherServer):
    """h2o or lighttpd on HOST:port, serving `root` with each route's content
    type, `workers` threads or processes, pinned to `cpus`."""

    def __init__(self, kind, root, answers, port, workers, cpus):
        super().__init__(kind, port, cpus)
        self.root, self.answers, self.workers = root, answers, workers

    def _h2o_conf(self):
        paths = ""
        for name, path, _, _ in ROUTES:
            uri = path.split("?")[0]
            paths += (f"      {uri}:\n        file.file: {self.root}{uri}\n"
                      f"        file.mime.setdefaulttype: \"{self.answers[name][1]}\"\n")
        return (f"listen:\n  host: {harness.HOST}\n  port: {self.port}\n"
                f"num-threads: {self.workers}\nmax-connections: 10240\n"
                f"hosts:\n  default:\n    paths:\n{paths}")

    def _lighttpd_conf(self):
        types = "".join(
            f'$HTTP["url"] == "{path.split("?")[0]}" {{ mimetype.assign = ("" => '
            f'"{self.answers[name][1]}") }}\n' for name, path, _, _ in ROUTES)
        workers = f"server.max-worker = {self.workers}\n" if self.workers > 1 else ""
        return (f'server.document-root = "{self.root}"\nserver.bind = "{harness.HOST}"\n'
                f'server.port = {self.port}\nserver.max-fds = 16384\n'
                f'server.max-connections = 8192\nserver.max-keep-alive-requests = 1000000\n'
                f'server.errorlog = "{self.dir}/error.log"\n{workers}{types}')

    def __enter__(self):
        binary = shutil.which(self.kind) or shutil.which(f"/usr/sbin/{self.kind}")
        if binary is None:
            raise SystemExit(f"{self.kind} is missing: scripts/setup.sh with BENCH_PACKAGES "
                             "installs it")
        conf = os.path.join(self.dir, "conf")
        with open(conf, "w") as f:
            f.write(self._h2o_conf() if self.kind == "h2o" else self._lighttpd_conf())
        args = [binary, "-c", conf] if self.kind == "h2o" else [binary, "-D", "-f", conf]
        # In a session of its own: lighttpd's master ends its workers by
        # signalling its whole process group.
        self._start(args, stderr=subprocess.DEVNULL, start_new_session=True)
        return self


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


def measured(url, pids, connections, threads, duration):
    """wrk on `url`, with the share of the machine that other work took
    meanwhile: what neither the servers nor wrk used, in % of all cores."""
    def ours():
        return (sum(process_tree_seconds(pid) for pid in pids) +
                sum(resource.getrusage(resource.RUSAGE_CHILDREN)[:2]))
    t0, busy0, ours0 = time.monotonic(), machine_busy_seconds(), ours()
    r = harness.wrk(url, connections, threads, duration)
    other = (machine_busy_seconds() - busy0) - (ours() - ours0)
    r["others"] = max(0.0, 100.0 * other / ((time.monotonic() - t0) * os.cpu_count()))
    r["wait"] = 1000.0 * connections / r["rps"] if r["rps"] else float("nan")
    r["tail"] = r["p99"] / r["wait"] if r["rps"] else float("nan")
    return r


def median(values):
    ordered = sorted(values)
    mid = len(ordered) // 2
    return ordered[mid] if len(ordered) % 2 else (ordered[mid - 1] + ordered[mid]) / 2


def summary(runs):
    """The median of each figure over the rounds; errors added up."""
    out = {key: median([r[key] for r in runs])
           for key in ("rps", "p50", "p99", "others", "wait", "tail")}
    out["socket_errors"] = sum(r["socket_errors"] for r in runs)
    out["non2xx"] = sum(r["non2xx"] for r in runs)
    out["socket_detail"] = "; ".join(r["socket_detail"] for r in runs if r.get("socket_detail"))
    out["runs"] = runs
    return out


def run_set(path, servers, connections, threads, duration, rounds):
    """wrk on each server for one path, `rounds` times, the order rotated
    each round so that a drift of the machine falls on all alike. Returns
    {name: summary}; ratios against another server come from the runs of the
    same round."""
    pids = [pid for _, pid, _ in servers]
    runs = {name: [] for name, _, _ in servers}
    for i in range(rounds):
        order = servers[i % len(servers):] + servers[:i % len(servers)]
        for name, _, port in order:
            runs[name].append(measured(f"http://{harness.HOST}:{port}{path}", pids, connections,
                                       threads, duration))
    return {name: summary(r) for name, r in runs.items()}


def ratios(results, ours, theirs):
    return [o["rps"] / t["rps"] if t["rps"] else float("nan")
            for o, t in zip(results[ours]["runs"], results[theirs]["runs"])]


def rounds_note(args):
    return f", {args.rounds} rounds, medians" if args.rounds > 1 else ""


def ratio_range(values):
    """The lowest and highest ratio of the rounds, when there are several."""
    if len(values) < 2:
        return ""
    return f" ({min(values):.2f}-{max(values):.2f})"


def errors(r):
    return r["socket_errors"] + r["non2xx"]


def same_answer(got, answer):
    return got is not None and got.status == 200 and got.body == answer[0] and \
        got.header("content-type") == answer[1]


def measure_on(cpus, args, answers, files, many):
    """Every server pinned to `cpus`, each route asked of each; then /pippo
    with many connections of ours and nginx. The results by route."""
    route_results, many_results = {}, {}
    root = harness.temp_dir("fiocco-static-")
    locations = nginx_locations(root, answers)
    with harness.Server(args.server, cpus=cpus) as server, \
            harness.Nginx(root, locations, NGINX_PORT, connections=max(many + [4096]),
                          workers=len(cpus), cpus=cpus) as nginx, \
            StaticServer("h2o", files, answers, H2O_PORT, len(cpus), cpus) as h2o, \
            StaticServer("lighttpd", files, answers, LIGHTTPD_PORT, len(cpus), cpus) as lighttpd:
        others = [("nginx", nginx), ("h2o", h2o), ("lighttpd", lighttpd)]
        for name, path, _, _ in ROUTES:
            # Same bytes from each, or the comparison means nothing.
            for who, srv in others:
                if not same_answer(srv.fetch(path), answers[name]):
                    sys.exit(f"{who} does not answer the same for {path}")
        servers = [("ours", server.pid, harness.PORT), ("nginx", nginx.proc.pid, NGINX_PORT),
                   ("h2o", h2o.proc.pid, H2O_PORT), ("lighttpd", lighttpd.proc.pid, LIGHTTPD_PORT)]
        if not args.no_routes:
            for name, path, _, _ in ROUTES:
                route_results[name] = run_set(path, servers, args.connections, args.threads,
                                              args.duration, args.rounds)
        for n in many:
            many_results[n] = run_set(MANY_ROUTE, servers[:2], n, args.threads, args.duration,
                                      args.rounds)
        if not server.alive():
            sys.exit("the server died during the runs")
        mem = server.memory()
    return route_results, many_results, mem


def report(cpus, wrk_cpus, args, route_results, many_results, mem):
    """Prints one CPU count's tables; whether every target was met."""
    failed = False
    cpu_text = ",".join(map(str, cpus))
    print(f"\n== {len(cpus)} CPU{'s' if len(cpus) > 1 else ''}: every server on CPUs {cpu_text}, "
          f"one thread or worker per CPU; wrk on {','.join(map(str, wrk_cpus))}; "
          f"our peak RSS {mem['VmHWM'] / 1024:.1f} MB, {mem['Threads']} threads")
    if route_results:
        print(f"wrk -t{args.threads} -c{args.connections} -d{args.duration}s{rounds_note(args)}; "
              "wait: connections / req/s; nginx: pictures as static files, pages as `return 200`; "
              "h2o, lighttpd: static files")
        hdr = (f"{'route':<10} {'server':<8} {'req/s':>9} {'p50 ms':>7} {'p99 ms':>7} "
               f"{'wait ms':>7} {'p99/wait':>8} {'errors':>6} {'others%':>7} "
               f"{'x nginx':>8} {'x h2o':>8}")
        print(hdr)
        print("-" * len(hdr))
        for name, _, _, kind in ROUTES:
            res = route_results[name]
            for who, r in res.items():
                line = (f"{name:<10} {who:<8} {r['rps']:>9.0f} {r['p50']:>7.2f} {r['p99']:>7.2f} "
                        f"{r['wait']:>7.2f} {r['tail']:>8.2f} {errors(r):>6} {r['others']:>7.0f}")
                if who == "ours":
                    vs_nginx = ratios(res, "ours", "nginx")
                    vs_h2o = ratios(res, "ours", "h2o")
                    ok = (median(vs_nginx) >= TARGET[kind] and errors(r) == 0 and
                          r["tail"] <= TARGET_TAIL and
                          median(vs_h2o) >= TARGET_H2O.get(name, 0.0))
                    failed |= not ok
                    line += (f" {median(vs_nginx):>8.2f} {median(vs_h2o):>8.2f} "
                             f"{'met' if ok else 'MISSED'}"
                             f"{ratio_range(vs_nginx)}{ratio_range(vs_h2o)}")
                print(line)
        print(f"targets: req/s x nginx >= {TARGET['picture']:.2f} (pictures), "
              f">= {TARGET['page']:.2f} (pages); /pippo x h2o >= {TARGET_H2O['pippo']:.2f}; "
              f"p99/wait <= {TARGET_TAIL:.1f}")
    if many_results:
        print(f"\n{MANY_ROUTE} with many connections at once, wrk -t{args.threads} "
              f"-d{args.duration}s{rounds_note(args)}; nginx `return 200`; "
              "targets: req/s >= 1.00x, p99 <= nginx's")
        hdr = (f"{'conns':>6} {'server':<6} {'req/s':>10} {'p50 ms':>8} {'p99 ms':>8} "
               f"{'errors':>6} {'others%':>7} {'req/s x':>8} {'p99 x':>7}")
        print(hdr)
        print("-" * len(hdr))
        for n, res in many_results.items():
            ours, ng = res["ours"], res["nginx"]
            vs = ratios(res, "ours", "nginx")
            tail = ours["p99"] / ng["p99"] if ng["p99"] else float("nan")
            ok = median(vs) >= TARGET["page"] and ours["p99"] <= ng["p99"] and errors(ours) == 0
            failed |= not ok
            for who, r in (("ours", ours), ("nginx", ng)):
                extra = (f"{median(vs):>8.2f} {tail:>7.2f} {'met' if ok else 'MISSED'}"
                         f"{ratio_range(vs)}" if who == "ours" else "")
                print(f"{n:>6} {who:<6} {r['rps']:>10.0f} {r['p50']:>8.2f} {r['p99']:>8.2f} "
                      f"{errors(r):>6} {r['others']:>7.0f} {extra}")
            for who, r in (("ours", ours), ("nginx", ng)):
                if errors(r):
                    print(f"       {who}: {r.get('socket_detail', '')} non-2xx {r['non2xx']}")
    return failed


def main():
    p = harness.parser(__doc__.split("\n\n")[0])
    p.add_argument("--duration", type=int, default=10, help="seconds per wrk run (default 10)")
    p.add_argument("--rounds", type=int, default=1,
                   help="runs of each server, the order rotated each time; medians shown "
                        "(default 1)")
    p.add_argument("--connections", type=int, default=64, help="per route run (default 64)")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--many", default="1000,5000",
                   help="connection counts for /pippo at once (default 1000,5000)")
    p.add_argument("--no-many", dest="many", action="store_const", const="",
                   help="skip the many-connections phase")
    p.add_argument("--no-routes", action="store_true", help="only the many-connections phase")
    p.add_argument("--cpus", default="1,2,4", help="CPU counts to pin the servers to (default 1,2,4)")
    p.add_argument("--server-cpus", default="0-3", help="the servers' CPUs (default 0-3)")
    p.add_argument("--wrk-cpus", default="4-7", help="wrk's CPUs (default 4-7)")
    args = p.parse_args()
    harness.isolate(args)
    many = [int(n) for n in args.many.split(",") if n]
    have = os.sched_getaffinity(0)
    server_cpus = [c for c in harness.cpu_list(args.server_cpus) if c in have]
    wrk_cpus = [c for c in harness.cpu_list(args.wrk_cpus) if c in have and c not in server_cpus]
    counts = [n for n in (int(x) for x in args.cpus.split(",") if x) if n <= len(server_cpus)]
    if not counts or not wrk_cpus:
        sys.exit("not enough CPUs for the servers and wrk apart")
    # wrk holds one descriptor per connection; nginx's workers are told below.
    harness.raise_fd_limit(max(many, default=0) * 2 + 1024)
    os.sched_setaffinity(0, wrk_cpus)  # wrk, started from here, runs there
    print(f"start: {harness.load_average()}", flush=True)

    answers = {}
    with harness.Server(args.server) as server:
        for name, path, _, _ in ROUTES:
            resp = harness.get(path)
            if resp is None or resp.status != 200:
                sys.exit(f"{path}: unexpected answer {resp!r}")
            answers[name] = (resp.body, resp.header("content-type"))
            print(f"{path}: {len(resp.body)} bytes, {resp.header('content-type')}", flush=True)
    files = static_files(answers)
    failed = False
    for n in counts:
        cpus = server_cpus[:n]
        failed |= report(cpus, wrk_cpus, args, *measure_on(cpus, args, answers, files, many))
        sys.stdout.flush()
    print(f"\nend: {harness.load_average()}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
