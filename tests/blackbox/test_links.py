"""Signed links, the `link` command, and the limit on failed lookups per client."""
import base64
import contextlib
import hashlib
import hmac
import html.parser
import os
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

from harness import BINARY, UNSIGNED_WARNING, PeersCase, Service, ServiceCase, request, settings

BOULANGERIE = "0015g00000MbVqAAAV"
DUPONT = "0015g00000NxR2TAAV"
UNKNOWN = "001000000000000AAA"
MARDI = "Mardi à partir de 04:00"
NEW_SECRET = "n" * 24 + "-new-secret-for-links"
OLD_SECRET = "o" * 24 + "-old-secret-for-links"
GONE_SECRET = "g" * 24 + "-secret-rotated-out!!"
PROBE = ('{{define "base"}}<!DOCTYPE html>\nfound={{.Found}} success={{.Success}} name={{.Account.Name}}{{end}}'
         '{{define "teams-message"}}{{.Name}}{{end}}')


def k(secret, account_id):
    """The signature, computed apart from the service."""
    digest = hmac.new(secret.encode(), account_id.encode(), hashlib.sha256).digest()[:16]
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


def linked(account_id, secret=NEW_SECRET):
    return f"/{account_id}?k={k(secret, account_id)}"


class FormAction(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.action = None

    def handle_starttag(self, tag, attrs):
        if tag == "form":
            self.action = dict(attrs).get("action")


class SignedLinks(ServiceCase):
    """The shipped templates, two secrets (new first), no limit on failures."""
    service_env = {"LINK_SECRET": f"{NEW_SECRET} {OLD_SECRET}", "FAILED_LOOKUP_LIMIT": "0"}

    def refused_lines(self, before):
        return [l for l in self.service.log_lines()[before:] if l.startswith("[ERROR]")]

    def test_a_good_signature_from_either_secret_opens_the_page(self):
        for path in (linked(BOULANGERIE), linked(BOULANGERIE, OLD_SECRET), linked(DUPONT[:15]) + "&utm=x"):
            status, _, body = request("GET", path)
            self.assertEqual(status, 200)
            self.assertIn("Mises à jour de vos serveurs", body.decode(), path)
        self.assertEqual(len(self.rest_requests()), 3)

    def test_a_wrong_missing_or_rotated_out_signature_is_an_unknown_id(self):
        _, _, unknown_page = request("GET", "/" + UNKNOWN + "?k=" + k(NEW_SECRET, UNKNOWN))
        self.salesforce.control("reset")
        good = k(NEW_SECRET, BOULANGERIE)
        wrong = good[:-2] + ("AA" if not good.endswith("AA") else "BB")
        cases = [f"/{BOULANGERIE}", f"/{BOULANGERIE}?k=", f"/{BOULANGERIE}?k={wrong}",
                 f"/{BOULANGERIE}?k={good}=", f"/{DUPONT}?k={good}", linked(BOULANGERIE, GONE_SECRET),
                 f"/{BOULANGERIE}?K={good}"]
        before = len(self.service.log_lines())
        for path in cases:
            status, headers, body = request("GET", path)
            self.assertEqual((status, body), (200, unknown_page), path)
        # A POST with a valid choice but no signature writes nothing and notifies nobody.
        status, _, body = request("POST", f"/{BOULANGERIE}?patch-preference={urllib.parse.quote(MARDI)}")
        self.assertEqual((status, body), (200, unknown_page))
        self.assertEqual(self.rest_requests(), [])
        self.assertEqual(self.teams.control("notices"), [])
        lines = self.refused_lines(before)
        self.assertEqual(len(lines), len(cases) + 1)
        self.assertEqual(lines[0], f"[ERROR] link signature refused for id {BOULANGERIE} from 127.0.0.1")

    def test_the_refusal_line_escapes_the_id(self):
        before = len(self.service.log_lines())
        request("GET", "/0015g00%0A%1b%5B31mAV?k=x")
        lines = self.refused_lines(before)
        self.assertEqual(lines, ["[ERROR] link signature refused for id 0015g00\\n\\x1b[31mAV from 127.0.0.1"])

    def test_an_unknown_id_is_logged_escaped(self):
        account_id = "0015g00\n\x1b[31mAV"
        before = len(self.service.log_lines())
        request("GET", "/" + urllib.parse.quote(account_id) + "?k=" + k(NEW_SECRET, account_id))
        errors = [l for l in self.service.log_lines()[before:] if l.startswith("[ERROR]")]
        self.assertEqual(errors, ["[ERROR] Salesforce returned no object with survey id 0015g00\\n\\x1b[31mAV"])

    def test_the_shipped_form_posts_back_to_its_signed_url(self):
        page_path = linked(BOULANGERIE)
        status, _, body = request("GET", page_path)
        parser = FormAction()
        parser.feed(body.decode())
        self.assertIsNotNone(parser.action, "the page has a form")
        # Where a browser sends the form: its action resolved against the page's address.
        target = urllib.parse.urljoin(f"http://127.0.0.1:{self.service.port}{page_path}", parser.action)
        self.assertEqual(target, f"http://127.0.0.1:{self.service.port}{page_path}")
        target_path = urllib.parse.urlsplit(target)
        status, _, body = request("POST", f"{target_path.path}?{target_path.query}",
                                  urllib.parse.urlencode({"patch-preference": MARDI}).encode(),
                                  {"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 200)
        self.assertIn("Votre choix est enregistré", body.decode())
        self.assertEqual([r["method"] for r in self.rest_requests()], ["GET", "GET", "PATCH"])
        self.assertEqual(len(self.teams.control("notices")), 1)


def run_link(args, env, stdin=None):
    with tempfile.TemporaryDirectory() as cwd:
        base = {k: v for k, v in os.environ.items() if k not in ("LINK_SECRET", "PUBLIC_URL")}
        base.update(env)
        dotenv = base.pop(".env", None)
        if dotenv is not None:
            with open(os.path.join(cwd, ".env"), "w") as f:
                f.write(dotenv)
        return subprocess.run([BINARY, "link", *args], cwd=cwd, env=base, input=stdin, capture_output=True,
                              text=True, timeout=20)


class LinkCommand(unittest.TestCase):
    def test_prints_one_signed_link_per_id_from_the_first_secret(self):
        env = {"LINK_SECRET": f"{NEW_SECRET} {OLD_SECRET}", "PUBLIC_URL": "https://patch.example.com/"}
        done = run_link([BOULANGERIE, DUPONT[:15]], env)
        self.assertEqual(done.returncode, 0, done.stderr)
        site = "https://patch.example.com"
        self.assertEqual(done.stdout, f"{BOULANGERIE}\t{site}/{BOULANGERIE}?k={k(NEW_SECRET, BOULANGERIE)}\n"
                                      f"{DUPONT[:15]}\t{site}/{DUPONT[:15]}?k={k(NEW_SECRET, DUPONT[:15])}\n")
        self.assertEqual(done.stderr, "")

    def test_reads_ids_from_standard_input_and_settings_from_dotenv(self):
        env = {".env": f"LINK_SECRET={OLD_SECRET}\nPUBLIC_URL=https://p.example\n"}
        done = run_link([], env, stdin=f"{BOULANGERIE}\r\n\n  {DUPONT}  \n")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines(),
                         [f"{BOULANGERIE}\thttps://p.example/{BOULANGERIE}?k={k(OLD_SECRET, BOULANGERIE)}",
                          f"{DUPONT}\thttps://p.example/{DUPONT}?k={k(OLD_SECRET, DUPONT)}"])

    def test_missing_or_short_settings_and_bad_ids_are_errors(self):
        cases = [({"PUBLIC_URL": "https://p.example"}, "'LINK_SECRET'"),
                 ({"LINK_SECRET": NEW_SECRET}, "'PUBLIC_URL'"),
                 ({"LINK_SECRET": "short " + NEW_SECRET, "PUBLIC_URL": "https://p.example"}, "32 octets")]
        for env, said in cases:
            done = run_link([BOULANGERIE], env)
            self.assertEqual(done.returncode, 1, env)
            self.assertEqual(done.stdout, "")
            self.assertIn(said, done.stderr)
            self.assertNotIn(NEW_SECRET, done.stderr)
        done = run_link(["too-short", BOULANGERIE], {"LINK_SECRET": NEW_SECRET, "PUBLIC_URL": "https://p.example"})
        self.assertEqual(done.returncode, 1)
        self.assertEqual(len(done.stdout.splitlines()), 1)
        self.assertIn("'too-short'", done.stderr)

    def test_takes_the_secret_from_link_secret_file_as_the_administrator_runs_it(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "link-secret")
            with open(path, "w") as f:
                f.write(f"{OLD_SECRET}\n")
            os.chmod(path, 0o600)
            env = {"LINK_SECRET_FILE": path, "PUBLIC_URL": "https://p.example"}
            done = run_link([BOULANGERIE], env)
            self.assertEqual((done.returncode, done.stderr), (0, ""))
            self.assertEqual(done.stdout, f"{BOULANGERIE}\thttps://p.example/{BOULANGERIE}?k={k(OLD_SECRET, BOULANGERIE)}\n")
            # The unit's placeholder holds no secret: nothing to sign with.
            with open(path, "w") as f:
                f.write("\n")
            done = run_link([BOULANGERIE], env)
            self.assertEqual((done.returncode, done.stdout), (1, ""))
            self.assertIn("'LINK_SECRET' n'est pas renseignée (ni LINK_SECRET_FILE", done.stderr)

    def test_an_id_with_a_control_character_or_a_blank_is_refused_with_its_line(self):
        env = {"LINK_SECRET": NEW_SECRET, "PUBLIC_URL": "https://p.example"}
        done = run_link([], env, stdin=f"{BOULANGERIE}\n{DUPONT[:9]}\x1b[2J{DUPONT[9:]}\n{DUPONT[:9]} {DUPONT[9:]}\n")
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, f"{BOULANGERIE}\thttps://p.example/{BOULANGERIE}?k={k(NEW_SECRET, BOULANGERIE)}\n")
        self.assertEqual(done.stderr.splitlines(),
                         [f"patchwindow link: line 2: '{DUPONT[:9]}\\x1b[2J{DUPONT[9:]}' holds a control character or "
                          "a blank",
                          f"patchwindow link: line 3: '{DUPONT[:9]} {DUPONT[9:]}' holds a control character or a blank"])


def get_from(source, path, forwarded_for=None):
    """A GET sent from a chosen loopback address, optionally with an X-Forwarded-For header."""
    return request("GET", path, headers={"X-Forwarded-For": forwarded_for} if forwarded_for else {}, source=source)


class FailedLookupLimit(ServiceCase):
    """The default limit (10 a minute, bursts of 20), signed links, and 127.0.0.2 as a trusted proxy."""
    templates = {"page.html": PROBE}
    service_env = {"LINK_SECRET": NEW_SECRET, "TRUSTED_PROXIES": "127.0.0.2"}

    def test_refused_signatures_are_counted_and_a_signed_link_never_is(self):
        client = "203.0.113.10"
        for i in range(10):
            status, _, body = get_from("127.0.0.2", linked(UNKNOWN), client)  # signed: a lookup, not counted
            self.assertEqual(status, 200)
            status, _, body = get_from("127.0.0.2", linked(BOULANGERIE), client)
            self.assertIn(b"found=true", body, i)
        for i in range(20):
            status, _, _ = get_from("127.0.0.2", f"/{BOULANGERIE}?k=nope", client)  # refused: no lookup
            self.assertEqual(status, 200)
        self.assertEqual(len(self.rest_requests()), 20)
        status, headers, body = get_from("127.0.0.2", f"/{UNKNOWN}?k=nope", client)
        self.assertEqual(status, 429)
        self.assertIn(b"found=false", body)
        self.assertGreaterEqual(int(headers["retry-after"]), 1)
        self.assertLessEqual(int(headers["retry-after"]), 6)
        # Others' mistakes behind the same address never lock a signed link out.
        status, _, body = get_from("127.0.0.2", linked(BOULANGERIE), client)
        self.assertIn(b"found=true", body)
        self.assertEqual(len(self.rest_requests()), 21)
        # Another client behind the same proxy is counted apart.
        status, _, _ = get_from("127.0.0.2", f"/{BOULANGERIE}?k=nope", "203.0.113.11")
        self.assertEqual(status, 200)

    def test_a_forged_header_from_an_untrusted_peer_is_ignored(self):
        for i in range(20):
            status, _, _ = get_from("127.0.0.1", f"/{BOULANGERIE}?k=nope", f"198.51.100.{i}")
            self.assertEqual(status, 200)
        status, _, _ = get_from("127.0.0.1", f"/{BOULANGERIE}?k=nope", "198.51.100.99")
        self.assertEqual(status, 429)
        lines = [l for l in self.service.log_lines() if "refused" in l and "198.51.100" in l]
        self.assertEqual(lines, [])


class SecretSources(PeersCase):
    """Where a start takes its secret from: LINK_SECRET, or the file that LINK_SECRET_FILE names,
    which the packaged unit fills from /etc/patchwindow/link-secret or with its placeholder, a
    line feed alone. Only a start without a secret logs the [WARN] line, once."""

    def setUp(self):
        self.salesforce.control("reset")
        self.folder = tempfile.mkdtemp(prefix="pw-link-secret-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)

    def file_holding(self, text):
        path = os.path.join(self.folder, f"link-secret-{len(os.listdir(self.folder))}")
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o400)
        return path

    @contextlib.contextmanager
    def start(self, **env):
        service = Service(settings(self.salesforce, self.teams, **env))
        try:
            yield service
        finally:
            service.stop()

    def opens(self, path):
        _, _, body = request("GET", path)
        return "Boulangerie" in body.decode()

    def test_only_a_start_without_a_secret_warns_and_its_links_stay_unsigned(self):
        packaged = "0123456789abcdef" * 4  # as the package makes it: 32 random bytes in hex, a line feed
        cases = [("no secret", {}, None),
                 ("the unit's placeholder", {"LINK_SECRET_FILE": self.file_holding("\n")}, None),
                 ("LINK_SECRET", {"LINK_SECRET": NEW_SECRET}, NEW_SECRET),
                 ("the package's secret", {"LINK_SECRET_FILE": self.file_holding(packaged + "\n")}, packaged),
                 ("LINK_SECRET wins over the file",
                  {"LINK_SECRET": NEW_SECRET, "LINK_SECRET_FILE": self.file_holding(packaged + "\n")}, NEW_SECRET)]
        for what, env, secret in cases:
            with self.subTest(what), self.start(**env) as service:
                lines = service.log_lines()
                warnings = [line for line in lines if line.startswith("[WARN]")]
                started = [i for i, line in enumerate(lines) if "started and listen on port" in line]
                if secret is None:
                    self.assertEqual(warnings[1:], [UNSIGNED_WARNING])  # the SOAP sign-in's line first
                    self.assertEqual(lines.index(UNSIGNED_WARNING), started[0] + 2)
                    self.assertTrue(self.opens("/" + BOULANGERIE))
                else:
                    self.assertNotIn(UNSIGNED_WARNING, lines)
                    self.assertFalse(self.opens("/" + BOULANGERIE))
                    self.assertTrue(self.opens(linked(BOULANGERIE, secret)))
                    self.assertNotIn(secret, service.log())

    def test_an_unreadable_secret_file_stops_the_start_without_showing_a_secret(self):
        missing = os.path.join(self.folder, "none")
        cases = [(missing, f"'LINK_SECRET_FILE' doit nommer un fichier lisible (open {missing}: No such file"),
                 (self.file_holding("short-secret\n" + NEW_SECRET), "'LINK_SECRET_FILE' doit nommer un fichier qui "
                                                                     "contient un ou plusieurs secrets")]
        for path, said in cases:
            service = Service(settings(self.salesforce, self.teams, LINK_SECRET_FILE=path), wait=False)
            self.addCleanup(service.stop)
            self.assertEqual(service.wait_exit(), 1)
            self.assertIn(said, service.log_lines()[-1])
            self.assertNotIn(NEW_SECRET, service.log())
            self.assertNotIn("short-secret", service.log())


class InvalidSettings(unittest.TestCase):
    def test_invalid_new_settings_stop_the_start_without_showing_secrets(self):
        cases = [({"LINK_SECRET": NEW_SECRET + " tooshort"}, "'LINK_SECRET'"),
                 ({"FAILED_LOOKUP_LIMIT": "ten"}, "'FAILED_LOOKUP_LIMIT'"),
                 ({"FAILED_LOOKUP_LIMIT": "-1"}, "'FAILED_LOOKUP_LIMIT'"),
                 ({"TRUSTED_PROXIES": "10.0.0.0/8, proxy.example"}, "'proxy.example'")]
        for env, said in cases:
            service = Service(env=settings(None, None, **env), wait=False)
            try:
                self.assertEqual(service.wait_exit(), 1, env)
                lines = service.log_lines()
                self.assertEqual(len(lines), 2, lines)  # "No .env file to load", then the reason
                self.assertIn(said, lines[-1])
                self.assertIn("env.example", lines[-1])
                self.assertNotIn(NEW_SECRET, service.log())
            finally:
                service.stop()


if __name__ == "__main__":
    unittest.main()
