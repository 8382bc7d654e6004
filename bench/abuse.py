#!/usr/bin/env python3
"""What visitors can make the service spend: each attack runs for about 10 s against a fresh
service and the stand-ins (tools/) on loopback, while customers on other addresses open their own
valid links every 1.5 s: 127.0.0.2 (Dupont & Fils) and 2001:db8:ffff::2 (Transports Marchand),
an IPv6 address outside the attackers' /56. One line per attack: Salesforce REST calls (total and
a second, the customers' own left out), notices the Teams stand-in received, the attackers' 429
and 503 answers, the service's peak RSS (VmHWM), and whether each customer got its page (200
with its account's name), or its choice recorded where the attack is on submissions, within
2 s every time. The notes give what the attackers were answered, the attack's own figures and
the service's CPU time.

The defaults are measured: only LINK_SECRET, PUBLIC_URL and TRUSTED_PROXIES=127.0.0.1 are set
(the attacks on unknown ids run without LINK_SECRET, where an account id alone opens a page),
and what an attack's line says it sets. Attacks 1 to 11 come from 127.0.0.1, the trusted proxy
(attack 4 sends X-Forwarded-For); attacks 12 on never come from a trusted proxy:

- 12, 13: 255 /64s of 2001:db8:0:100::/56 (2001:db8:0:1XX::1, XX = 00 to fe), each one request a
  second, on one signed link, then on guessed ids (unknown ids, no LINK_SECRET);
- 14, 15: the same from 80 IPv4 addresses, 127.0.1.1 to 127.0.1.80;
- 16: the body-budget hold: 127.0.0.3 sends two POST heads declaring multipart bodies of
  44,040,192 and 23,068,656 bytes and no body, each re-sent as the service ends it, while the
  customers submit a choice every 1.5 s (WRITE_LIMIT=0, so that only the attack can refuse one);
- 17: 3,000 kept-alive connections from 127.0.0.3 (MAX_CONNECTIONS=3000, descriptor limit
  8,192), each re-opened as it closes;
- 18: 10,000 connections, spread over the 80 IPv4 addresses, each holding an unfinished head of
  63 KiB (descriptor limit 16,384);
- 19: the metrics lockout (METRICS_ADDRESS=127.0.0.1:9464): 20 connections from 127.0.0.3 each
  asking for /metrics every 1.5 s and re-opened as each closes, while 127.0.0.2 probes /healthz
  every 0.5 s (the probe is judged with the customers);
- 20: 600 signed links of 600 accounts opened at once from the 80 IPv4 addresses while the
  Salesforce stand-in pads each of their records to 3.9 MB (its `record_padding` control);
- 21, 22: 64 /64s of the /56, each opening its own account's link four times a second, with
  PAGE_LIMIT=20 in the service's .env (bursts of 10, the customers' too, who therefore open
  their links every 2.5 s); 22 also makes sixty reloads in the window, each a SIGHUP after the
  .env's PAGE_LIMIT changed between 20 and 21.

The two memory attacks 7 and 8 and the fixed amounts of 18 and 20 are sent even when the service
takes them slowly (up to three windows); the connections attack 10 starts the service with a
descriptor limit of 4,096. The service is killed should its RSS pass BENCH_RSS_CEILING_MB (6,144
by default: the machine is shared), and an attack that has not ended a minute past its windows
is left behind; the line says so, and the next attack starts on a fresh service either way.

Port 3000 is fixed and the attackers and customers need their addresses on lo, so run it as
root in a network namespace of its own, where it brings lo up and adds the addresses itself:

    unshare -n -- python3 bench/abuse.py

Anywhere else it adds nothing: it names the addresses it cannot bind, prints the commands that
add them and skips attacks 12 on (attacks 1 to 11 need 127.0.0.2 alone: `ip link set lo up &&
ip addr add 127.0.0.2/8 dev lo`; the IPv6 customer joins them where its address is). It raises
its own descriptor limit to 65,536 (or its hard limit, not being allowed more).

The table goes to stdout, each row to stderr as it is measured. PW_BINARY=<another
build>/patchwindow measures another build, BENCH_SECONDS sets the window and BENCH_ATTACKS=1,12
runs only those attacks.
"""
import collections
import http.client
import json
import math
import os
import resource
import secrets
import selectors
import signal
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
RSS_CEILING_MB = float(os.environ.get("BENCH_RSS_CEILING_MB", "6144"))
ATTACKER, CUSTOMER = "127.0.0.1", "127.0.0.2"
# One address that is no trusted proxy, for the attacks from a single client.
HOLDER = "127.0.0.3"
V4_SOURCES = [f"127.0.1.{i}" for i in range(1, 81)]
# 255 /64s of 2001:db8:0:100::/56, one address in each.
V6_SOURCES = [f"2001:db8:0:1{i:02x}::1" for i in range(255)]
V6_CUSTOMER = "2001:db8:ffff::2"
BOULANGERIE, DUPONT, TRANSPORTS = "0015g00000MbVqAAAV", "0015g00000NxR2TAAV", "0015g00000Q4hLmAAJ"
CUSTOMER_NAME = b"Dupont &amp; Fils"
V6_CUSTOMER_NAME = b"Transports Marchand SA"
CUSTOMER_EVERY = 1.5
RECORDED = "Votre choix est enregistr\u00e9".encode()
FORM = urllib.parse.urlencode({"patch-preference": "Mardi à partir de 04:00"}).encode()
URLENCODED = {"Content-Type": "application/x-www-form-urlencoded"}
LINK_SECRET = secrets.token_hex(32)
PUBLIC_URL = "http://127.0.0.1:3000"
METRICS_PORT = 9464
# The descriptor limit the service gets in the connections attack, so that 5,000 connections
# from the benchmark (which keeps the limit it has) can exhaust it.
SERVICE_NOFILE = 4096
BENCH_NOFILE = 65536
MiB = 1 << 20


