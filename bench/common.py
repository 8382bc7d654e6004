"""Shared pieces of the load benchmarks: processes, wrk runs, nginx, memory readings."""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "blackbox"))
import harness  # noqa: E402
from harness import PASSWORD, TOKEN, USER, Peer, Service, settings  # noqa: E402,F401

# The benchmarks' URLs and nginx configurations name port 3000: every service listens there.
harness.FIXED_PORT = 3000


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def private_kb(pid):
    """Memory that is the process's own (private clean and dirty pages), in kB."""
    total = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                total += int(line.split()[1])
    return total


def wrk(url, connections, seconds=10, script=None, threads=2):
    """Runs wrk and returns (requests per second, p50 ms, p99 ms, non-2xx/3xx count)."""
    cmd = ["wrk", f"-t{min(threads, connections)}", f"-c{connections}", f"-d{seconds}s", "--latency"]
    if script:
        cmd += ["-s", script]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, check=True).stdout

    def ms(label):
        m = re.search(rf"^\s+{label}\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
        value, unit = float(m.group(1)), m.group(2)
        return value / 1000 if unit == "us" else value * 1000 if unit == "s" else value

    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rps, ms("50%"), ms("99%"), int(errors.group(1)) if errors else 0


class Nginx:
    """An nginx of its own on loopback with the given server blocks: temporary prefix, config,
    pid, logs and temp paths, in the foreground; `$DIR` in the blocks names its folder."""

    def __init__(self, servers, workers=2, name="nginx"):
        self.dir = tempfile.mkdtemp(prefix=f"pw-{name}-")
        os.chmod(self.dir, 0o755)
        user = "user root root;" if os.geteuid() == 0 else ""  # else the workers would be nobody's
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(f"""{user}
worker_processes {workers};
daemon off;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
events {{ worker_connections 8192; }}
http {{
  access_log off;
  client_body_temp_path {self.dir}/body;
  proxy_temp_path {self.dir}/proxy;
  fastcgi_temp_path {self.dir}/fastcgi;
  uwsgi_temp_path {self.dir}/uwsgi;
  scgi_temp_path {self.dir}/scgi;
  keepalive_requests 1000000;
  {servers.replace("$DIR", self.dir)}
}}
""")
        self.proc = subprocess.Popen(["nginx", "-p", self.dir, "-c", conf, "-e", f"{self.dir}/error.log"],
                                     stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        if self.proc.poll() is not None:
            with open(f"{self.dir}/error.log", encoding="utf-8") as log:
                raise RuntimeError(f"nginx {name} did not start:\n" + log.read())

    def pids(self):
        """The master's and its workers' process ids."""
        children = subprocess.run(["pgrep", "-P", str(self.proc.pid)], capture_output=True, text=True).stdout.split()
        return [self.proc.pid, *map(int, children)]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def hold_idle_connections(count, port=3000):
    """Opens `count` connections, makes one request on each and keeps them open, idle. They come
    from loopback addresses of 50 connections each, within any client's share of connections."""
    sockets = []
    for i in range(count):
        s = socket.create_connection(("127.0.0.1", port), source_address=(f"127.0.{i // 50 // 250}.{10 + i // 50 % 250}", 0))
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        sockets.append(s)
    for s in sockets:
        s.settimeout(10)
        data = b""
        while b"</html>" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    return sockets


def bench_settings(peer_url, teams_url=None):
    """The service's settings against fixed-reply peers (a SOAP sign-in, as every build knows)."""
    return {"SALESFORCE_URL": peer_url, "TEAMS_URL_NOTIF": (teams_url or peer_url) + "/webhookb2/bench",
            "SALESFORCE_CLIENT_ID": "bench", "SALESFORCE_USER": "bench@example.com", "SALESFORCE_PWD": "p",
            "SALESFORCE_SECURITY_TOKEN": "t"}


def post_script():
    """A wrk script that posts the form with a valid choice; the caller removes the file."""
    post = tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False)
    post.write('wrk.method = "POST"\n'
               'wrk.body = "patch-preference=Mardi%20%C3%A0%20partir%20de%2004%3A00"\n'
               'wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"\n')
    post.close()
    return post.name


def table(title, header, rows):
    print(f"\n{title}")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for row in rows:
        print("| " + " | ".join(str(c) for c in row) + " |")
