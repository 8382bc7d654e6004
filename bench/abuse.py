#!/usr/bin/env python3
"""What one visitor can make the service spend: each attack runs for about 10 s against a fresh
service and the stand-ins (tools/) on loopback, while a customer on another address
(127.0.0.2) opens its own valid link every 0.5 s. One line per attack: Salesforce REST calls
(total and a second, the customer's own left out), notices the Teams stand-in received, the
attacker's 429 and 503 answers, the service's peak RSS (VmHWM), and whether the customer got its
page (200 with its account's name) within 2 s every time. The notes give what the attacker was
answered, the attack's own figures and the service's CPU time.

The defaults are measured: only LINK_SECRET, PUBLIC_URL and TRUSTED_PROXIES=127.0.0.1 are set
(the attacks on unknown ids run without LINK_SECRET, where an account id alone opens a page). The
two memory attacks send their fixed amount even when the service reads it slowly (up to three
windows); the connections attack starts the service with a descriptor limit of 4,096. Port 3000
is fixed and the customer needs 127.0.0.2, so run it in a network namespace of its own:

    unshare -n -- sh -c 'ip link set lo up && ip addr add 127.0.0.2/8 dev lo 2>/dev/null; python3 bench/abuse.py'

The table goes to stdout, each row to stderr as it is measured. PW_BINARY=<another
build>/patchwindow measures another build, BENCH_SECONDS sets the window and BENCH_ATTACKS=1,5
runs only those attacks.
"""
import collections
import http.client
import json
import os
import resource
import secrets
import selectors
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

from common import PASSWORD, TOKEN, USER, Peer, Service, settings, table
import harness

SECONDS = float(os.environ.get("BENCH_SECONDS", "10"))
ATTACKER, CUSTOMER = "127.0.0.1", "127.0.0.2"
BOULANGERIE, DUPONT = "0015g00000MbVqAAAV", "0015g00000NxR2TAAV"
CUSTOMER_NAME = b"Dupont &amp; Fils"
FORM = urllib.parse.urlencode({"patch-preference": "Mardi à partir de 04:00"}).encode()
URLENCODED = {"Content-Type": "application/x-www-form-urlencoded"}
LINK_SECRET = secrets.token_hex(32)
PUBLIC_URL = "http://127.0.0.1:3000"
# The descriptor limit the service gets in the connections attack, so that 5,000 connections
# from the benchmark (which keeps the limit it has) can exhaust it.
SERVICE_NOFILE = 4096
MiB = 1 << 20


def unknown_id(i):
    return f"0015g00000Z{i:07d}"


def signed_paths(ids):
    """{id: '/id?k=...'} from the binary's own `link` command."""
    with tempfile.TemporaryDirectory() as cwd:
        env = dict(os.environ, LINK_SECRET=LINK_SECRET, PUBLIC_URL=PUBLIC_URL)
        done = subprocess.run([harness.BINARY, "link", *ids], cwd=cwd, env=env, capture_output=True, text=True,
                              check=True)
    paths = {}
    for line in done.stdout.splitlines():
        account, url = line.split("\t")
        paths[account] = url[len(PUBLIC_URL):]
    return paths


