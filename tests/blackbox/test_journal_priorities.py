"""On the journal every failure's line is at error priority or higher, whatever its text says (the
client's "[salesforce]" lines, the French lines, a template's error), and the lines of a service
going as it should stay at information: `journalctl -p err` shows each failure, and nothing else."""
import os
import shutil
import signal
import tempfile
import threading
import time
import unittest
import urllib.parse

from harness import Service, SignInModesCase, port_open, request, settings

ACCOUNT = "0015g00000MbVqAAAV"  # in tools/sample_accounts.json
CLIENT_ID = "3MVG9.patchwindow-tests"
CLIENT_SECRET = "cl1ent-secret"
URLENCODED = {"Content-Type": "application/x-www-form-urlencoded"}
BROKEN_TEMPLATE = '{{define "base"}}\n{{if}}\n{{end}}'


def choose(port, value="Mardi à partir de 04:00"):
    body = urllib.parse.urlencode({"patch-preference": value}).encode()
    return request("POST", "/" + ACCOUNT, body, URLENCODED, port=port)[0]


class Run:
    """A service whose standard error is a pipe that JOURNAL_STREAM names, and the lines it wrote
    there, each split into its priority and its text."""

    def __init__(self, env, templates=None, dotenv=None):
        read, write = os.pipe()
        st = os.fstat(read)  # the read end is the same pipe as the write end
        env = dict(env, JOURNAL_STREAM=f"{st.st_dev}:{st.st_ino}")
        self.lines = []
        self.service = Service(env, templates=templates, dotenv=dotenv, wait=False, stderr=write)
        os.close(write)
        self.drained = threading.Thread(target=self._drain, args=(read,), daemon=True)
        self.drained.start()

    def _drain(self, read):
        with os.fdopen(read, "rb") as pipe:
            for line in pipe:
                self.lines.append(line.decode())

    def wait_for(self, text, timeout=20):
        deadline = time.time() + timeout
        while not any(text in line for line in self.lines):
            if self.service.proc.poll() is not None and not self.drained.is_alive():
                raise AssertionError(f"ended without {text!r}: {self.lines}")
            if time.time() > deadline:
                raise AssertionError(f"no {text!r} in {self.lines}")
            time.sleep(0.05)

    def wait_exit(self):
        status = self.service.wait_exit()
        self.drained.join(10)
        return status

    def priority_of(self, start):
        """The priority of the first line whose text starts with `start`."""
        for line in self.lines:
            if line[3:].startswith(start):
                return int(line[1])
        raise AssertionError(f"no line starts with {start!r}: {self.lines}")

    def priority_after(self, start):
        """The priority of the line that follows the first one starting with `start`."""
        texts = [line[3:] for line in self.lines]
        for i, text in enumerate(texts[:-1]):
            if text.startswith(start):
                return int(self.lines[i + 1][1])
        raise AssertionError(f"no line after one starting with {start!r}: {self.lines}")

    def stop(self):
        self.service.stop()


