#!/usr/bin/env python3
"""The fault scenarios behind what the README promises under attack, run on
the optimised server: each once with the server pinned to one CPU, then once
with it given every CPU this script may use, so that a promise that holds on
one shape of machine and not another fails here.

usage: tests/faults/scenarios.py [NAME ...] [--server PATH] [--pin CPU]
                                 [--shapes pinned,all]

Each scenario is a script of bench/load built on harness.py (most are parts
of faults.py, in their short forms), in a network namespace of its own (the
script re-runs itself under `unshare --net` as root), bounded by its own
time limit, and given `--no-nginx --server PATH`. It passes when the
script's checks all pass (exit 0), fails when one fails or the time runs
out, and is SKIPPED when the machine cannot run it (exit 77, a line
"skipped: REASON"). The last line is the summary: "N passed, N failed,
N skipped"; the exit status is 1 when any failed.
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FAULTS = "bench/load/faults.py"
SKIPPED = 77

# (name, script and its arguments from the repository's root, time limit in
# seconds): what the README says the server withstands, one line each.
SCENARIOS = [
    ("malformed", [FAULTS, "malformed"], 60),
    ("lines", [FAULTS, "lines"], 60),
    ("trickling-heads", [FAULTS, "headmemory"], 120),
    ("unfinished-heads", [FAULTS, "heads"], 150),
    ("fdlimit", [FAULTS, "fdlimit"], 60),
    ("idleflood", [FAULTS, "idleflood"], 90),
    ("idlemany", [FAULTS, "idlemany"], 120),
    ("addrspace", [FAULTS, "addrspace", "--pressure-runs", "3"], 120),
    ("budget", [FAULTS, "budget"], 180),
    ("cpuquota", [FAULTS, "cpuquota"], 90),
    ("uploads", [FAULTS, "uploads"], 120),
    ("resets", [FAULTS, "resets", "--reset-requests", "8000", "--after-seconds", "8"], 150),
    ("backlog", [FAULTS, "backlog"], 120),
    ("log", [FAULTS, "log"], 60),
    ("copies", [FAULTS, "copies", "--copies-rounds", "100"], 120),
]


def run(name, argv, limit, server, cpus):
    """Runs one scenario; returns (verdict, seconds, last lines of output)."""
    env = dict(os.environ, FIOCCO_SERVER_CPUS=cpus)
    env.pop("FIOCCO_PRIVATE_NET", None)  # each scenario in a namespace of its own
    script, *rest = argv
    cmd = [sys.executable, os.path.join(REPO, script), *rest, "--no-nginx", "--server", server]
    t0 = time.monotonic()
    # A session of its own, so that a scenario out of time is stopped with
    # everything it started (its server, its unshare).
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=limit)
        code = proc.returncode
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            out, _ = proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, _ = proc.communicate()
        out += f"\nstopped: over its limit of {limit} s\n"
        code = None
    took = time.monotonic() - t0
    if code == 0:
        verdict = "PASSED"
    elif code == SKIPPED:
        verdict = "SKIPPED"
    else:
        verdict = "FAILED"
    return verdict, took, out


def report(out, verdict):
    """The lines of a scenario's output worth showing: its figures, and what
    failed or was skipped."""
    keep = []
    for line in out.splitlines():
        # A note is kept: it says when a scenario ran on the machine's own
        # loopback rather than a namespace of its own.
        if not line.strip():
            continue
        if verdict == "PASSED" and re.match(r"\s*(ok|every check passed)", line):
            continue
        keep.append("    " + line)
    return "\n".join(keep)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("names", nargs="*", metavar="NAME",
                   help="scenarios to run (default all): " + ", ".join(s[0] for s in SCENARIOS))
    p.add_argument("--server", default=os.path.join(REPO, "build", "release", "bin", "fiocco"))
    p.add_argument("--pin", type=int, default=None,
                   help="the CPU of the pinned runs (default: the last one this script may use)")
    p.add_argument("--shapes", default="pinned,all",
                   help="which runs: pinned, all, or both (the default)")
    args = p.parse_args()
    known = {s[0] for s in SCENARIOS}
    unknown = [n for n in args.names if n not in known]
    if unknown:
        p.error(f"unknown scenario {', '.join(unknown)}; known: {', '.join(sorted(known))}")
    if not os.access(args.server, os.X_OK):
        sys.exit(f"no server at {args.server}: cmake --preset release && "
                 "cmake --build --preset release")
    mine = sorted(os.sched_getaffinity(0))
    pin = args.pin if args.pin is not None else mine[-1]
    # Both shapes are named to the scripts, so that a part that places the
    # server itself (the upload flood) takes the shape too.
    shapes = {"pinned": (f"CPU {pin}", str(pin)),
              "all": (f"{len(mine)} CPUs", ",".join(map(str, mine)))}
    chosen = [s for s in args.shapes.split(",") if s]
    if any(s not in shapes for s in chosen):
        p.error("--shapes takes pinned, all or both, comma-separated")
    selected = [s for s in SCENARIOS if not args.names or s[0] in args.names]

    tally = {"PASSED": 0, "FAILED": 0, "SKIPPED": 0}
    lines = []
    for shape in chosen:
        label, cpus = shapes[shape]
        for name, argv, limit in selected:
            print(f"-- {name}, server on {label}", flush=True)
            verdict, took, out = run(name, argv, limit, args.server, cpus)
            shown = report(out, verdict)
            if shown:
                print(shown, flush=True)
            reason = ""
            if verdict == "SKIPPED":
                reason = " (" + "; ".join(re.findall(r"^skipped: (.*)$", out, re.M)) + ")"
            line = f"{verdict:<8} {name:<16} server on {label:<9} {took:6.1f} s{reason}"
            print(line, flush=True)
            lines.append(line)
            tally[verdict] += 1
    print("\n" + "\n".join(lines))
    print(f"{tally['PASSED']} passed, {tally['FAILED']} failed, {tally['SKIPPED']} skipped")
    return 1 if tally["FAILED"] else 0


if __name__ == "__main__":
    sys.exit(main())
