"""Starts the real patchwindow binary and the stand-in peers for black-box tests.

Test files run side by side (ctest -j) and beside a running demo on port 3000: each service
that the harness starts gets a free port of its own, passed as PORT, unless the test sets PORT
itself (the harness then leaves the port as it is, taken on purpose or not) or passes `port`
(DEFAULT_PORT, to see the default: the harness waits for that port to be free). A test that wants
a metrics listener passes METRICS_ADDRESS=free_address(). `Service.port` and
`Service.metrics_port` name where a service listens; `request()`, `raw()`, `port_open()` and
`wait_port_free()` talk to the service started last unless given a `port`. The benchmarks set
FIXED_PORT, and every service then listens on port 3000 as their URLs say.
"""
import datetime
import errno
import http.client
import json
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

SOURCE = os.environ.get("PW_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
# The service runs in a temporary folder of its own: a PW_BINARY given relative to here is made absolute.
BINARY = os.path.abspath(os.environ.get("PW_BINARY", os.path.join(SOURCE, "build", "patchwindow")))
# The port the service listens on when PORT is unset.
DEFAULT_PORT = 3000
# A port for every service the harness starts (the benchmarks' 3000); None: a free one each.
FIXED_PORT = None
# A sanitizer build holds freed memory back on purpose: memory bounds are checked without one.
SANITIZED = bool(os.environ.get("PW_SANITIZE"))
USER, PASSWORD, TOKEN = "integration@example.com", "pa&ss<word>", "TOKEN-SECRET-42"


def _client_ports():
    """The range the kernel takes the ports of outgoing connections from (and port 0's)."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = map(int, f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


# The ports that this process handed out: a service may not have bound one yet.
_handed_out = set()


def _bindable(port):
    """Whether a listener on every interface could take `port` now, as the service's would."""
    for family, address in ((socket.AF_INET6, "::"), (socket.AF_INET, "0.0.0.0")):
        try:
            with socket.socket(family) as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                if family == socket.AF_INET6:
                    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)  # both families at once
                s.bind((address, port))
                return True
        except OSError as e:
            if family == socket.AF_INET6 and e.errno in (errno.EAFNOSUPPORT, errno.EADDRNOTAVAIL):  # no IPv6 here
                continue
            return False
    return False


def free_port():
    """A port that nothing listens on, from below the range of outgoing connections' own ports
    (which a client of any test may hold at any time), picked at random so that test files
    started side by side seldom pick the same one."""
    low, high = _client_ports()
    first, last = (10000, low - 1) if low > 11000 else (high + 1, 65535)
    chooser = random.SystemRandom()
    for _ in range(1000):
        port = chooser.randint(first, last)
        if port not in _handed_out and _bindable(port):
            _handed_out.add(port)
            return port
    raise RuntimeError(f"no free port between {first} and {last}")


def free_address(host="127.0.0.1"):
    """`host:port` with a free port, for METRICS_ADDRESS; an IPv6 host gets its brackets."""
    return f"[{host}]:{free_port()}" if ":" in host else f"{host}:{free_port()}"


def port_of(address):
    """The port of an `address:port` setting, or None when it has another form."""
    m = re.fullmatch(r"(?:\[[^\]]*\]|[^:\[\]]*):(\d+)", address or "")
    return int(m.group(1)) if m and 0 < int(m.group(1)) < 65536 else None


# The service that the helpers below talk to when given no port: the one started last.
_latest = None


def latest():
    """The service started last."""
    if _latest is None:
        raise RuntimeError("no service was started: pass `port`")
    return _latest


def latest_port():
    if latest().port is None:
        raise RuntimeError("the service was given a PORT of the wrong form: pass `port`")
    return _latest.port


def port_open(port=None, host="127.0.0.1"):
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex((host, latest_port() if port is None else port)) == 0


def listening_ports(pid):
    """The TCP ports that the process `pid` listens on."""
    out = subprocess.run(["ss", "-tlnpH"], capture_output=True, text=True, check=True).stdout
    return {int(line.split()[3].rsplit(":", 1)[1]) for line in out.splitlines() if f"pid={pid}," in line}


def wait_port_free(port=None, timeout=60):
    port = latest_port() if port is None else port
    deadline = time.time() + timeout
    while port_open(port):
        if time.time() > deadline:
            raise RuntimeError(f"port {port} stays taken")
        time.sleep(0.1)