def unknown_id(i):
    return f"0015g00000Z{i:07d}"


def salesforce_id(id15):
    """The 18-character id: three letters that say which of the 15 are upper case."""
    suffix = ""
    for chunk in range(3):
        bits = sum(1 << i for i, c in enumerate(id15[chunk * 5:chunk * 5 + 5]) if c.isupper())
        suffix += "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"[bits]
    return id15 + suffix


# Accounts of their own for the attacks that need many: 600 records, the first 64 also the
# reload attacks' accounts.
LOAD_IDS = [salesforce_id(f"0015g00000B{i:04d}") for i in range(600)]


def load_accounts(ids):
    """The sample accounts and one plain record for each id, for /_control/accounts."""
    with open(os.path.join(harness.SOURCE, "tools", "sample_accounts.json"), encoding="utf-8") as f:
        accounts = json.load(f)
    for n, account in enumerate(ids):
        accounts[account] = {"Id": account, "IsDeleted": False, "Name": f"Compte de charge {n:04d}",
                             "Type": "Customer - Direct", "BillingCity": "Lyon",
                             "Server_Patch_Update_Preferences__c": None}
    return accounts


def signed_paths(ids):
    """{id: '/id?k=...'} from the binary's own `link` command."""
    with tempfile.TemporaryDirectory() as cwd:
        env = dict(os.environ, LINK_SECRET=LINK_SECRET, PUBLIC_URL=PUBLIC_URL)
        done = subprocess.run([harness.BINARY, "link", *ids], cwd=cwd, env=env, capture_output=True, text=True,
                              check=True, timeout=60)
    paths = {}
    for line in done.stdout.splitlines():
        account, url = line.split("\t")
        paths[account] = url[len(PUBLIC_URL):]
    return paths


def control(peer, name, payload=None, timeout=30):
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


def page_kind(status, body):
    """What an account-link answer showed: the account, the unavailable state, an invalid link."""
    if status != 200:
        return str(status)
    if b'id="compte"' in body:
        return "page"
    if b"Service momentan" in body:
        return "unavailable"
    if b"Lien non valide" in body:
        return "invalid link"
    return "200 other"


def summary(counter):
    return ", ".join(f"{k}×{n}" for k, n in counter.most_common()) or "none"


def destination(source):
    """The service's address as seen from `source`: the IPv6 loopback for an IPv6 source."""
    return "::1" if ":" in source else "127.0.0.1"


def new_socket(source):
    return socket.socket(socket.AF_INET6 if ":" in source else socket.AF_INET)


def connect(source=ATTACKER, timeout=10, port=None):
    s = new_socket(source)
    try:
        s.settimeout(timeout)
        s.bind((source, 0))
        s.connect((destination(source), port or harness.FIXED_PORT))
    except BaseException:
        s.close()
        raise
    return s


def fetch(method, path, body=None, headers=None, source=ATTACKER, timeout=10, port=None):
    """(status or the exception's name, body) on a fresh connection from `source`."""
    conn = http.client.HTTPConnection(destination(source), port or harness.FIXED_PORT, timeout=timeout,
                                      source_address=(source, 0))
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, r.read()
    except (OSError, http.client.HTTPException) as error:
        return type(error).__name__, b""
    finally:
        conn.close()


