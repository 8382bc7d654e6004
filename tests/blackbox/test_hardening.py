"""Response headers, hidden static files, the range rule, accept errors and the Teams reply scrub."""
import os
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse

from harness import PASSWORD, SANITIZED, TOKEN, USER, Peer, Service, ServiceCase, request, settings

BOULANGERIE = "0015g00000MbVqAAAV"
MARDI = "Mardi à partir de 04:00"
PAGE_HEADERS = {
    "x-content-type-options": "nosniff",
    "referrer-policy": "no-referrer",
    "x-frame-options": "DENY",
    "cache-control": "no-store",
    "x-robots-tag": "noindex, nofollow",
    "content-security-policy": "default-src 'none'; script-src 'self'; connect-src 'self'; style-src 'self'; "
                               "img-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'",
}
FORM = urllib.parse.urlencode({"patch-preference": MARDI}).encode()
URLENCODED = {"Content-Type": "application/x-www-form-urlencoded"}


class Hardening(ServiceCase):
    def test_every_page_response_carries_the_security_headers(self):
        pages = [("GET", "/", None, {}), ("HEAD", "/", None, {}), ("PUT", "/" + BOULANGERIE, None, {}),
                 ("GET", "/" + BOULANGERIE, None, {}), ("GET", "/001000000000000AAA", None, {}),
                 ("POST", "/" + BOULANGERIE, FORM, URLENCODED)]
        for method, path, body, headers in pages:
            status, got, _ = request(method, path, body, headers)
            self.assertEqual(status, 200, path)
            self.assertEqual({name: got.get(name) for name in PAGE_HEADERS}, PAGE_HEADERS, (method, path))
        status, got, _ = request("GET", "/public/style.css")
        self.assertEqual((status, got.get("x-content-type-options")), (200, "nosniff"))
        self.assertNotIn("content-security-policy", got)

    def test_robots_txt_keeps_every_crawler_away_and_is_no_account_link(self):
        for method, path in (("GET", "/robots.txt"), ("GET", "/robots.txt?x=1"), ("HEAD", "/robots.txt")):
            status, headers, body = request(method, path)
            self.assertEqual((status, headers["content-type"]), (200, "text/plain; charset=utf-8"), (method, path))
            self.assertEqual(body, b"" if method == "HEAD" else b"User-agent: *\nDisallow: /\n", (method, path))
            self.assertEqual(headers["content-length"], "26")
        self.assertEqual(self.rest_requests(), [])
        # The rest of the name is still an id, which the page refuses as ever.
        status, _, body = request("GET", "/robots.txt.bak")
        self.assertEqual(status, 200)
        self.assertIn("Lien non valide", body.decode())

    def test_hidden_files_are_never_served_or_listed(self):
        public = os.path.join(self.service.dir, "public")
        os.makedirs(os.path.join(public, ".git"), exist_ok=True)
        for name in (".env", "style.css~", "style.css.bak", ".style.css.swp", "style.css.orig", ".git/config"):
            with open(os.path.join(public, name), "w") as f:
                f.write("SALESFORCE_PWD=hunter2\n")
        for name in (".env", "style.css~", "style.css.bak", ".style.css.swp", "style.css.orig", ".git/config", ".git/"):
            status, headers, body = request("GET", "/public/" + urllib.parse.quote(name))
            self.assertEqual((status, body), (404, b"404 page not found\n"), name)
        status, _, listing = request("GET", "/public/")
        self.assertEqual(status, 200)
        self.assertIn(b"style.css", listing)
        for hidden in (b".env", b".git", b"~", b".bak", b".swp", b".orig"):
            self.assertNotIn(hidden, listing)

    def test_many_or_overlapping_ranges_get_the_whole_file(self):
        with open(os.path.join(self.service.dir, "public", "style.css"), "rb") as f:
            whole = f.read()
        self.assertGreater(len(whole), 200)
        many = "bytes=" + ",".join(f"{i}-{i}" for i in range(17))
        for rng in (many, "bytes=0-10,5-20", "bytes=50-60,0-100", "bytes=0-0,0-0"):
            status, headers, body = request("GET", "/public/style.css", headers={"Range": rng})
            self.assertEqual((status, body), (200, whole), rng)
            self.assertNotIn("content-range", headers)
        sixteen = "bytes=" + ",".join(f"{2 * i}-{2 * i}" for i in range(16))
        status, headers, body = request("GET", "/public/style.css", headers={"Range": sixteen})
        self.assertEqual(status, 206)
        self.assertTrue(headers["content-type"].startswith("multipart/byteranges"))
        self.assertLess(len(body), 16 * 200)

    def test_the_teams_reply_is_logged_without_the_webhook_path(self):
        webhook = self.teams.url + "/webhookb2/SECRET-WEBHOOK-PATH/IncomingWebhook/x"
        reply = f"No webhook at {webhook} (path /webhookb2/SECRET-WEBHOOK-PATH/IncomingWebhook/x)"
        self.teams.control("behaviour", {"mode": "status:400:" + reply})
        before = len(self.service.log_lines())
        status, _, body = request("POST", "/" + BOULANGERIE, FORM, URLENCODED)
        self.assertEqual(status, 200)
        logged = self.service.log_lines()[before:]
        self.assertIn(f"No webhook at {self.teams.url} (path )", logged)
        self.assertNotIn("SECRET-WEBHOOK-PATH", self.service.log())


    def test_a_written_choice_is_notified_even_when_its_client_has_gone(self):
        self.salesforce.control("behaviour", {"rest": "slow:1"})
        with socket.create_connection(("127.0.0.1", self.service.port)) as s:
            s.sendall(f"POST /{BOULANGERIE} HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                      f"Content-Length: {len(FORM)}\r\n\r\n".encode() + FORM)
            time.sleep(1.4)  # the lookup is done, the write under way
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not self.teams.control("notices"):
            time.sleep(0.1)
        self.assertEqual([r["method"] for r in self.rest_requests()], ["GET", "PATCH"])
        self.assertEqual(len(self.teams.control("notices")), 1)


class PolicyOverride(ServiceCase):
    service_env = {"CONTENT_SECURITY_POLICY": "default-src 'self'; img-src https://cdn.example"}

    def test_the_policy_can_be_replaced(self):
        status, headers, _ = request("GET", "/")
        self.assertEqual(headers["content-security-policy"], "default-src 'self'; img-src https://cdn.example")
        self.assertEqual(headers["referrer-policy"], "no-referrer")


# Makes the first PW_ACCEPT_FAILURES calls of accept4/accept fail, cycling through the errors that
# used to end the service.
SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>

static int left = -1;
static const int codes[] = {EMFILE, ENFILE, ENOBUFS, ENOMEM, EPERM};

static int failing(void) {
  if (left < 0) {
    const char* n = getenv("PW_ACCEPT_FAILURES");
    left = n ? atoi(n) : 0;
  }
  if (left == 0) return 0;
  --left;
  errno = codes[left % 5];
  return 1;
}

int accept4(int fd, struct sockaddr* addr, socklen_t* len, int flags) {
  static int (*real)(int, struct sockaddr*, socklen_t*, int);
  if (failing()) return -1;
  if (!real) real = (int (*)(int, struct sockaddr*, socklen_t*, int))dlsym(RTLD_NEXT, "accept4");
  return real(fd, addr, len, flags);
}

int accept(int fd, struct sockaddr* addr, socklen_t* len) {
  static int (*real)(int, struct sockaddr*, socklen_t*);
  if (failing()) return -1;
  if (!real) real = (int (*)(int, struct sockaddr*, socklen_t*))dlsym(RTLD_NEXT, "accept");
  return real(fd, addr, len);
}
"""


class AcceptErrors(unittest.TestCase):
    def test_accept_errors_are_logged_at_most_once_a_second_and_waited_out(self):
        with tempfile.TemporaryDirectory() as build:
            source = os.path.join(build, "shim.c")
            library = os.path.join(build, "shim.so")
            with open(source, "w") as f:
                f.write(SHIM)
            subprocess.run(["cc", "-shared", "-fPIC", "-o", library, source, "-ldl"], check=True)
            salesforce = Peer("fake_salesforce.py", "--user", USER, "--password", PASSWORD, "--token", TOKEN)
            self.addCleanup(salesforce.stop)
            env = settings(salesforce, None, LD_PRELOAD=library, PW_ACCEPT_FAILURES="8")
            if SANITIZED:
                env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
            started = time.monotonic()
            service = Service(env)
            try:
                # The connection waits in the listen queue until the errors are over.
                status, _, _ = request("GET", "/", timeout=30)
                waited = time.monotonic() - started
                self.assertEqual(status, 200)
                self.assertIsNone(service.proc.poll())
                errors = [l for l in service.log_lines() if l.startswith(f"[ERROR] accept tcp :{service.port}:")]
                # Eight failures pause 50+100+200+400+800+1000+1000+1000 ms: about 4.5 s, so 5 lines at most.
                self.assertGreaterEqual(len(errors), 2, service.log())
                self.assertLessEqual(len(errors), int(waited) + 1, service.log())
                self.assertGreaterEqual(waited, 4.0)
                # The first failure is ENOBUFS (the shim counts down through its table).
                self.assertEqual(errors[0], f"[ERROR] accept tcp :{service.port}: No buffer space available")
            finally:
                service.stop()


if __name__ == "__main__":
    unittest.main()
