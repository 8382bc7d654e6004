#!/usr/bin/env python3
"""GET of an account's link through the service against nginx making the same exchange.

A zero-latency Salesforce served by nginx itself (the stand-in's SOAP sign-in and Account
record, as fixed replies) sits behind both: the service (SALESFORCE_URL pointing at it, the
page's limits off) and a second nginx that proxies GET /<id> to the record's URL over kept-alive
upstream connections and returns the record as it is: the same exchange without the page.
wrk runs against each in alternate rounds; the script prints requests/s per round, the medians,
the ratio service/nginx, the CPU each process spent per request and the Salesforce calls per
request. Where build-bench/bench/record_exchange is built (PW_RECORD_EXCHANGE names another),
the service's HTTP client then makes the record read alone against the same Salesforce nginx,
and the script prints its CPU per exchange beside what the ratio of 0.6 leaves for a whole page.
Then (unless --no-profile) `perf record --call-graph dwarf` samples the service under
the same load and the self and inclusive costs are printed, grouped.

Each nginx has `worker_processes 1` (NGINX_WORKERS changes it); the service runs its own two
I/O threads. The script puts itself in a network namespace of its own (port 3000 is then free):

    python3 bench/nginx_compare.py            # BENCH_ROUNDS=3 BENCH_SECONDS=5 by default
    PW_BINARY=<another build>/patchwindow python3 bench/nginx_compare.py --no-profile
"""
import json
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
if os.environ.get("PW_BENCH_NETNS") != "1":
    inner = " ".join(["PW_BENCH_NETNS=1", sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    os.execvp("unshare", ["unshare", "-n", "--", "sh", "-c", f"ip link set lo up && exec env {inner}"])

from common import Nginx, Service, bench_settings, table  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "tools"))
from salesforce.org import JSON_TYPE, XML_TYPE  # noqa: E402
from salesforce.soap import login_success  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
SECONDS = int(os.environ.get("BENCH_SECONDS", "5"))
WARMUP = 2
CONNECTIONS = 64
WORKERS = int(os.environ.get("NGINX_WORKERS", "1"))
PROFILE_SECONDS = 5
SCRIPT = ""  # the wrk script, written by main()
ACCOUNT = "0015g00000MbVqAAAV"
VERSION = "51.0"
PEER, PROXY, SERVICE = 3101, 3001, 3000
PEER_URL = f"http://127.0.0.1:{PEER}"
RECORD_PATH = f"/services/data/v{VERSION}/sobjects/Account/{ACCOUNT}"


def record_body():
    """The record as the Python stand-in answers it: attributes first, packed JSON, UTF-8."""
    with open(os.path.join(ROOT, "tools", "sample_accounts.json"), encoding="utf-8") as f:
        record = json.load(f)[ACCOUNT]
    attributes = {"type": "Account", "url": RECORD_PATH}
    return json.dumps({"attributes": attributes, **record}, ensure_ascii=False, separators=(",", ":"))


def nginx_text(text):
    """`text` as a single-quoted nginx string; a `$` would be taken for a variable."""
    assert "$" not in text, "a fixed reply with a $ would need a file"
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


def peer_servers():
    login = login_success(PEER_URL, VERSION, "bench@example.com", "00D000000000001!BENCH").decode()
    return f"""  server {{
    listen 127.0.0.1:{PEER} backlog=4096;
    location /services/Soap/ {{ default_type "{XML_TYPE}"; return 200 {nginx_text(login)}; }}
    location = {RECORD_PATH} {{
      default_type "{JSON_TYPE}";
      add_header Sforce-Limit-Info "api-usage=1/15000";
      return 200 {nginx_text(record_body())};
    }}
    location = /_status {{ stub_status; }}
  }}"""


def proxy_servers():
    return f"""  upstream salesforce {{
    server 127.0.0.1:{PEER};
    keepalive 64;
    keepalive_requests 1000000;
  }}
  server {{
    listen 127.0.0.1:{PROXY} backlog=4096;
    location ~ "^/(?<id>[0-9A-Za-z]{{15,18}})$" {{
      proxy_pass http://salesforce/services/data/v{VERSION}/sobjects/Account/$id;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }}
  }}"""