class Peer:
    """A stand-in started from tools/, on a free loopback port."""

    def __init__(self, script, *args):
        self.proc = subprocess.Popen([sys.executable, os.path.join(SOURCE, "tools", script), "--port", "0", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening on "):
            self.proc.kill()
            raise RuntimeError(f"{script} did not start: {line!r}")
        self.url = line.split("listening on ", 1)[1].strip()
        # Keep draining what the peer prints so that it never blocks on a full pipe.
        self.printed = []
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for line in self.proc.stdout:
            self.printed.append(line)

    def control(self, name, payload=None):
        reading = name in ("state", "notices")
        data = None if reading else json.dumps(payload or {}).encode()
        req = urllib.request.Request(f"{self.url}/_control/{name}", data=data, method="GET" if reading else "POST")
        if data is not None:
            req.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(req, timeout=10) as r:
            body = r.read()
            return json.loads(body) if body else None

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


class Service:
    """The patchwindow binary in a temporary working directory."""

    def __init__(self, env=None, templates=None, dotenv=None, public=True, wait=True, stderr=None, port=None):
        """`stderr`: a descriptor (a pipe the test reads, say) to take the place of the log file.
        `port`: where the service is to listen when PORT is unset (DEFAULT_PORT to see the
        default); when neither is given, the harness passes a free port as PORT.
        `port` and `metrics_port` then name where it listens (None for a value of another form)."""
        global _latest
        env = dict(env or {})
        chosen = port is None and "PORT" not in env
        if chosen and FIXED_PORT is not None:
            env["PORT"], port, chosen = str(FIXED_PORT), FIXED_PORT, False
        if port is not None:
            wait_port_free(port)  # from the service before, on the same fixed port
        elif not chosen:  # the test's own PORT, which may be taken on purpose
            port = port_of("x:" + env["PORT"])
        self.metrics_port = port_of(env.get("METRICS_ADDRESS"))
        self.dir = tempfile.mkdtemp(prefix="pw-blackbox-")
        if templates is None:
            shutil.copytree(os.path.join(SOURCE, "templates"), os.path.join(self.dir, "templates"))
        elif templates:
            os.mkdir(os.path.join(self.dir, "templates"))
            for name, text in templates.items():
                with open(os.path.join(self.dir, "templates", name), "w") as f:
                    f.write(text)
        if public:
            shutil.copytree(os.path.join(SOURCE, "public"), os.path.join(self.dir, "public"))
        if dotenv is not None:
            with open(os.path.join(self.dir, ".env"), "wb") as f:
                f.write(dotenv.encode() if isinstance(dotenv, str) else dotenv)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("SALESFORCE_", "TEAMS_", "APP_NAME")) and not k.lower().endswith("_proxy")
                    and k not in ("PORT", "METRICS_ADDRESS")}
        self.env.update(env)
        self.stderr = stderr
        self.log_path = os.path.join(self.dir, "stderr.log")
        for attempt in range(3):
            if chosen:
                port = free_port()
                self.env["PORT"] = str(port)
            self.port = port
            _latest = self
            self._start()
            if not wait:
                return
            try:
                self.wait_listening()
                return
            except RuntimeError:
                # Another test file may have taken the chosen port between its choice and the
                # bind: another one then.
                if not (chosen and attempt < 2 and f":{port}: bind: Address already in use" in self.log()):
                    raise
                self.log_file.close()

    def _start(self):
        self.log_file = open(self.log_path, "wb")
        self.proc = subprocess.Popen([BINARY], cwd=self.dir, env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=self.log_file if self.stderr is None else self.stderr)

    def wait_listening(self, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"service ended with {self.proc.returncode}:\n{self.log()}")
            if "started and listen on port" in self.log() and port_open(self.port):
                return
            time.sleep(0.05)
        raise RuntimeError("service did not start:\n" + self.log())

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log_lines(self):
        """The log's lines without their date and time."""
        return [line[20:] for line in self.log().split("\n")[:-1]]

    def wait_exit(self, timeout=20):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log_file.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def soap_warning():
    """The [WARN] line of a start that signs in with the SOAP login, for today (UTC)."""
    left = (datetime.date(2027, 6, 1) - datetime.datetime.now(datetime.timezone.utc).date()).days
    when = {1: "tomorrow", 0: "today"}.get(left, f"{left} days from now" if left > 0 else f"{-left} days ago")
    return (f"[WARN] signing in with the SOAP login, which Salesforce retires in its Summer '27 release (2027-06-01, "
            f"{when}): move to SALESFORCE_AUTH=client_credentials or jwt before then (README, \"Signing in to "
            f"Salesforce\")")


# The [WARN] line of every start and check whose links are not signed.
UNSIGNED_WARNING = ("[WARN] links are not signed (LINK_SECRET is not set): anyone who knows or guesses an account id "
                    "can read and change that account. To sign them, make a secret and set LINK_SECRET (or "
                    "LINK_SECRET_FILE) and PUBLIC_URL, then send customers the links that `patchwindow link` prints "
                    "(README, \"Signed links\")")


def key_pair(folder, name="key"):
    """A 2048-bit RSA private key and its public key, made with openssl in `folder`: (private, public)."""
    private, public = os.path.join(folder, f"{name}.pem"), os.path.join(folder, f"{name}-public.pem")
    for args in (["genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", private],
                 ["pkey", "-in", private, "-pubout", "-out", public]):
        subprocess.run(["openssl", *args], check=True, capture_output=True)
    return private, public