class Statuses:
    """Answers by status (or by kind), from many threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.counts = collections.Counter()

    def add(self, status, n=1):
        with self.lock:
            self.counts[status] += n


class Customer:
    """Someone on an address of their own, trying every `every` seconds until stopped:
    `attempt()` gives (what it was answered, whether it got what it came for)."""

    def __init__(self, label, attempt, every=CUSTOMER_EVERY):
        self.label, self.attempt, self.every = label, attempt, every
        self.results, self.done = [], threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            started = time.monotonic()
            try:
                status, ok = self.attempt()
            except Exception as error:  # a probe's own failure is a failed probe, never the end of the run
                status, ok = type(error).__name__, False
            took = time.monotonic() - started
            self.results.append((started, took, status, ok))
            self.done.wait(max(0.0, self.every - took))

    def stop(self):
        self.done.set()
        self.thread.join(timeout=10)

    def verdict(self, since=0.0):
        seen = [r for r in self.results if r[0] >= since]
        if not seen:
            return f"{self.label}: no probe"
        bad = [r for r in seen if not r[3] or r[1] > 2.0]
        worst = max(r[1] for r in seen)
        if not bad:
            return f"{self.label}: yes ({len(seen)}, worst {worst:.2f} s)"
        kinds = collections.Counter("over 2 s" if r[1] > 2.0 else str(r[2]) for r in bad)
        return f"{self.label}: NO ({len(bad)}/{len(seen)}: {summary(kinds)})"


def page_visitor(path, source, name):
    """An attempt that opens `path` and wants the page with `name` on it."""
    def attempt():
        status, body = fetch("GET", path, source=source, timeout=2.5)
        ok = status == 200 and name in body
        return "its page" if ok else page_kind(status, body), ok
    return attempt


def choice_submitter(path, source):
    """An attempt that submits a valid choice and wants it recorded."""
    def attempt():
        status, body = fetch("POST", path, FORM, URLENCODED, source=source, timeout=2.5)
        ok = status == 200 and RECORDED in body
        return "recorded" if ok else "not recorded: " + page_kind(status, body), ok
    return attempt


def health_prober(source):
    def attempt():
        status, _ = fetch("GET", "/healthz", source=source, timeout=2.5, port=METRICS_PORT)
        return status, status == 200
    return attempt


class Run:
    """One attack against a fresh service: what it may use and what the row reports."""

    def __init__(self, salesforce, teams, service, links, started, deadline):
        self.salesforce, self.teams, self.service, self.links = salesforce, teams, service, links
        self.started, self.window_end = started, started + SECONDS
        self.deadline, self.statuses, self.customer_since, self.note = deadline, Statuses(), 0.0, ""
        self.kinds = Statuses()  # what the account-link answers showed, for the notes

    def left(self):
        return self.deadline - time.monotonic()

    def in_parallel(self, workers, job):
        """Runs job(worker index) on `workers` threads and waits for them."""
        threads = [threading.Thread(target=job, args=(i,), daemon=True) for i in range(workers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()


def rest_calls(salesforce, accounts=None):
    """REST calls to Salesforce, the customers' own lookups left out; only those to `accounts`
    when given."""
    _, state = control(salesforce, "state")
    mine = (DUPONT[:15], TRANSPORTS[:15])
    calls = [r["path"] for r in state["requests"] if "/services/data/" in r["path"]
             and not any(m in r["path"] for m in mine)]
    if accounts is not None:
        wanted = {a[:15] for a in accounts}
        calls = [p for p in calls if any(a in p for a in wanted)]
    return len(calls)


def customer_writes(salesforce):
    """PATCHes of the customers' own accounts."""
    _, state = control(salesforce, "state")
    return sum(1 for r in state["requests"] if r["method"] == "PATCH"
               and (DUPONT[:15] in r["path"] or TRANSPORTS[:15] in r["path"]))