def peer_requests():
    """Requests the Salesforce nginx has answered so far (its own /_status ones included)."""
    text = urllib.request.urlopen(f"{PEER_URL}/_status").read().decode()
    return int(text.splitlines()[2].split()[2])


def cpu_seconds(pids):
    """User and system time of these processes and all their threads, in seconds."""
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


# The service lets one client have 16 account-link pages at once; 64 connections from one
# address would mostly get 429. As behind a reverse proxy (TRUSTED_PROXIES=127.0.0.1), each
# request names one of 256 customers in X-Forwarded-For; nginx gets the same requests.
CUSTOMERS_SCRIPT = """
local requests, n = {}, 0
function init(args)
  for i = 1, 256 do
    requests[i] = wrk.format(nil, nil, {["X-Forwarded-For"] = "198.51.100." .. i - 1})
  end
end
function request()
  n = n % 256 + 1
  return requests[n]
end
"""


def wrk(url, seconds):
    """(requests/s, requests, p50 ms, p99 ms, non-2xx) of one wrk run, 2 threads, CONNECTIONS."""
    done = subprocess.run(["wrk", "-t2", f"-c{CONNECTIONS}", f"-d{seconds}s", "--latency", "-s", SCRIPT, url],
                          capture_output=True, text=True, check=True)
    if done.stderr:  # wrk goes on without a script it could not load
        raise RuntimeError(done.stderr)
    out = done.stdout

    def ms(label):
        value, unit = re.search(rf"^\s+{label}\s+([\d.]+)(us|ms|s)\s*$", out, re.M).groups()
        return float(value) * {"us": 0.001, "ms": 1, "s": 1000}[unit]

    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return (float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
            int(re.search(r"(\d+) requests in", out).group(1)), ms("50%"), ms("99%"),
            int(errors.group(1)) if errors else 0)


def check_replies():
    page = urllib.request.urlopen(f"http://127.0.0.1:{SERVICE}/{ACCOUNT}").read().decode()
    assert "Boulangerie Lef" in page, page[:500]
    proxied = urllib.request.urlopen(f"http://127.0.0.1:{PROXY}/{ACCOUNT}").read().decode()
    assert proxied == record_body(), proxied[:500]
    return len(page.encode()), len(proxied.encode())


def measure(target, url, pids, peer_pids):
    """One round: wrk, and the CPU each side spent over it."""
    calls, cpu, peer_cpu, client_cpu = peer_requests(), cpu_seconds(pids), cpu_seconds(peer_pids), children_cpu()
    rps, count, p50, p99, errors = wrk(url, SECONDS)
    calls = peer_requests() - calls - 1
    return {"target": target, "rps": rps, "p50": p50, "p99": p99, "errors": errors,
            "cpu_us": (cpu_seconds(pids) - cpu) / count * 1e6,
            "peer_us": (cpu_seconds(peer_pids) - peer_cpu) / count * 1e6,
            "wrk_us": (children_cpu() - client_cpu) / count * 1e6, "calls": calls / count}