class JournalPriorities(SignInModesCase):
    client_id, client_secret = CLIENT_ID, CLIENT_SECRET

    def setUp(self):
        self.salesforce.control("reset")
        self.teams.control("reset")
        self.folder = tempfile.mkdtemp(prefix="pw-journal-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def run_service(self, env=None, **kwargs):
        run = Run(settings(self.salesforce, self.teams, NOTICE_RETRY_BASE_MS="30000", **(env or {})), **kwargs)
        self.addCleanup(run.stop)
        return run

    def started(self, run):
        run.wait_for("started and listen on port")
        deadline = time.time() + 20
        while not port_open(run.service.port):
            self.assertLess(time.time(), deadline, run.lines)
            time.sleep(0.05)

    # Each case makes one failure happen; `failed` are the starts of its lines, each of which must
    # reach the journal at error (3) or critical (2).
    def template_at_start(self):
        run = self.run_service(templates={"base.html": BROKEN_TEMPLATE})
        self.assertEqual(run.wait_exit(), 2)
        return run, ["template: base.html:2:"]

    def template_at_reload(self):
        run = self.run_service(templates={"base.html": '{{define "base"}}ok{{end}}'})
        self.started(run)
        with open(os.path.join(run.service.dir, "templates", "base.html"), "w") as f:
            f.write(BROKEN_TEMPLATE)
        run.service.proc.send_signal(signal.SIGHUP)
        run.wait_for("[ERROR] reload refused")
        return run, ["[ERROR] reload refused, the running templates and settings stay: template: base.html:2:"]

    def soap_sign_in_refused(self):
        run = self.run_service({"SALESFORCE_PWD": "wrong"})
        self.assertEqual(run.wait_exit(), 1)
        return run, ["[salesforce] request failed, 500", "[salesforce] Failed resp.body: ",
                     "Erreur à l'authentification pour"]

    def client_credentials_refused(self):
        run = self.run_service({"SALESFORCE_AUTH": "client_credentials", "SALESFORCE_CLIENT_ID": CLIENT_ID,
                                "SALESFORCE_CLIENT_SECRET": "wrong", "SALESFORCE_API_VERSION": "68.0"})
        self.assertEqual(run.wait_exit(), 1)
        return run, ["[salesforce] token request failed, status 400, invalid_client: invalid client credentials",
                     "Erreur à l'authentification pour"]

    def write_refused(self):
        run = self.run_service({"TEAMS_NOTIF_FORMAT": "workflows"})
        self.started(run)
        self.salesforce.control("behaviour", {"rest": "maintenance"})
        self.assertEqual(choose(run.service.port), 200)
        run.wait_for("failed to process http request,")
        return run, ["[salesforce] request failed, 503", "[salesforce] Failed resp.body: ",
                     "[salesforce] failed to process http request,"]

    def notice_refused(self):
        run = self.run_service()
        self.started(run)
        self.teams.control("behaviour", {"mode": "status:500:the channel is down"})
        self.assertEqual(choose(run.service.port), 200)
        run.wait_for("queued:")
        self.assertEqual(run.priority_after("Erreur pour la requete POST vers"), 3, run.lines)  # Teams's reply
        self.assertEqual(run.priority_of("[INFO] Teams notice"), 6, run.lines)  # queued: it goes on
        return run, ["Erreur pour la requete POST vers", "the channel is down"]

    def unreadable_choice_file(self):
        with open(os.path.join(self.folder, "garbage.choice"), "w") as f:
            f.write("not a choice\n")
        run = self.run_service({"CHOICE_SPOOL_DIR": self.folder})
        self.started(run)
        return run, ["[ERROR] choice outbox file garbage.choice cannot be read"]

    def renewal_failed(self):
        run = self.run_service()
        self.started(run)
        self.salesforce.control("behaviour", {"login": "reset"})
        self.salesforce.control("expire_sessions")
        self.assertEqual(request("GET", "/" + ACCOUNT, port=run.service.port)[0], 200)
        run.wait_for("[ERROR] the Salesforce session could not be renewed")
        return run, ["[salesforce] error occurred submitting request,",
                     "[ERROR] the Salesforce session could not be renewed"]

    def test_each_failure_reaches_the_journal_at_error_or_higher(self):
        for case in (self.template_at_start, self.template_at_reload, self.soap_sign_in_refused,
                     self.client_credentials_refused, self.write_refused, self.notice_refused,
                     self.unreadable_choice_file, self.renewal_failed):
            with self.subTest(case.__name__):
                self.setUp()
                run, failed = case()
                for start in failed:
                    self.assertLessEqual(run.priority_of(start), 3, (start, run.lines))
                for line in run.lines:
                    self.assertRegex(line, r"^<[2-7]>")

    def test_a_start_that_fails_ends_on_a_critical_line(self):
        for case in (self.template_at_start, self.soap_sign_in_refused, self.client_credentials_refused):
            with self.subTest(case.__name__):
                self.setUp()
                run, _ = case()
                self.assertTrue(run.lines[-1].startswith("<2>"), run.lines)

    def test_an_ignored_env_file_is_a_warning(self):
        run = self.run_service(dotenv="A=1\nbad line\n")
        self.started(run)
        self.assertEqual(run.priority_of("No .env file to load"), 4)

    def test_a_service_that_goes_as_it_should_writes_information_and_warnings_only(self):
        run = self.run_service()
        self.started(run)
        self.assertEqual(run.priority_of("No .env file to load"), 6)  # no file: nothing was ignored
        self.assertEqual(run.priority_of("[salesforce] User "), 6)
        self.assertEqual(run.priority_of("[INFO] Halmerine | Patchs started and listen on port"), 6)
        self.assertEqual(run.priority_of("[WARN] signing in with the SOAP login"), 4)
        self.assertEqual(choose(run.service.port), 200)
        deadline = time.time() + 10
        while not self.teams.control("notices") and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.teams.control("notices")[0]["mode"], "ok")
        self.assertEqual([line for line in run.lines if not line.startswith(("<4>", "<6>"))], [])


if __name__ == "__main__":
    unittest.main()
