#!/usr/bin/env python3
"""What one GET of an account link costs the service, in measures that do not move with the
load of a shared machine: instructions (the service under callgrind) and system calls (strace
attached to all its threads), each divided by the Salesforce record calls made meanwhile.

The set-up is bench/nginx_compare.py's: nginx as a zero-latency Salesforce, the page's limits
off, wrk with 64 connections naming 256 customers in X-Forwarded-For. Warm-up requests go
first; then the counters start, wrk runs, the service settles and the counters are read.

    python3 bench/request_cost.py                 # both measures
    python3 bench/request_cost.py callgrind       # or strace; REQUEST_COST_SECONDS=20 runs longer
    PW_BINARY=<another build>/patchwindow python3 bench/request_cost.py
    REDIS_URL=redis://127.0.0.1:6379/0 PW_BENCH_NETNS=1 python3 bench/request_cost.py   # inside a
        network namespace of the caller's where that Redis runs: the cost with shared limits

Callgrind's output file is kept (its path is printed) for callgrind_annotate.
"""
import os
import re
import subprocess
import sys
import tempfile
import time

if os.environ.get("PW_BENCH_NETNS") != "1":
    inner = " ".join(["PW_BENCH_NETNS=1", sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    os.execvp("unshare", ["unshare", "-n", "--", "sh", "-c", f"ip link set lo up && exec env {inner}"])

import nginx_compare as setup  # noqa: E402  (its network namespace is this one)
from common import Nginx, Service, bench_settings, table  # noqa: E402

SECONDS = int(os.environ.get("REQUEST_COST_SECONDS", "10"))
CONNECTIONS = 64
ACTIVE_FRAMES = (r"^(clone|start_thread|main|__libc_start_main|\(below main\)|0x0+[0-9a-f]+ \[\S+/(ld-linux|libstdc)"
                 r"|pw::app::|pw::web::Serve\(|std::thread::_State_impl|boost::asio::detail::scheduler::)")
URL = f"http://127.0.0.1:{setup.SERVICE}/{setup.ACCOUNT}"


def run_wrk(script, seconds):
    # Under callgrind a reply takes long: wrk's own 2 s time-out would count most as errors.
    subprocess.run(["wrk", "-t2", f"-c{CONNECTIONS}", f"-d{seconds}s", "--timeout", "60s", "-s", script, URL],
                   capture_output=True, text=True, check=True)


def service_env():
    env = bench_settings(setup.PEER_URL, "http://127.0.0.1:9")
    env.update({"PAGE_LIMIT": "0", "FAILED_LOOKUP_LIMIT": "0", "ACCOUNT_READ_LIMIT": "0",
                "SHARED_FAILED_LOOKUP_LIMIT": "0", "SALESFORCE_CALLS_PER_MINUTE": "0", "WRITE_LIMIT": "0",
                "TRUSTED_PROXIES": "127.0.0.1"})
    # The limits shared through a Redis of the caller's (on loopback, in this network namespace).
    if os.environ.get("REDIS_URL"):
        env["REDIS_URL"] = os.environ["REDIS_URL"]
    return env


def wrapped(folder, command):
    """A binary for the harness that runs the service under `command`."""
    binary = os.path.abspath(os.environ.get("PW_BINARY", os.path.join(setup.ROOT, "build", "patchwindow")))
    path = os.path.join(folder, "wrapped-patchwindow")
    with open(path, "w") as f:
        f.write(f"#!/bin/sh\nexec {command} {binary} \"$@\"\n")
    os.chmod(path, 0o755)
    return path


def under_callgrind(folder, script):
    out = os.path.join(folder, "callgrind.out")
    import harness  # noqa: E402  (the binary it starts is read at each start)
    binary = harness.BINARY
    harness.BINARY = wrapped(folder, f"valgrind --tool=callgrind --callgrind-out-file={out} --dump-instr=no")
    try:
        service = Service(service_env())
    finally:
        harness.BINARY = binary  # the strace run that may follow traces the service, not valgrind
    try:
        service.wait_listening(timeout=120)
        run_wrk(script, 3)
        time.sleep(2)
        subprocess.run(["callgrind_control", "-z", str(service.proc.pid)], capture_output=True, check=True)
        calls = setup.peer_requests()
        run_wrk(script, SECONDS)
        time.sleep(3)  # the requests in flight end
        calls = setup.peer_requests() - calls - 1
        subprocess.run(["callgrind_control", "-d", str(service.proc.pid)], capture_output=True, check=True)
    finally:
        service.stop()
    dumps = sorted((p for p in os.listdir(folder) if p.startswith("callgrind.out")), key=lambda p: os.path.getmtime(
        os.path.join(folder, p)))
    dump = os.path.join(folder, dumps[-1])
    with open(dump) as f:
        total = int(re.search(r"^(?:summary|totals): (\d+)", f.read(), re.M).group(1))
    annotated = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", dump], capture_output=True,
                               text=True).stdout
    top = []
    for line in annotated.splitlines():
        m = re.match(r"^\s*([\d,]+)\s+\(\s*([\d.]+)%\)\s+(\S+?):(.*)$", line)
        # The frames under way when the counters were zeroed show their whole cost as their own.
        if m and not re.search(ACTIVE_FRAMES, m.group(4)) and len(top) < 30:
            top.append([f"{int(m.group(1).replace(',', '')) / calls:,.0f}", m.group(2), m.group(4)[:110].strip(),
                        os.path.basename(m.group(3))[:40]])
    table(f"callgrind: {calls} account-link GETs", ["instructions/request"], [[f"{total / calls:,.0f}"]])
    table("top functions, self", ["instr/request", "%", "function", "file"], top)
    print(f"\ncallgrind data kept in {dump}")


def under_strace(folder, script):
    service = Service(service_env())
    out = os.path.join(folder, "strace.txt")
    try:
        run_wrk(script, 2)
        tracer = subprocess.Popen(["strace", "-f", "-c", "-o", out, "-p", str(service.proc.pid)],
                                  stderr=subprocess.DEVNULL)
        time.sleep(1)
        calls = setup.peer_requests()
        run_wrk(script, SECONDS)
        time.sleep(1)
        calls = setup.peer_requests() - calls - 1
        tracer.terminate()
        tracer.wait()
    finally:
        service.stop()
    rows, total = [], 0
    with open(out) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                count = int(fields[3])
                total += count
                rows.append([fields[-1], f"{count / calls:.2f}", fields[4] if len(fields) == 6 else "0"])
    rows.sort(key=lambda r: -float(r[1]))
    table(f"strace -f -c: {calls} account-link GETs", ["system calls/request"], [[f"{total / calls:.2f}"]])
    table("by call", ["call", "per request", "errors (all)"], rows)


def main():
    measures = sys.argv[1:] or ["callgrind", "strace"]
    folder = tempfile.mkdtemp(prefix="pw-request-cost-")
    script = os.path.join(folder, "customers.lua")
    with open(script, "w") as f:
        f.write(setup.CUSTOMERS_SCRIPT)
    peer = Nginx(setup.peer_servers(), 1, "peer")
    try:
        for measure in measures:
            {"callgrind": under_callgrind, "strace": under_strace}[measure](folder, script)
    finally:
        peer.stop()


if __name__ == "__main__":
    main()