def rounds(service, proxy, peer):
    urls = {"service": f"http://127.0.0.1:{SERVICE}/{ACCOUNT}", "nginx": f"http://127.0.0.1:{PROXY}/{ACCOUNT}"}
    pids = {"service": [service.proc.pid], "nginx": proxy.pids()}
    for url in urls.values():
        wrk(url, WARMUP)
    runs = []
    for i in range(ROUNDS):
        for target in (("service", "nginx") if i % 2 == 0 else ("nginx", "service")):
            runs.append(measure(target, urls[target], pids[target], peer.pids()))
            r = runs[-1]
            print(f"round {i + 1} {target:7}: {r['rps']:8.0f} req/s  p50 {r['p50']:.2f} ms  p99 {r['p99']:.2f} ms"
                  f"  non-2xx {r['errors']}", flush=True)
    return runs


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def report(runs, sizes):
    rows, median = [], {}
    for target in ("service", "nginx"):
        mine = [r for r in runs if r["target"] == target]
        median[target] = statistics.median(r["rps"] for r in mine)
        rows.append([target, " ".join(f"{r['rps']:.0f}" for r in mine), f"{median[target]:.0f}",
                     f"{statistics.median(r['p50'] for r in mine):.2f}", f"{statistics.median(r['p99'] for r in mine):.2f}",
                     f"{statistics.median(r['cpu_us'] for r in mine):.1f}", f"{statistics.median(r['peer_us'] for r in mine):.1f}",
                     f"{statistics.median(r['wrk_us'] for r in mine):.1f}", f"{statistics.median(r['calls'] for r in mine):.3f}",
                     sum(r["errors"] for r in mine)])
    table(f"GET /{ACCOUNT}: page {sizes[0]} B, proxied record {sizes[1]} B; wrk -t2 -c{CONNECTIONS} -d{SECONDS}s, "
          f"{ROUNDS} alternate rounds; nginx worker_processes {WORKERS}; {os.cpu_count()} CPUs, load {load_average()}",
          ["target", "req/s per round", "median req/s", "p50 ms", "p99 ms", "own CPU us/req", "peer CPU us/req",
           "wrk CPU us/req", "Salesforce calls/req", "non-2xx"], rows)
    print(f"service / nginx: {median['service'] / median['nginx']:.3f}")


CLIENT_ALONE = os.environ.get("PW_RECORD_EXCHANGE", os.path.join(ROOT, "build-bench", "bench", "record_exchange"))