def settings(salesforce, teams, **extra):
    env = {
        "SALESFORCE_URL": salesforce.url if salesforce else "http://127.0.0.1:9",
        "TEAMS_URL_NOTIF": (teams.url if teams else "http://127.0.0.1:9") + "/webhookb2/SECRET-WEBHOOK-PATH/IncomingWebhook/x",
        "SALESFORCE_CLIENT_ID": "patchwindow-tests",
        "SALESFORCE_USER": USER,
        "SALESFORCE_PWD": PASSWORD,
        "SALESFORCE_SECURITY_TOKEN": TOKEN,
        # The per-client page rate, the per-account reads and writes and the budget of all
        # failed lookups are tested on their own (test_limits.py); elsewhere a test makes as
        # many requests as its case needs.
        "PAGE_LIMIT": "0",
        "ACCOUNT_READ_LIMIT": "0",
        "SHARED_FAILED_LOOKUP_LIMIT": "0",
        "WRITE_LIMIT": "0",
    }
    env.update(extra)
    return {name: value for name, value in env.items() if value is not None}  # None: left to its default


def request(method, path, body=None, headers=None, timeout=20, source=None, port=None):
    """One request on a fresh connection: (status, headers as a dict of lower-case names, body bytes).
    `source`: the loopback address to send from (another client), 127.0.0.1 when not given."""
    conn = http.client.HTTPConnection("127.0.0.1", latest_port() if port is None else port, timeout=timeout,
                                      source_address=(source, 0) if source else None)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        data = r.read()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, data
    finally:
        conn.close()


def raw(data, timeout=10, read_until_close=True, port=None):
    """Sends bytes as they are and returns what came back before the server closed (or the time-out)."""
    with socket.create_connection(("127.0.0.1", latest_port() if port is None else port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
                if not read_until_close:
                    break
        except socket.timeout:
            pass
        return b"".join(chunks)


class PeersCase(unittest.TestCase):
    """A test case with the two stand-ins, shared by the class; each test starts its services."""

    @classmethod
    def setUpClass(cls):
        cls.salesforce = Peer("fake_salesforce.py", "--user", USER, "--password", PASSWORD, "--token", TOKEN)
        cls.teams = Peer("fake_teams.py")

    @classmethod
    def tearDownClass(cls):
        cls.salesforce.stop()
        cls.teams.stop()


class SignInModesCase(unittest.TestCase):
    """The two stand-ins, shared by the class, the Salesforce one taking every sign-in mode: the
    SOAP login, client credentials (`client_id`, and `client_secret` unless None) and JWTs signed
    by `cls.key`, whose public half is `cls.public_key`, made in `cls.keys`."""

    client_id = "3MVG9.patchwindow-tests"
    client_secret = None

    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.mkdtemp(prefix="pw-keys-")
        cls.key, cls.public_key = key_pair(cls.keys)
        secret = ["--client-secret", cls.client_secret] if cls.client_secret is not None else []
        cls.salesforce = Peer("fake_salesforce.py", "--user", USER, "--password", PASSWORD, "--token", TOKEN,
                              "--client-id", cls.client_id, *secret, "--jwt-public-key", cls.public_key)
        cls.teams = Peer("fake_teams.py")

    @classmethod
    def tearDownClass(cls):
        cls.salesforce.stop()
        cls.teams.stop()
        shutil.rmtree(cls.keys, ignore_errors=True)


class ServiceCase(PeersCase):
    """A test case with the two stand-ins and a running service, shared by the class."""

    service_env = {}
    templates = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.service = Service(settings(cls.salesforce, cls.teams, **cls.service_env), templates=cls.templates)

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()
        super().tearDownClass()

    def setUp(self):
        self.salesforce.control("reset")
        self.salesforce.control("behaviour", {"login": "ok", "rest": "ok"})
        self.teams.control("reset")
        self.teams.control("behaviour", {"mode": "ok"})

    def rest_requests(self):
        return [r for r in self.salesforce.control("state")["requests"] if "/services/data/" in r["path"]]


def answered(s, path="/healthz", sent=False):
    """Sends a kept-alive GET on `s` (unless `sent`): its status, or None when the server has
    closed (or reset) it."""
    try:
        if not sent:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = s.recv(4096)
            if not chunk:
                return None
            reply += chunk
        head, _, body = reply.partition(b"\r\n\r\n")
        length = int(next(l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")))
        while len(body) < length:
            body += s.recv(4096)
        return int(head.split(b" ")[1])
    except (ConnectionResetError, BrokenPipeError):
        return None


def closed_soon(s, timeout=2):
    """True when the server closes the connection `s` within `timeout` seconds."""
    s.settimeout(timeout)
    try:
        return s.recv(100) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False