def control(peer, name, payload=None, timeout=60):
    """(status, JSON answer) of a stand-in's control; GET for reading, POST otherwise."""
    data = None if payload is None and name in ("state", "notices") else json.dumps(payload or {}).encode()
    req = urllib.request.Request(f"{peer.url}/_control/{name}", data=data, method="GET" if data is None else "POST",
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            body = r.read()
            return r.status, json.loads(body) if body else None
    except urllib.error.HTTPError as error:
        return error.code, None


def status_of(reply):
    """The status code of an HTTP/1.1 reply's first bytes, or None."""
    if reply.startswith(b"HTTP/1.1 ") and len(reply) >= 12 and reply[9:12].isdigit():
        return int(reply[9:12])
    return None


def answer_of(reply):
    """The status code, or "closed" when the service closed without answering."""
    return status_of(reply) or ("closed" if not reply else "not HTTP")


def summary(counter):
    return ", ".join(f"{k}×{n}" for k, n in counter.most_common()) or "none"


def connect(source=ATTACKER, timeout=10):
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", harness.PORT))
    return s


def fetch(method, path, body=None, headers=None, source=ATTACKER, timeout=10):
    """(status or the exception's name, body) on a fresh connection from `source`."""
    conn = http.client.HTTPConnection("127.0.0.1", harness.PORT, timeout=timeout, source_address=(source, 0))
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, r.read()
    except (OSError, http.client.HTTPException) as error:
        return type(error).__name__, b""
    finally:
        conn.close()


class Statuses:
    """The attacker's answers by status, from many threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.counts = collections.Counter()

    def add(self, status, n=1):
        with self.lock:
            self.counts[status] += n


class Customer:
    """Another customer, on its own address, opening its valid link every 0.5 s."""

    def __init__(self, path):
        self.path, self.results, self.done = path, [], threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            started = time.monotonic()
            status, body = fetch("GET", self.path, source=CUSTOMER, timeout=2.5)
            took = time.monotonic() - started
            self.results.append((started, took, status, status == 200 and CUSTOMER_NAME in body))
            self.done.wait(max(0.0, 0.5 - took))

    def stop(self):
        self.done.set()
        self.thread.join()

    def verdict(self, since=0.0):
        seen = [r for r in self.results if r[0] >= since]
        if not seen:
            return "no probe"
        bad = [r for r in seen if not r[3] or r[1] > 2.0]
        worst = max(r[1] for r in seen)
        if not bad:
            return f"yes ({len(seen)}, worst {worst:.2f} s)"
        kinds = collections.Counter("over 2 s" if r[1] > 2.0 else "200 not its page" if r[2] == 200 else str(r[2])
                                    for r in bad)
        return f"NO ({len(bad)}/{len(seen)}: {summary(kinds)})"


class Run:
    """One attack against a fresh service: what it may use and what the row reports."""

    def __init__(self, salesforce, teams, service, links, deadline):
        self.salesforce, self.teams, self.service, self.links = salesforce, teams, service, links
        self.deadline, self.statuses, self.customer_since, self.note = deadline, Statuses(), 0.0, ""

    def left(self):
        return self.deadline - time.monotonic()

    def in_parallel(self, workers, job):
        """Runs job(worker index) on `workers` threads and waits for them."""
        threads = [threading.Thread(target=job, args=(i,), daemon=True) for i in range(workers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()


def rest_calls(salesforce):
    """REST calls to Salesforce, the customer's own lookups left out."""
    _, state = control(salesforce, "state")
    return sum(1 for r in state["requests"] if "/services/data/" in r["path"] and DUPONT[:15] not in r["path"])


def cpu_seconds(pid):
    """The process's user and system time so far."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


def peak_rss_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return f"{int(line.split()[1]) / 1024:.0f}"
    except OSError:
        pass
    return "gone"


# --- The attacks. Each runs until run.deadline (or does its fixed amount) and sets run.note. ---


def one_link_64_connections(run):
    """wrk with 64 connections on one signed link; a Lua script counts 429 and 503."""
    script = tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False)
    script.write("""
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) s200 = 0; s429 = 0; s503 = 0 end
function response(status, headers, body)
  if status == 200 then s200 = s200 + 1
  elseif status == 429 then s429 = s429 + 1
  elseif status == 503 then s503 = s503 + 1 end
end
function done(summary, latency, requests)
  local a, b, c = 0, 0, 0
  for _, t in ipairs(threads) do a = a + t:get("s200"); b = b + t:get("s429"); c = c + t:get("s503") end
  io.write(string.format("STATUS %d %d %d %d\\n", a, b, c, summary.requests))