def client_alone(runs, peer):
    """The service's HTTP client making the record read alone, against what the ratio asks of a whole page.

    A page's CPU, with wrk's and the peer's for it, must stay within nginx's total over the
    ratio asked: what is left once the client's own exchange is paid is printed.
    """
    if not os.path.exists(CLIENT_ALONE):
        print(f"\n(the HTTP client alone is measured by {CLIENT_ALONE}: scripts/build bench)")
        return
    own, peer_us = [], []
    for _ in range(2):
        before = cpu_seconds(peer.pids())
        done = subprocess.run([CLIENT_ALONE, PEER_URL + RECORD_PATH, str(CONNECTIONS), str(SECONDS)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            print("record_exchange failed:", (done.stdout + done.stderr).strip()[-400:])
            return
        made = int(re.search(r"\((\d+) with the warm-up\)", done.stdout).group(1))
        peer_us.append((cpu_seconds(peer.pids()) - before) / made * 1e6)
        own.append(float(re.search(r"total ([\d.]+) us", done.stdout).group(1)))
        print("HTTP client alone:", done.stdout.strip(), flush=True)
    median = {t: {k: statistics.median(r[k] for r in runs if r["target"] == t) for k in ("cpu_us", "peer_us", "wrk_us")}
              for t in ("service", "nginx")}
    nginx_total = sum(median["nginx"].values())
    service = median["service"]
    budget = nginx_total / 0.6 - service["wrk_us"] - service["peer_us"]
    client = statistics.median(own)
    print(f"the client's record read alone: {client:.1f} us of own CPU per exchange (peer {statistics.median(peer_us):.1f});"
          f" nginx's whole request costs {nginx_total:.1f} us with its wrk and peer;"
          f" at 0.6 the service could spend {budget:.1f} us per page, {budget - client:.1f} us beside the client's"
          f" exchange (it spends {service['cpu_us']:.1f}, {service['cpu_us'] - client:.1f} beside it)")


# What a symbol belongs to, first match wins; matched against "dso symbol".
GROUPS = [
    ("logging", r"pw::log::|log_text|Redactor"),
    ("metrics", r"prometheus|pw::metrics"),
    ("template rendering", r"pw::tmpl|pw::page::.*[Rr]ender|html_escape|HtmlEscape"),
    ("JSON parsing", r"boost::json|libboost_json"),
    ("XML (pugixml)", r"pugi"),
    ("libcurl", r"libcurl|curl_|Curl_"),
    ("TLS/crypto", r"libssl|libcrypto"),
    ("Beast parse/serialise", r"boost::beast"),
    ("allocation", r"malloc|free|_int_|operator new|operator delete|tcache|arena|sysmalloc|realloc|calloc"),
    ("locks/atomics", r"pthread_mutex|futex|lll_lock|__lll|pthread_cond|spin_lock|pthread_once"),
    ("kernel: epoll/wakeups", r"kernel.*(epoll|ep_|schedule|__wake|try_to_wake|finish_task|pick_next|dequeue|enqueue)"),
    ("kernel: TCP/loopback", r"kernel.*(tcp|inet|sock|skb|ip_|__ip|net_|netif|loopback|__dev|napi|nf_|sk_|__sys_sendto|recvfrom)"),
    ("kernel: other syscalls", r"kernel"),
    ("Asio event loop", r"boost::asio"),
    ("libc string/memory", r"libc.*(mem|str|wcs|__strlen)"),
    ("the service's own code", r"pw::"),
    ("libstdc++", r"libstdc\+\+|std::"),
]


def group_of(dso, symbol):
    text = f"{dso} {symbol}"
    for name, pattern in GROUPS:
        if re.search(pattern, text):
            return name
    return "other"


def perf_lines(data, children):
    args = ["perf", "report", "-i", data, "--stdio", "-g", "none", "--percent-limit", "0", "--sort", "dso,sym",
            "--children" if children else "--no-children"]
    out = subprocess.run(args, capture_output=True, text=True).stdout
    for line in out.splitlines():
        m = (re.match(r"^\s+([\d.]+)%\s+([\d.]+)%\s+(\S+)\s+\[.\]\s+(.*)$", line) if children
             else re.match(r"^\s+([\d.]+)%\s+(\S+)\s+\[.\]\s+(.*)$", line))
        if m:
            yield m.groups()


# Which part of the flow a sample belongs to: the outermost of these frames on its stack.
PHASES = [
    ("libcurl exchange with Salesforce", r"curl_multi_socket_action|curl_multi_add_handle|curl_multi_remove_handle"),
    ("curl handle set-up/release (service)", r"CurlTransport::(SendAsync|release)|curl_easy_"),
    ("page rendering (templates)", r"pw::page::.*render|pw::tmpl::"),
    ("JSON parsing of the record", r"boost::json|SalesforceRecord"),
    ("request reading (Beast parser)", r"Connection::readRequest|basic_parser"),
    ("response writing (Beast serialiser)", r"Connection::(write|send)|serializer|async_write"),
    ("logging", r"pw::log::"),
    ("metrics", r"prometheus|pw::metrics"),
    ("page flow, guards, routing", r"pw::page::|pw::web::Router|pw::salesforce"),
    ("connection handling (other)", r"pw::web::"),
    ("event loop (Asio, epoll_wait)", r"boost::asio|epoll_wait"),
]
KINDS = [("kernel", r"\[kernel"), ("allocation", GROUPS[8][1]), ("libc other", r"libc\.so"), ("libcurl", r"libcurl")]


def stacks(data):
    """Each sample's cost by phase of the flow (outermost frame) and kind (its leaf), and the
    system calls the kernel time came through."""
    out = subprocess.run(["perf", "script", "-i", data, "-F", "ip,sym,dso"], capture_output=True, text=True).stdout
    phases, syscalls, total = {}, {}, 0
    for block in out.split("\n\n"):
        frames = [line.strip().split(" ", 1)[1] for line in block.splitlines() if line.strip()]
        if not frames:
            continue
        total += 1
        phase = next((name for name, pattern in PHASES for f in reversed(frames) if re.search(pattern, f)), "other")
        kind = next((name for name, pattern in KINDS if re.search(pattern, frames[0])), "user code")
        row = phases.setdefault(phase, {})
        row[kind] = row.get(kind, 0) + 1
        if kind == "kernel":
            call = next((f.split(" (")[0] for f in frames if "[kernel" not in f), "?")
            syscalls[call] = syscalls.get(call, 0) + 1
    columns = [name for name, _ in KINDS] + ["user code"]
    rows = sorted(phases.items(), key=lambda x: -sum(x[1].values()))
    table(f"the service's CPU by part of the flow (outermost frame) and where the time went (leaf), % of {total} samples",
          ["part", "total %", *[f"{c} %" for c in columns]],
          [[name, f"{sum(r.values()) * 100 / total:.1f}", *[f"{r.get(c, 0) * 100 / total:.1f}" for c in columns]]
           for name, r in rows])
    table("kernel time by the call that entered the kernel (top 10)", ["call", "% of samples"],
          [[c, f"{n * 100 / total:.1f}"] for c, n in sorted(syscalls.items(), key=lambda x: -x[1])[:10]])


def profile(service, folder):
    """perf under the same load; prints self time by group, top symbols and inclusive frames."""
    data = os.path.join(folder, "perf.data")
    load = subprocess.Popen(["wrk", "-t2", f"-c{CONNECTIONS}", f"-d{PROFILE_SECONDS + 3}s", "-s", SCRIPT,
                             f"http://127.0.0.1:{SERVICE}/{ACCOUNT}"], stdout=subprocess.DEVNULL)
    time.sleep(1.5)
    recorded = subprocess.run(["perf", "record", "-F", "499", "--call-graph", "dwarf,16384", "-o", data,
                               "-p", str(service.proc.pid), "--", "sleep", str(PROFILE_SECONDS)],
                              capture_output=True, text=True)
    load.wait()
    if recorded.returncode != 0:
        print("perf record failed:", recorded.stderr.strip()[-400:])
        return
    groups, top = {}, []
    for percent, dso, symbol in perf_lines(data, children=False):
        groups[group_of(dso, symbol)] = groups.get(group_of(dso, symbol), 0) + float(percent)
        top.append((float(percent), dso, symbol))
    table(f"the service's CPU by group, self time ({PROFILE_SECONDS} s of perf --call-graph dwarf at 499 Hz)",
          ["group", "% of samples"], [[g, f"{p:.1f}"] for g, p in sorted(groups.items(), key=lambda x: -x[1])])
    table("top 25 symbols, self time", ["%", "dso", "symbol"],
          [[f"{p:.2f}", d, s[:110]] for p, d, s in sorted(top, reverse=True)[:25]])
    stacks(data)
    print(f"\nperf data kept in {data} (perf report -i {data})")


def main():
    global SCRIPT
    folder = tempfile.mkdtemp(prefix="pw-nginx-compare-")
    SCRIPT = os.path.join(folder, "customers.lua")
    with open(SCRIPT, "w") as f:
        f.write(CUSTOMERS_SCRIPT)
    peer = Nginx(peer_servers(), WORKERS, "peer")
    proxy = Nginx(proxy_servers(), WORKERS, "proxy")
    env = bench_settings(PEER_URL, "http://127.0.0.1:9")
    env.update({"PAGE_LIMIT": "0", "FAILED_LOOKUP_LIMIT": "0", "ACCOUNT_READ_LIMIT": "0",
                "SHARED_FAILED_LOOKUP_LIMIT": "0", "SALESFORCE_CALLS_PER_MINUTE": "0", "WRITE_LIMIT": "0",
                "TRUSTED_PROXIES": "127.0.0.1"})
    service = Service(env)
    try:
        sizes = check_replies()
        print(f"load before: {load_average()} ({os.cpu_count()} CPUs, shared)", flush=True)
        runs = rounds(service, proxy, peer)
        report(runs, sizes)
        client_alone(runs, peer)
        if "--no-profile" not in sys.argv[1:]:
            profile(service, folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)
    finally:
        service.stop()
        proxy.stop()
        peer.stop()


if __name__ == "__main__":
    main()