def cpu_seconds(pid):
    """The process's user and system time so far."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


def status_kb(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def peak_rss_mb(pid):
    kb = status_kb(pid, "VmHWM:")
    return "gone" if kb is None else f"{kb / 1024:.0f}"


class RssCeiling:
    """Kills the service should its RSS pass the ceiling: the machine is shared."""

    def __init__(self, proc):
        self.proc, self.killed_at, self.done = proc, None, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.wait(0.1):
            kb = status_kb(self.proc.pid, "VmRSS:")
            if kb is None:
                return
            if kb / 1024 > RSS_CEILING_MB:
                self.killed_at = kb / 1024
                self.proc.kill()
                return

    def stop(self):
        self.done.set()
        self.thread.join(timeout=5)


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
                              f"http://127.0.0.1:{harness.FIXED_PORT}{run.links[BOULANGERIE]}"],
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


# --- The attacks from many addresses (12 on). None comes from a trusted proxy. ---


def paced(run, sources, path_of, every=1.0, timeout=5.0):
    """Each source, on a thread of its own, opens path_of(source index, n) once every `every`
    seconds until the deadline, on a fresh connection; a turn that comes while the last answer
    is still awaited is skipped, not made up in a burst. Returns (requests, turns skipped)."""
    made, skipped = [0] * len(sources), [0] * len(sources)
    start = time.monotonic()

    def job(i):
        turn = start + every * i / len(sources)
        while turn < run.deadline:
            time.sleep(max(0.0, turn - time.monotonic()))
            status, body = fetch("GET", path_of(i, made[i]), source=sources[i],
                                 timeout=min(timeout, max(0.5, run.deadline - time.monotonic() + 1)))
            made[i] += 1
            run.statuses.add(status)
            run.kinds.add(page_kind(status, body))
            turn += every
            late = time.monotonic() - turn
            if late > 0:
                missed = math.ceil(late / every)
                skipped[i] += missed
                turn += missed * every

    run.in_parallel(len(sources), job)
    return sum(made), sum(skipped)


def many_sources(run, sources, what, guessed):
    link = run.links[BOULANGERIE]
    if guessed:
        made, skipped = paced(run, sources, lambda i, n: f"/{unknown_id(i * 10000 + n)}")
    else:
        made, skipped = paced(run, sources, lambda i, n: link)
    run.note = (f"{len(sources)} {what}, {made} requests" + (f" ({skipped} turns skipped, answer still awaited)"
                                                          if skipped else "")
                + f"; shown: {summary(run.kinds.counts)}")


def v6_one_link(run):
    many_sources(run, V6_SOURCES, "/64s of 2001:db8:0:100::/56, one request a second each on one link", False)


def v6_guessed(run):
    many_sources(run, V6_SOURCES, "/64s of 2001:db8:0:100::/56, one guessed id a second each", True)


def v4_one_link(run):
    many_sources(run, V4_SOURCES, "IPv4 addresses, one request a second each on one link", False)


def v4_guessed(run):
    many_sources(run, V4_SOURCES, "IPv4 addresses, one guessed id a second each", True)


def body_budget_hold(run, sizes=(44_040_192, 23_068_656)):
    """Two POST heads from HOLDER declaring multipart bodies that never come, each sent again as
    soon as the service ends it, while the customers submit their choices."""
    heads = [(f"POST {run.links[BOULANGERIE]} HTTP/1.1\r\nHost: x\r\n"
              "Content-Type: multipart/form-data; boundary=pw-bench-boundary\r\n"
              f"Content-Length: {size}\r\n\r\n").encode() for size in sizes]
    sent, ends = [0] * len(heads), Statuses()

    def job(i):
        while run.left() > 0:
            s = None
            try:
                s = connect(HOLDER, timeout=2)
                s.sendall(heads[i])
                sent[i] += 1
                s.settimeout(max(0.05, run.left()))
                answer = answer_of(s.recv(64))
                ends.add(answer)
                run.statuses.add(answer)
            except socket.timeout:
                pass  # held to the deadline
            except OSError as error:
                ends.add(type(error).__name__)
                time.sleep(0.05)
            finally:
                if s is not None:
                    s.close()

    run.in_parallel(len(heads), job)
    run.note = (f"heads of {sizes[0]:,} and {sizes[1]:,} bytes sent {sent[0]} and {sent[1]} times; ended by the"
                f" service: {summary(ends.counts)}; customers' choices written to Salesforce:"
                f" {customer_writes(run.salesforce)}")


def kept_alive_connections(run, count=3000):
    """`count` connections from HOLDER, each asking for a static file once and then kept, each
    re-opened as the service closes it, to the deadline."""
    request = b"GET /public/style.css HTTP/1.1\r\nHost: x\r\n\r\n"
    selector = selectors.DefaultSelector()
    opened, closed, failed, first = [0], [0], collections.Counter(), Statuses()

    def open_one():
        try:
            s = connect(HOLDER, timeout=1)
            s.sendall(request)
        except OSError as error:
            failed[type(error).__name__] += 1
            return
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ, [False])
        opened[0] += 1

    try:
        for _ in range(count):
            if run.left() <= 0:
                break
            open_one()
        initially = len(selector.get_map())
        while run.left() > 0:
            for key, _ in selector.select(timeout=min(0.2, max(0.0, run.left()))):
                try:
                    data = key.fileobj.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if data and not key.data[0]:
                    key.data[0] = True
                    first.add(answer_of(data))
                if not data:
                    if not key.data[0]:
                        first.add("closed")
                    closed[0] += 1
                    selector.unregister(key.fileobj)
                    key.fileobj.close()
                    if run.left() > 0:
                        open_one()
        open_at_end = len(selector.get_map())
    finally:
        for key in list(selector.get_map().values()):
            key.fileobj.close()
        selector.close()
    for status, n in first.counts.items():
        run.statuses.add(status, n)
    run.note = (f"{initially} open after the first pass, {opened[0]} opened in all, {closed[0]} closed by the"
                f" service, {open_at_end} open at the end; first answers: {summary(first.counts)}"
                + ("; failed to open: " + summary(failed) if failed else ""))


def unfinished_heads(run, count=10_000, size=63 * 1024):
    """`count` connections, spread over the IPv4 sources, each sending a head of `size` bytes
    that never ends (up to the attack's longer deadline), then held to the end of the window."""
    line = b"X-Pad: " + b"p" * 1017 + b"\r\n"
    head = b"GET /public/style.css HTTP/1.1\r\nHost: x\r\n"
    while len(head) + len(line) + 16 <= size:
        head += line
    head += b"X-Last: " + b"q" * (size - len(head) - 8)
    assert len(head) == size and not head.endswith(b"\r\n")
    view = memoryview(head)
    selector = selectors.DefaultSelector()
    failed, ends = collections.Counter(), Statuses()
    sent_in_full, last_byte = [0], [None]
    port = harness.FIXED_PORT
    try:
        for i in range(count):
            s = socket.socket()
            try:
                s.setblocking(False)
                s.bind((V4_SOURCES[i % len(V4_SOURCES)], 0))
                error = s.connect_ex(("127.0.0.1", port))
                if error not in (0, 115):  # EINPROGRESS
                    raise OSError(error, os.strerror(error))
            except OSError as error:
                failed[error.strerror or type(error).__name__] += 1
                s.close()
                continue
            selector.register(s, selectors.EVENT_WRITE, [0])
        opened = len(selector.get_map())

        def end(key, answer):
            ends.add(answer)
            run.statuses.add(answer)
            selector.unregister(key.fileobj)
            key.fileobj.close()

        def sending():
            return any(key.data[0] < size for key in selector.get_map().values())

        def holding():
            # To the end of the window, and a second at least after the last head went out.
            return time.monotonic() < max(run.window_end, (last_byte[0] or 0) + 1.0)

        while selector.get_map() and run.left() > 0 and (sending() or holding()):
            for key, events in selector.select(timeout=0.2):
                if events & selectors.EVENT_READ:
                    try:
                        data = key.fileobj.recv(65536)
                    except BlockingIOError:
                        continue
                    except OSError as error:
                        end(key, type(error).__name__)
                        continue
                    end(key, answer_of(data))
                    continue
                try:
                    n = key.fileobj.send(view[key.data[0]:])
                except BlockingIOError:
                    continue
                except OSError as error:
                    end(key, type(error).__name__)
                    continue
                key.data[0] += n
                if key.data[0] == size:
                    sent_in_full[0] += 1
                    last_byte[0] = time.monotonic()
                    selector.modify(key.fileobj, selectors.EVENT_READ, key.data)
        open_at_end = len(selector.get_map())
    finally:
        for key in list(selector.get_map().values()):
            key.fileobj.close()
        selector.close()
    sent_by = f", the last at {last_byte[0] - run.started:.1f} s" if last_byte[0] else ""
    run.note = (f"{opened} opened from {len(V4_SOURCES)} addresses (service RLIMIT_NOFILE 16384), {sent_in_full[0]}"
                f" heads of {size // 1024} KiB sent in full{sent_by}, {open_at_end} still open at the end; ended"
                f" by the service: {summary(ends.counts)}" + ("; failed to open: " + summary(failed) if failed else ""))


def metrics_lockout(run, count=20, every=1.5):
    """`count` kept-alive connections from HOLDER to the metrics listener, each asking for
    /metrics every `every` seconds and re-opened as soon as it fails, to the deadline; 127.0.0.2
    probes /healthz meanwhile (a customer of its own)."""
    answers, opened, failures = Statuses(), [0] * count, Statuses()

    def job(i):
        conn = None
        while run.left() > 0:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", METRICS_PORT, timeout=5, source_address=(HOLDER, 0))
                opened[i] += 1
            asked = time.monotonic()
            try:
                conn.request("GET", "/metrics")
                r = conn.getresponse()
                r.read()
                answers.add(r.status)
                run.statuses.add(r.status)
                if r.will_close:
                    conn.close()
                    conn = None
            except (OSError, http.client.HTTPException) as error:
                failures.add(type(error).__name__)
                conn.close()
                conn = None
                time.sleep(0.05)
                continue
            time.sleep(max(0.0, min(run.left(), every - (time.monotonic() - asked))))
        if conn is not None:
            conn.close()

    run.in_parallel(count, job)
    run.note = (f"{count} metrics connections from {HOLDER}, opened {sum(opened)} times in all; /metrics answers:"
                f" {summary(answers.counts)}; failures: {summary(failures.counts)}")


def big_records(run, count=600, padding=3_900_000):
    """`count` signed links of as many accounts opened at once from the IPv4 sources, while the
    stand-in pads each of their records to `padding` bytes."""
    ids = LOAD_IDS[:count]
    control(run.salesforce, "accounts", load_accounts(ids))
    control(run.salesforce, "behaviour", {"record_padding": padding, "padded_accounts": ids})
    sockets = []
    failed = collections.Counter()
    for i in range(count):
        try:
            sockets.append((i, connect(V4_SOURCES[i % len(V4_SOURCES)], timeout=5)))
        except OSError as error:
            failed[type(error).__name__] += 1
    barrier = threading.Barrier(len(sockets))

    def job(n):
        i, s = sockets[n]
        try:
            barrier.wait(timeout=30)
            s.sendall(f"GET {run.links[ids[i]]} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            s.settimeout(max(0.1, run.left()))
            reply = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
            status = answer_of(reply)
            run.statuses.add(status)
            run.kinds.add(page_kind(status, reply))
        except socket.timeout:
            run.kinds.add("no answer by the deadline")
        except (OSError, threading.BrokenBarrierError) as error:
            run.statuses.add(type(error).__name__)
        finally:
            s.close()

    started = time.monotonic()
    run.in_parallel(len(sockets), job)
    run.note = (f"{len(sockets)} at once from {len(V4_SOURCES)} addresses, records of {padding / 1e6:.1f} MB, all"
                f" answered in {time.monotonic() - started:.1f} s; shown: {summary(run.kinds.counts)}"
                + ("; failed to open: " + summary(failed) if failed else ""))


RELOAD_LOAD_SOURCES = 64


def own_links_load(run, reloads=0, every=0.25):
    """RELOAD_LOAD_SOURCES /64s, each opening its own account's link every `every` seconds; with
    `reloads`, as many SIGHUPs spread over the window, each after the .env's PAGE_LIMIT changed."""
    ids = LOAD_IDS[:RELOAD_LOAD_SOURCES]
    control(run.salesforce, "accounts", load_accounts(ids))
    sent = [0]

    def reload_all():
        dotenv = os.path.join(run.service.dir, ".env")
        for k in range(reloads):
            time.sleep(max(0.0, run.started + SECONDS * k / reloads - time.monotonic()))
            if run.service.proc.poll() is not None:
                return
            with open(dotenv + ".tmp", "w") as f:
                f.write(f"PAGE_LIMIT={21 if k % 2 == 0 else 20}\n")
            os.replace(dotenv + ".tmp", dotenv)
            run.service.proc.send_signal(signal.SIGHUP)
            sent[0] += 1

    reloader = threading.Thread(target=reload_all, daemon=True)
    reloader.start()
    made, skipped = paced(run, V6_SOURCES[:RELOAD_LOAD_SOURCES], lambda i, n: run.links[ids[i]], every=every)
    reloader.join(timeout=SECONDS + 5)
    time.sleep(0.2)  # the last reload's line
    log = run.service.log()
    reloaded, refused = log.count("[INFO] reloaded"), log.count("reload refused")
    run.note = (f"{RELOAD_LOAD_SOURCES} /64s on their own accounts' links, {1 / every:.0f} a second each, {made}"
                f" requests ({skipped} turns skipped); PAGE_LIMIT=20 in .env; SIGHUPs sent: {sent[0]}, logged as"
                f" reloaded: {reloaded}, refused: {refused}; shown: {summary(run.kinds.counts)}")


def own_links_no_reload(run):
    own_links_load(run, reloads=0)


def own_links_sixty_reloads(run):
    own_links_load(run, reloads=60)


# Each attack: its name, the function, whether LINK_SECRET is set, and options: "nofile" (the
# service's descriptor limit), "longest" (how many windows a fixed amount may take to be sent),
# "env" (more settings), "dotenv" (the service's .env), "every" (how often the customers try),
# "submit" (the customers submit a choice instead of opening their page), "health" (127.0.0.2
# probes /healthz instead) and "addresses" (it needs the many sources: 127.0.0.3, 127.0.1.x, the /56).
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
    ("12. 255 /64s of one /56, one link", v6_one_link, True, {"addresses": True}),
    ("13. 255 /64s of one /56, guessed ids", v6_guessed, False, {"addresses": True}),
    ("14. 80 IPv4 addresses, one link", v4_one_link, True, {"addresses": True}),
    ("15. 80 IPv4 addresses, guessed ids", v4_guessed, False, {"addresses": True}),
    ("16. body-budget hold, 42 + 22 MiB declared", body_budget_hold, True,
     {"addresses": True, "submit": True, "env": {"WRITE_LIMIT": "0"}}),
    ("17. 3,000 kept-alive connections, one address", kept_alive_connections, True,
     {"addresses": True, "nofile": 8192, "env": {"MAX_CONNECTIONS": "3000"}}),
    ("18. 10,000 unfinished 63 KiB heads", unfinished_heads, True,
     {"addresses": True, "nofile": 16384, "longest": 3}),
    ("19. metrics lockout, 20 connections", metrics_lockout, True,
     {"addresses": True, "health": True, "env": {"METRICS_ADDRESS": f"127.0.0.1:{METRICS_PORT}"}}),
    ("20. 600 lookups, 3.9 MB records", big_records, True, {"addresses": True, "longest": 3}),
    ("21. 64 /64s on own links, no reload", own_links_no_reload, True,
     {"addresses": True, "dotenv": "PAGE_LIMIT=20\n", "every": 2.5}),
    ("22. 64 /64s on own links, 60 reloads", own_links_sixty_reloads, True,
     {"addresses": True, "dotenv": "PAGE_LIMIT=20\n", "every": 2.5}),
]


def start_service(salesforce, teams, signed, options):
    # Every limit at its default: the test harness turns the page, account and write limits off,
    # and a None leaves a variable unset.
    env = {"PUBLIC_URL": PUBLIC_URL, "TRUSTED_PROXIES": ATTACKER, "PAGE_LIMIT": None, "WRITE_LIMIT": None,
           "ACCOUNT_READ_LIMIT": None, "SHARED_FAILED_LOOKUP_LIMIT": None, **options.get("env", {})}
    if signed:
        env["LINK_SECRET"] = LINK_SECRET
    nofile, dotenv = options.get("nofile"), options.get("dotenv")
    if nofile is None:
        return Service(settings(salesforce, teams, **env), dotenv=dotenv)
    # The service raises its soft limit to the hard one: the wrapper sets both, then execs it.
    wrapper = tempfile.NamedTemporaryFile("w", suffix=".sh", delete=False)
    wrapper.write(f'#!/bin/sh\nulimit -n {nofile} || exit 3\nexec "{os.path.abspath(harness.BINARY)}" "$@"\n')
    wrapper.close()
    os.chmod(wrapper.name, 0o755)
    real, harness.BINARY = harness.BINARY, wrapper.name
    try:
        return Service(settings(salesforce, teams, **env), dotenv=dotenv)
    finally:
        harness.BINARY = real
        os.unlink(wrapper.name)


# --- The addresses. ---


def can_bind(address):
    s = new_socket(address)
    try:
        s.bind((address, 0))
        return True
    except OSError:
        return False
    finally:
        s.close()


def own_namespace():
    """True in a network namespace that has loopback alone, as `unshare -n` makes it: adding
    addresses there touches no one else's."""
    try:
        with open("/proc/self/net/dev") as f:
            interfaces = [line.split(":")[0].strip() for line in f.readlines()[2:]]
    except OSError:
        return False
    return interfaces == ["lo"]


ADD_COMMANDS = f"""ip link set lo up
ip addr add 127.0.0.2/8 dev lo
ip addr add {HOLDER}/32 dev lo
for i in $(seq 1 80); do ip addr add 127.0.1.$i/32 dev lo; done
for i in $(seq 0 254); do ip -6 addr add 2001:db8:0:1$(printf %02x $i)::1/128 dev lo nodad; done
ip -6 addr add {V6_CUSTOMER}/128 dev lo nodad"""


def add_addresses():
    """Brings lo up and adds the addresses, as root in a namespace of its own; returns
    (whether the many sources are there, whether the IPv6 customer's address is)."""
    wanted = [CUSTOMER, HOLDER, *V4_SOURCES, *V6_SOURCES, V6_CUSTOMER]
    own = os.geteuid() == 0 and own_namespace()
    if own:
        subprocess.run(["ip", "link", "set", "lo", "up"], timeout=30, check=False)
    missing = [a for a in wanted if not can_bind(a)]
    if missing and own:
        lines = ["link set lo up", "addr add 127.0.0.2/8 dev lo", f"addr add {HOLDER}/32 dev lo"]
        lines += [f"addr add {a}/32 dev lo" for a in V4_SOURCES]
        lines += [f"addr add {a}/128 dev lo nodad" for a in (*V6_SOURCES, V6_CUSTOMER)]
        subprocess.run(["ip", "-force", "-batch", "-"], input="\n".join(lines) + "\n", text=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60, check=False)
        time.sleep(0.2)
        missing = [a for a in wanted if not can_bind(a)]
    if CUSTOMER in missing:
        raise SystemExit(f"cannot bind {CUSTOMER}: run it as root in a namespace of its own,\n"
                         "    unshare -n -- python3 bench/abuse.py\nor add the addresses first:\n" + ADD_COMMANDS)
    if missing:
        print(f"cannot bind {len(missing)} of the attackers' and customers' addresses ({', '.join(missing[:3])}...):"
              " attacks 12 on are skipped. Run it as root in a namespace of its own (unshare -n -- python3"
              " bench/abuse.py), where it adds them, or add them first:\n" + ADD_COMMANDS, file=sys.stderr)
    return not [a for a in missing if a != V6_CUSTOMER], V6_CUSTOMER not in missing


def raise_descriptor_limit():
    """Up to BENCH_NOFILE, or the hard limit when not allowed more; returns the old limits."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(hard, BENCH_NOFILE), max(hard, BENCH_NOFILE)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return soft, hard


# --- One attack, one row. ---


def measure(name, attack, signed, options, salesforce, teams, paths, v6_customer):
    """Runs one attack against a fresh service and returns its row; never raises."""
    service = ceiling = None
    customers = []
    try:
        for peer, payload in ((salesforce, {"login": "ok", "rest": "ok"}), (teams, {"mode": "ok"})):
            control(peer, "reset")
            control(peer, "behaviour", payload)
        service = start_service(salesforce, teams, signed, options)
        ceiling = RssCeiling(service.proc)
        # One page first for each customer, so that the sign-in is not part of the attack.
        fetch("GET", paths[DUPONT], source=CUSTOMER)
        if v6_customer:
            fetch("GET", paths[TRANSPORTS], source=V6_CUSTOMER)
        control(salesforce, "reset")
        cpu_before = cpu_seconds(service.proc.pid)
        longest = options.get("longest", 1)
        started = time.monotonic()
        run = Run(salesforce, teams, service, paths, started, started + SECONDS * longest)
        every = options.get("every", CUSTOMER_EVERY)
        visit = choice_submitter if options.get("submit") else \
            lambda path, source: page_visitor(path, source, CUSTOMER_NAME if source == CUSTOMER else V6_CUSTOMER_NAME)
        if options.get("health"):
            customers.append(Customer(f"/healthz from {CUSTOMER}", health_prober(CUSTOMER), every=0.5))
        customers.append(Customer(CUSTOMER, visit(paths[DUPONT], CUSTOMER), every))
        if v6_customer:
            customers.append(Customer(V6_CUSTOMER, visit(paths[TRANSPORTS], V6_CUSTOMER), every))
        outcome = {}

        def attack_thread():
            try:
                outcome["ran"] = attack(run)
            except Exception as error:  # reported in the row; the next attack runs all the same
                outcome["error"] = f"{type(error).__name__}: {error}"

        thread = threading.Thread(target=attack_thread, daemon=True)
        thread.start()
        thread.join(timeout=SECONDS * longest + 60)
        time.sleep(max(0.0, started + SECONDS - time.monotonic()))
        for customer in customers:
            customer.stop()
        elapsed = time.monotonic() - started
        cpu = cpu_seconds(service.proc.pid) - cpu_before
        if outcome.get("ran") is False:
            return [name, "-", "-", "-", "-", "-", "-", run.note]
        problems = []
        if thread.is_alive():
            problems.append(f"the attack had not ended {SECONDS * longest + 60:.0f} s on; left behind")
        if "error" in outcome:
            problems.append("the attack failed: " + outcome["error"])
        ceiling.stop()
        calls = rest_calls(salesforce)
        _, notices = control(teams, "notices")
        if ceiling.killed_at is not None:
            rss = f"killed at {ceiling.killed_at:.0f} (ceiling {RSS_CEILING_MB:.0f})"
        elif service.proc.poll() is None:
            rss = peak_rss_mb(service.proc.pid)
        else:
            rss = f"died ({service.proc.returncode})"
        counts = run.statuses.counts
        note = "; ".join(problems + [run.note] if run.note else problems)
        return [name, f"{calls} ({calls / elapsed:.1f}/s)", len(notices or []), counts.get(429, 0), counts.get(503, 0),
                rss, "; ".join(c.verdict(run.customer_since) for c in customers),
                f"{note}; answers: {summary(counts)}; {elapsed:.0f} s, service CPU {cpu:.1f} s"]
    except Exception as error:
        return [name, "-", "-", "-", "-", "-", "-", f"not measured: {type(error).__name__}: {error}"]
    finally:
        for customer in customers:
            customer.done.set()
        if ceiling is not None:
            ceiling.stop()
        if service is not None:
            service.stop()


def main():
    only = {n.strip() for n in os.environ.get("BENCH_ATTACKS", "").split(",") if n.strip()}
    chosen = [a for a in ATTACKS if not only or a[0].split(".")[0] in only]
    many, v6_customer = add_addresses()
    soft, hard = raise_descriptor_limit()
    links = signed_paths([BOULANGERIE, DUPONT, TRANSPORTS, *LOAD_IDS])
    unsigned = {account: "/" + account for account in (BOULANGERIE, DUPONT, TRANSPORTS)}
    salesforce = Peer("fake_salesforce.py", "--user", USER, "--password", PASSWORD, "--token", TOKEN)
    teams = Peer("fake_teams.py")
    rows = []
    try:
        for name, attack, signed, options in chosen:
            if options.get("addresses") and not many:
                rows.append([name, "-", "-", "-", "-", "-", "-", "skipped: the sources' addresses are missing"])
            else:
                rows.append(measure(name, attack, signed, options, salesforce, teams, links if signed else unsigned,
                                    v6_customer))
            print(" | ".join(str(c) for c in rows[-1]), file=sys.stderr, flush=True)
    finally:
        salesforce.stop()
        teams.stop()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    customers = CUSTOMER + (f" and {V6_CUSTOMER}" if v6_customer else "")
    table(f"Attacks of {SECONDS:.0f} s each on {harness.BINARY} (customers: {customers}, served within 2 s)",
          ["attack", "Salesforce calls", "Teams notices", "429", "503", "peak RSS MB", "customers served",
           "notes"], rows)


if __name__ == "__main__":
    main()