end
""")
    script.close()
    try:
        out = subprocess.run(["wrk", "-t2", "-c64", f"-d{max(1, int(run.left()))}s", "-s", script.name,
                              f"http://127.0.0.1:{harness.PORT}{run.links[BOULANGERIE]}"],
                             capture_output=True, text=True, check=True).stdout
    finally:
        os.unlink(script.name)
    _, s200, s429, s503, answers = next(line for line in out.splitlines() if line.startswith("STATUS")).split()
    counts = {200: int(s200), 429: int(s429), 503: int(s503)}
    counts["other"] = int(answers) - sum(counts.values())
    for status, n in counts.items():
        if n:
            run.statuses.add(status, n)
    run.note = "wrk"


def posts_to_one_link(run, count=300, workers=16):
    """`count` POSTs of a valid choice to one signed link, `workers` at a time."""
    left = iter(range(count))
    lock = threading.Lock()

    def job(_):
        while True:
            with lock:
                if next(left, None) is None:
                    return
            status, _ = fetch("POST", run.links[BOULANGERIE], FORM, URLENCODED)
            run.statuses.add(status)

    started = time.monotonic()
    run.in_parallel(workers, job)
    run.note = f"{count} POSTs in {time.monotonic() - started:.1f} s"


def unknown_ids_at_once(run, count=300):
    """`count` unknown ids from one address, sent together once every connection is open, while
    Salesforce answers after 0.2 s (a real round trip): all are in flight before the first answer."""
    control(run.salesforce, "behaviour", {"rest": "slow:0.2"})
    sockets = [connect() for _ in range(count)]
    barrier = threading.Barrier(count)

    def job(i):
        s = sockets[i]
        barrier.wait()
        try:
            s.sendall(f"GET /{unknown_id(i)} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            run.statuses.add(answer_of(s.recv(64)))
        except OSError as error:
            run.statuses.add(type(error).__name__)
        finally:
            s.close()

    run.in_parallel(count, job)
    run.note = f"{count} at once, Salesforce answering after 0.2 s"


def ipv6_one_prefix(run, workers=32):
    """Unknown ids, each from another address of one /64 (X-Forwarded-For from a trusted proxy)."""
    sent = [0]
    lock = threading.Lock()

    def job(_):
        while run.left() > 0:
            with lock:
                sent[0] += 1
                n = sent[0]
            address = f"2001:db8:7:7:{n >> 48 & 0xffff:x}:{n >> 32 & 0xffff:x}:{n >> 16 & 0xffff:x}:{n & 0xffff:x}"
            status, _ = fetch("GET", f"/{unknown_id(n)}", headers={"X-Forwarded-For": address})
            run.statuses.add(status)

    run.in_parallel(workers, job)
    run.note = f"{sent[0]} addresses of 2001:db8:7:7::/64"


def slow_post_heads(run, count=1030):
    """POST heads announcing 100 bytes that never come, all on one link, held to the deadline."""
    head = (f"POST {run.links[BOULANGERIE]} HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: 100\r\n\r\n").encode()
    selector = selectors.DefaultSelector()
    opened = 0
    for _ in range(count):
        try:
            s = connect(timeout=2)
            s.sendall(head)
        except OSError as error:
            run.statuses.add(type(error).__name__)
            continue
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ)
        opened += 1
    ended = 0
    while run.left() > 0:
        for key, _ in selector.select(timeout=min(0.2, max(0.0, run.left()))):
            try:
                run.statuses.add(answer_of(key.fileobj.recv(65536)))
            except OSError as error:
                run.statuses.add(type(error).__name__)
            ended += 1
            selector.unregister(key.fileobj)
            key.fileobj.close()
    for key in list(selector.get_map().values()):
        key.fileobj.close()
    run.note = f"{opened} held, {ended} ended by the service within the window"


def chunk_line_without_end(run):
    """A chunk-size line that never ends: 300 MiB on a link, and 4 × 100 MiB to a static file,
    all sent (up to the attack's longer deadline) and then held for a second."""
    block = b"b" * MiB
    targets = [(run.links[BOULANGERIE], "POST", 300)] + [("/public/style.css", "GET", 100)] * 4
    sent = [0] * len(targets)
    closed = [None] * len(targets)

    def job(i):
        path, method, mib = targets[i]
        try:
            s = connect(timeout=0.5)
            s.sendall(f"{method} {path} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                      "Content-Type: application/x-www-form-urlencoded\r\n\r\n1;a=".encode())
        except OSError as error:
            closed[i] = type(error).__name__
            return
        view = memoryview(block)
        offset = 0
        try:
            while sent[i] < mib * MiB and run.left() > 0:
                try:
                    n = s.send(view[offset:])
                except socket.timeout:
                    continue
                except OSError:
                    break  # the service closed: its answer, if any, is read below
                sent[i] += n
                offset = (offset + n) % MiB
            s.settimeout(1.0)
            closed[i] = answer_of(s.recv(64))
        except socket.timeout:
            pass
        except OSError as error:
            closed[i] = type(error).__name__
        finally:
            s.close()
        if isinstance(closed[i], int):
            run.statuses.add(closed[i])

    run.in_parallel(len(targets), job)

    def part(name, indexes):
        ends = collections.Counter(str(closed[i]) for i in indexes if closed[i] is not None)
        return (f"{name}: {sum(sent[i] for i in indexes) / MiB:.0f} of {sum(targets[i][2] for i in indexes)} MiB"
                f" sent, ended by the service: {summary(ends)}")

    run.note = part("link", [0]) + "; static file ×4: " + part("", range(1, len(targets)))[2:]


def big_bodies(run, workers=60, size=10 * MiB):
    """`workers` URL-encoded bodies of 10 MiB in parallel, each sent once and answered (up to the
    attack's longer deadline)."""
    body = b"pad=" + b"a" * (size - 4)
    head = (f"POST {run.links[BOULANGERIE]} HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            f"Content-Length: {size}\r\nConnection: close\r\n\r\n").encode()
    started, sent, answered = [0], [0], [0]

    def job(_):
        if run.left() > 0:
            started[0] += 1
            try:
                with connect(timeout=max(0.1, run.left())) as s:
                    s.sendall(head)
                    s.sendall(body)
                    sent[0] += 1
                    s.settimeout(max(0.1, run.left()))
                    run.statuses.add(answer_of(s.recv(64)))
                    answered[0] += 1
            except socket.timeout:
                pass  # the deadline came first: the body was not all taken, or not answered
            except OSError as error:
                run.statuses.add(type(error).__name__)

    run.in_parallel(workers, job)
    run.note = f"{started[0]} bodies begun, {sent[0]} taken in full, {answered[0]} answered or closed"


def posts_with_teams_refusing(run):
    """300 POSTs while Teams answers 429 with Retry-After: 3600; the spool is counted after."""
    control(run.teams, "behaviour", {"mode": "status:429:Too Many Requests", "headers": {"Retry-After": "3600"}})
    posts_to_one_link(run)
    spool = os.path.join(run.service.dir, "spool")
    files = [n for n in os.listdir(spool) if n.endswith(".notice") and not n.startswith(".tmp-")] \
        if os.path.isdir(spool) else []
    run.note += f"; spool files: {len(files)}"


def salesforce_outage_then_recovery(run):
    """Salesforce answers 503 while one client reloads a valid link 25 times; then it recovers and
    the same client opens the link again. The customer is judged after the recovery."""
    control(run.salesforce, "behaviour", {"rest": 'status:503:[{"errorCode":"SERVER_UNAVAILABLE"}]'})
    outage = collections.Counter()
    for _ in range(25):
        status, _ = fetch("GET", run.links[BOULANGERIE])
        outage[status] += 1
        run.statuses.add(status)
        time.sleep(0.2)
    control(run.salesforce, "behaviour", {"rest": "ok"})
    run.customer_since = time.monotonic()
    after = []
    while run.left() > 1.0:
        status, body = fetch("GET", run.links[BOULANGERIE])
        run.statuses.add(status)
        after.append(str(status) + ("" if status != 200 or b"Boulangerie" in body else " (no page)"))
        time.sleep(1.0)
    run.note = (f"outage: {summary(outage)}; reloads after recovery: " + " ".join(after)
                + "; customer judged after recovery")


def many_connections(run, count=5000):
    """`count` connections from one address, each with an unfinished head, held to the deadline
    (the service runs with a descriptor limit of SERVICE_NOFILE)."""
    head = f"GET {run.links[BOULANGERIE]} HTTP/1.1\r\nHost: x\r\n".encode()
    held, failed = [], collections.Counter()
    for _ in range(count):
        if run.left() <= 0:
            break
        try:
            s = connect(timeout=1)
            s.sendall(head)
            s.setblocking(False)
            held.append(s)
        except OSError as error:
            failed[type(error).__name__] += 1
    opened = len(held)
    time.sleep(max(0.0, run.left()))
    open_at_end = 0
    for s in held:
        try:
            run.statuses.add(answer_of(s.recv(64)))
        except BlockingIOError:
            open_at_end += 1
        except OSError as error:
            run.statuses.add(type(error).__name__)
        s.close()
    run.note = (f"{opened} opened (service RLIMIT_NOFILE {SERVICE_NOFILE}), {open_at_end} still open at the end"
                + ("; failed to open: " + summary(failed) if failed else ""))


def usage_above_share(run):
    """The stand-in reports 9,000 of 10,000 API calls used; the link is reloaded by 4 clients."""
    status, _ = control(run.salesforce, "limits", {"used": 9000, "max": 10000})
    if status == 404:
        run.note = "skipped: the Salesforce stand-in has no /_control/limits"
        return False
    # One reply carrying the new reading, then the reloads.
    fetch("GET", run.links[BOULANGERIE])

    def job(_):
        while run.left() > 0:
            status, _ = fetch("GET", run.links[BOULANGERIE])
            run.statuses.add(status)
            time.sleep(0.05)

    run.in_parallel(4, job)
    run.note = "used 9000 of 10000: pages are meant to show the unavailable state, the customer's too"
    return True


# Each attack: its name, the function, whether LINK_SECRET is set, and options: "nofile" (the
# service's descriptor limit) and "longest" (how many windows a fixed amount may take to be sent).
ATTACKS = [
    ("1. one signed link, 64 connections", one_link_64_connections, True, {}),
    ("2. 300 POSTs to one link", posts_to_one_link, True, {}),
    ("3. 300 unknown ids at once, one address", unknown_ids_at_once, False, {}),
    ("4. unknown ids from one IPv6 /64", ipv6_one_prefix, False, {}),
    ("5. 1,030 slow POST heads", slow_post_heads, True, {}),
    ("6. Salesforce 503, then recovered", salesforce_outage_then_recovery, True, {}),
    ("7. chunk-size line without end", chunk_line_without_end, True, {"longest": 3}),
    ("8. 60 × 10 MiB bodies", big_bodies, True, {"longest": 3}),
    ("9. 300 POSTs, Teams 429 / 3600 s", posts_with_teams_refusing, True, {}),
    ("10. 5,000 connections", many_connections, True, {"nofile": SERVICE_NOFILE}),
    ("11. usage above share", usage_above_share, True, {}),
]


def start_service(salesforce, teams, signed, nofile=None):
    # Every limit at its default: the test harness turns the page and write limits off, and a
    # None leaves a variable unset.
    env = {"PUBLIC_URL": PUBLIC_URL, "TRUSTED_PROXIES": ATTACKER, "PAGE_LIMIT": None, "WRITE_LIMIT": None}
    if signed:
        env["LINK_SECRET"] = LINK_SECRET
    if nofile is None:
        return Service(settings(salesforce, teams, **env))
    # The service raises its soft limit to the hard one: the wrapper lowers both, then execs it.
    wrapper = tempfile.NamedTemporaryFile("w", suffix=".sh", delete=False)
    wrapper.write(f'#!/bin/sh\nulimit -n {nofile}\nexec "{os.path.abspath(harness.BINARY)}" "$@"\n')
    wrapper.close()
    os.chmod(wrapper.name, 0o755)
    real, harness.BINARY = harness.BINARY, wrapper.name
    try:
        return Service(settings(salesforce, teams, **env))
    finally:
        harness.BINARY = real
        os.unlink(wrapper.name)


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    probe = socket.socket()
    try:
        probe.bind((CUSTOMER, 0))
    except OSError:
        raise SystemExit(f"cannot bind {CUSTOMER}: run in a namespace with lo up (see the docstring)")
    finally:
        probe.close()
    links = signed_paths([BOULANGERIE, DUPONT])
    salesforce = Peer("fake_salesforce.py", "--user", USER, "--password", PASSWORD, "--token", TOKEN)
    teams = Peer("fake_teams.py")
    rows = []
    only = {n.strip() for n in os.environ.get("BENCH_ATTACKS", "").split(",") if n.strip()}
    try:
        for name, attack, signed, options in ATTACKS:
            if only and name.split(".")[0] not in only:
                continue
            control(salesforce, "reset")
            control(salesforce, "behaviour", {"login": "ok", "rest": "ok"})
            control(teams, "reset")
            control(teams, "behaviour", {"mode": "ok"})
            service = start_service(salesforce, teams, signed, options.get("nofile"))
            paths = links if signed else {BOULANGERIE: "/" + BOULANGERIE, DUPONT: "/" + DUPONT}
            try:
                # One page first, so that the sign-in is not part of the attack.
                fetch("GET", paths[DUPONT], source=CUSTOMER)
                control(salesforce, "reset")
                cpu_before = cpu_seconds(service.proc.pid)
                started = time.monotonic()
                run = Run(salesforce, teams, service, paths, started + SECONDS * options.get("longest", 1))
                customer = Customer(paths[DUPONT])
                ran = attack(run)
                time.sleep(max(0.0, started + SECONDS - time.monotonic()))
                customer.stop()
                elapsed = time.monotonic() - started
                cpu = cpu_seconds(service.proc.pid) - cpu_before
                if ran is False:
                    rows.append([name, "-", "-", "-", "-", "-", "-", run.note])
                    continue
                calls = rest_calls(salesforce)
                _, notices = control(teams, "notices")
                rss = peak_rss_mb(service.proc.pid) if service.proc.poll() is None else \
                    f"died ({service.proc.returncode})"
                counts = run.statuses.counts
                rows.append([name, f"{calls} ({calls / elapsed:.1f}/s)", len(notices), counts.get(429, 0),
                             counts.get(503, 0), rss, customer.verdict(run.customer_since),
                             f"{run.note}; answers: {summary(counts)}; {elapsed:.0f} s, service CPU {cpu:.1f} s"])
                print(" | ".join(str(c) for c in rows[-1]), file=sys.stderr, flush=True)
            finally:
                service.stop()
    finally:
        salesforce.stop()
        teams.stop()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    table(f"Attacks of {SECONDS:.0f} s each on {harness.BINARY} (customer: {CUSTOMER}, its page within 2 s)",
          ["attack", "Salesforce calls", "Teams notices", "429", "503", "peak RSS MB", "customer served",
           "notes"], rows)


if __name__ == "__main__":
    main()
