"""What the stand-ins' own tests share: starting a stand-in, calls, the recorded samples."""
import json
import re
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
TOOLS = ROOT / "tools"
DATA = ROOT / "tests" / "data"
USER, PASSWORD, TOKEN = "demo@example.com", "demo-password", "demo-token"
NS = {
    "soapenv": "http://schemas.xmlsoap.org/soap/envelope/",
    "p": "urn:partner.soap.sforce.com",
    "sf": "urn:fault.partner.soap.sforce.com",
}
LISTENING = re.compile(r"listening on (http://127\.0\.0\.1:\d+)\n")
DUPONT = "0015g00000NxR2TAAV"      # "Dupont & Fils <Ouest>", Mercredi
MARCHAND = "0015g00000Q4hLmAAJ"    # no schedule recorded


class StandIn:
    """One tool process on a free port, its stdout collected line by line."""

    def __init__(self, script, *args):
        self.process = subprocess.Popen(
            [sys.executable, str(TOOLS / script), "--port", "0", *args],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, encoding="utf-8")
        first = self.process.stdout.readline()
        match = LISTENING.fullmatch(first)
        if not match:
            self.process.kill()
            raise AssertionError(f"{script} started with {first!r}")
        self.url = match.group(1)
        self.lines = []
        self.collector = threading.Thread(target=self.collect, daemon=True)
        self.collector.start()

    def collect(self):
        for line in self.process.stdout:
            self.lines.append(line.rstrip("\n"))

    def wait_for_line(self, wanted, seconds=3.0):
        deadline = time.monotonic() + seconds
        while wanted not in self.lines and time.monotonic() < deadline:
            time.sleep(0.02)
        return wanted in self.lines

    def stop(self):
        self.process.terminate()
        code = self.process.wait(timeout=3)
        self.collector.join(timeout=1)
        self.process.stdout.close()
        return code


def call(url, method="GET", body=None, headers=None, timeout=5.0):
    """(status, headers, body) for any status; transport failures raise."""
    if isinstance(body, str):
        body = body.encode("utf-8")
    request = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            return response.status, response.headers, response.read()
    except urllib.error.HTTPError as error:
        with error:
            return error.code, error.headers, error.read()


def control(stand_in, name, value=None):
    """GET /_control/<name> without a value, POST it as JSON with one."""
    if value is None:
        status, _, reply = call(f"{stand_in.url}/_control/{name}")
    else:
        status, _, reply = call(f"{stand_in.url}/_control/{name}", "POST", json.dumps(value))
    return status, json.loads(reply)


def login_envelope(sample="soap-login-request.xml", user=USER, password=PASSWORD + TOKEN):
    text = (DATA / sample).read_text(encoding="utf-8")
    text = re.sub(r"(username>)[^<]*", lambda m: m.group(1) + user, text)
    return re.sub(r"(password>)[^<]*", lambda m: m.group(1) + password, text)


def times_out(action):
    """True when the call gives up on its timeout (urllib raises it bare or wrapped)."""
    try:
        action()
    except TimeoutError:
        return True
    except urllib.error.URLError as error:
        return isinstance(error.reason, TimeoutError)
    return False


def header(headers, name):
    return next((value for key, value in headers.items() if key.lower() == name.lower()), None)


def sample_json(name):
    return json.loads((DATA / name).read_text(encoding="utf-8"))


def raw_exchange(url, request_bytes):
    """Sends raw bytes and reads until the peer closes; a reset surfaces as ConnectionResetError."""
    host, port = url.removeprefix("http://").split(":")
    with socket.create_connection((host, int(port)), timeout=3) as connection:
        connection.sendall(request_bytes)
        received = b""
        while chunk := connection.recv(65536):
            received += chunk
        return received
