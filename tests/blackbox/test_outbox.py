"""The Teams notice outbox: a notice whose first try fails for a passing reason is kept in the
spool folder and delivered later, with its exact bytes, on the retry schedule."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

from harness import BINARY, Peer, PeersCase, Service, free_address, request, settings

ACCOUNT = "0015g00000MbVqAAAV"
OTHER = "0015g00000NxR2TAAV"
ACCOUNTS = [ACCOUNT, OTHER, "0015g00000Q4hLmAAJ", "0015g00000Tz8KaAAJ"]
CHOICE = "Mardi à partir de 04:00"
FORM = urllib.parse.urlencode({"patch-preference": CHOICE}).encode()
URLENCODED = {"Content-Type": "application/x-www-form-urlencoded"}
ABOUT = f"Teams notice for account {ACCOUNT} ({CHOICE})"


def wait_for(condition, timeout, step=0.1):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


class Outbox(PeersCase):
    def setUp(self):
        self.teams.control("reset")
        self.scratch = tempfile.mkdtemp(prefix="pw-outbox-")
        self.services = []

    def tearDown(self):
        for service in self.services:
            service.stop()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def start(self, **extra):
        service = Service(settings(self.salesforce, self.teams, **extra))
        self.services.append(service)
        return service

    def post(self, limit=20, account=ACCOUNT):
        started = time.time()
        status, _, body = request("POST", "/" + account, FORM, URLENCODED, timeout=limit)
        self.assertEqual(status, 200)
        self.assertIn("Votre choix est enregistré", body.decode())
        return time.time() - started

    def notices(self):
        return self.teams.control("notices")

    def delivered(self):
        return [n for n in self.notices() if n["mode"] == "ok"]

    def pending_files(self, spool):
        """The queued notices (a write cut short by a kill leaves a .tmp- file, which is not one)."""
        if not os.path.isdir(spool):
            return []
        return sorted(name for name in os.listdir(spool) if name.endswith(".notice") and not name.startswith(".tmp-"))

    def assert_spool_empties(self, spool):
        """A delivered notice's file goes once the service has read Teams' answer and logged the
        delivery: a moment after Teams has the notice and the log has its line."""
        self.assertTrue(wait_for(lambda: not self.pending_files(spool), 5), self.pending_files(spool))

    def next_try_at(self, spool):
        """When the one pending notice is due, in seconds since the epoch, as its file says."""
        (name,) = self.pending_files(spool)
        with open(os.path.join(spool, name), "rb") as f:
            head = f.read().split(b"\n\n", 1)[0].decode()
        (line,) = [line for line in head.splitlines() if line.startswith("next-try-at-ms ")]
        return int(line.split(" ", 1)[1]) / 1000

    def reference_body(self, service):
        """The bytes of this account's notice, as a first try that succeeds sends them."""
        self.teams.control("reset")
        self.post()
        (body,) = [n["body"] for n in self.notices()]
        self.teams.control("reset")
        return body

    def assert_one_line(self, service, text):
        lines = [line for line in service.log_lines() if text in line]
        self.assertEqual(len(lines), 1, service.log())
        return lines[0]

    def tries_of(self, spool):
        """The tries made of the one pending notice, as its file says (0 when there is none)."""
        names = self.pending_files(spool)
        if len(names) != 1:
            return 0
        with open(os.path.join(spool, names[0]), "rb") as f:
            head = f.read().split(b"\n\n", 1)[0].decode()
        return int(next((line.split(" ", 1)[1] for line in head.splitlines() if line.startswith("tries ")), 0))

    def test_a_webhook_down_for_two_tries_then_back_gets_one_delivery_with_the_first_bytes(self):
        # The schedule of the service (retries 30 s and 90 s after the first try) made 30 times
        # shorter: retries 1 s and 3 s after it. The webhook is down until the second try has failed.
        service = self.start(NOTICE_RETRY_BASE_MS="1000")
        expected = self.reference_body(service)
        port = urllib.parse.urlsplit(self.teams.url).port
        self.teams.stop()
        down = time.time()
        try:
            self.assertLess(self.post(), 4)
            spool = os.path.join(service.dir, "spool")
            (name,) = self.pending_files(spool)
            with open(os.path.join(spool, name), "rb") as f:
                self.assertTrue(f.read().endswith(b"\n\n" + expected.encode()))
            self.assertEqual(os.stat(spool).st_mode & 0o777, 0o700)
            self.assert_one_line(service, f'[ERROR] Post "http://127.0.0.1:{port}": ')
            self.assertIn(f"[INFO] {ABOUT} queued: ", self.assert_one_line(service, "queued"))
            self.assertTrue(wait_for(lambda: self.tries_of(spool) >= 2, 10, 0.05), service.log())
        finally:
            self.__class__.teams = Peer("fake_teams.py", "--port", str(port))
        self.assertTrue(wait_for(self.notices, 10, 0.1), service.log())
        time.sleep(1)  # a second delivery would have come by now
        notices = self.notices()
        self.assertEqual([n["body"] for n in notices], [expected])
        self.assertGreaterEqual(notices[0]["at"] - down, 2.8)
        self.assertTrue(wait_for(lambda: f"[INFO] {ABOUT} delivered after 3 tries" in service.log_lines(), 5))
        self.assert_spool_empties(spool)
        self.assertNotIn("SECRET-WEBHOOK-PATH", service.log())

    def test_a_notice_pending_when_the_process_is_killed_is_delivered_after_the_restart(self):
        env = {"NOTICE_SPOOL_DIR": os.path.join(self.scratch, "spool"), "NOTICE_RETRY_BASE_MS": "1000"}
        first = self.start(**env)
        self.teams.control("behaviour", {"mode": "status:503:busy"})
        self.post()
        self.assertTrue(wait_for(lambda: len(self.notices()) >= 2, 10))  # one retry too, still pending
        first.proc.kill()
        first.proc.wait()
        self.assertEqual(len(self.pending_files(env["NOTICE_SPOOL_DIR"])), 1)
        # The kill may come after a later try than the second, with a longer wait before the next.
        due = self.next_try_at(env["NOTICE_SPOOL_DIR"])
        self.teams.control("behaviour", {"mode": "ok"})
        second = self.start(**env)
        self.assertTrue(wait_for(self.delivered, max(0.0, due - time.time()) + 10),
                        f"{second.log()}\nnotices: {[(n['at'], n['mode']) for n in self.notices()]}")
        time.sleep(1.5)
        bodies = [n["body"] for n in self.notices()]
        self.assertEqual(len(self.delivered()), 1)
        self.assertEqual(len(set(bodies)), 1, "every try carries the same bytes")
        self.assertIn(f"[INFO] 1 Teams notice(s) pending in {env['NOTICE_SPOOL_DIR']}/, delivery resumes",
                      second.log_lines())
        self.assertIn(f"[INFO] {ABOUT} delivered after {len(bodies)} tries", second.log_lines())
        self.assert_spool_empties(env["NOTICE_SPOOL_DIR"])

    def test_sigterm_stops_the_sender_between_tries_and_the_notice_waits_on_disk(self):
        env = {"NOTICE_SPOOL_DIR": os.path.join(self.scratch, "spool"), "NOTICE_RETRY_BASE_MS": "1000"}
        first = self.start(**env)
        self.teams.control("behaviour", {"mode": "status:503:busy"})
        self.post()
        stopping = time.time()
        first.proc.send_signal(signal.SIGTERM)
        self.assertEqual(first.wait_exit(10), 0)
        self.assertLess(time.time() - stopping, 3)
        self.assertEqual(len(self.notices()), 1, "no try after the stop")
        self.assertEqual(len(self.pending_files(env["NOTICE_SPOOL_DIR"])), 1)
        self.teams.control("behaviour", {"mode": "ok"})
        second = self.start(**env)
        self.assertTrue(wait_for(self.delivered, 10), second.log())
        self.assert_spool_empties(env["NOTICE_SPOOL_DIR"])

    def test_a_429_with_retry_after_2_is_not_tried_again_for_2_s(self):
        service = self.start(NOTICE_RETRY_BASE_MS="500")
        self.teams.control("behaviour", {"mode": "status:429:", "headers": {"Retry-After": "2"}})
        self.post()
        self.assertIn("queued: HTTP 429; next try in 2.0 s", self.assert_one_line(service, "queued"))
        self.teams.control("behaviour", {"mode": "ok"})
        self.assertTrue(wait_for(self.delivered, 10), service.log())
        first, second = self.notices()
        self.assertGreaterEqual(second["at"] - first["at"], 2.0)
        self.assertEqual(first["body"], second["body"])

    def test_a_notice_told_to_wait_a_day_does_not_delay_one_that_is_due(self):
        service = self.start(NOTICE_RETRY_BASE_MS="500")
        spool = os.path.join(service.dir, "spool")
        self.teams.control("behaviour", {"mode": "status:429:", "headers": {"Retry-After": "86400"}})
        self.post()
        self.teams.control("behaviour", {"mode": "status:503:busy"})
        self.post(account=OTHER)
        self.teams.control("behaviour", {"mode": "ok"})
        self.assertTrue(wait_for(self.delivered, 10), service.log())
        time.sleep(1)  # two more retries of the second would have come by now
        notices = self.notices()
        self.assertEqual([n["mode"] for n in notices[:2]], ["status:429:", "status:503:busy"])
        self.assertEqual([n["mode"] for n in notices].count("ok"), 1)
        self.assertEqual(len({n["body"] for n in notices[1:]}), 1, "after its first try, only the second is sent")
        self.assertNotEqual(notices[0]["body"], notices[1]["body"])
        self.assertTrue(wait_for(lambda: any(f"account {OTHER} " in l and "delivered after 2 tries" in l
                                             for l in service.log_lines()), 5), service.log())
        self.assertGreater(self.next_try_at(spool), time.time() + 86000, "the first still waits for its day")

    def test_a_full_spool_queues_no_further_notice_and_says_so_once(self):
        service = self.start(NOTICE_SPOOL_LIMIT="3", METRICS_ADDRESS=free_address())
        self.teams.control("behaviour", {"mode": "status:429:", "headers": {"Retry-After": "3600"}})
        for account in ACCOUNTS:
            self.assertLess(self.post(account=account), 4)
        self.assertEqual(len(self.notices()), 4, "every first try is made")
        spool = os.path.join(service.dir, "spool")
        self.assertEqual(len(self.pending_files(spool)), 3)
        refused = [line for line in service.log_lines() if line.startswith("[ERROR]") and "Teams notice" in line]
        self.assertEqual(refused, [f"[ERROR] Teams notice for account {ACCOUNTS[3]} ({CHOICE}) could not be queued: "
                                   "the spool holds 3 notices, its limit (NOTICE_SPOOL_LIMIT)"])
        with urllib.request.urlopen(f"http://127.0.0.1:{service.metrics_port}/metrics", timeout=10) as reply:
            metrics = reply.read().decode()
        self.assertIn('patchwindow_teams_notices_dropped_total{reason="spool_full"} 1\n', metrics)

    def test_an_invalid_spool_limit_stops_the_start(self):
        for value in ("0", "ten", "1000001"):
            with self.subTest(value):
                wrong = Service(settings(self.salesforce, self.teams, NOTICE_SPOOL_LIMIT=value), wait=False)
                try:
                    self.assertEqual(wrong.wait_exit(), 1)
                    self.assertIn("'NOTICE_SPOOL_LIMIT'", wrong.log_lines()[-1])
                finally:
                    wrong.stop()

    def test_a_400_is_logged_as_always_and_never_tried_again(self):
        service = self.start(NOTICE_RETRY_BASE_MS="200")
        self.teams.control("behaviour", {"mode": "status:400:Bad payload received by generic incoming webhook."})
        self.post()
        time.sleep(1)  # two retries would have come by now
        self.assertEqual(len(self.notices()), 1)
        lines = service.log_lines()
        at = lines.index(f"Erreur pour la requete POST vers '{self.teams.url}' code de retour HTTP : 400")
        self.assertEqual(lines[at + 1], "Bad payload received by generic incoming webhook.")
        self.assertFalse([line for line in lines if "Teams notice" in line], lines)
        self.assertEqual(self.pending_files(os.path.join(service.dir, "spool")), [])

    def test_a_webhook_that_never_answers_costs_the_page_3_s_and_gets_the_notice_after_its_try_ends(self):
        # A try has 60 s to its end: 5 s here.
        service = self.start(NOTICE_RETRY_BASE_MS="500", NOTICE_TRY_TIMEOUT_MS="5000")
        spool = os.path.join(service.dir, "spool")
        self.teams.control("behaviour", {"mode": "hang"})
        elapsed = self.post()
        self.assertLess(elapsed, 4)
        self.assertGreaterEqual(elapsed, 2.9)
        # The page went on, the try did not: its notice waits on disk meanwhile.
        self.assertEqual(len(self.pending_files(spool)), 1)
        self.assertEqual(len(self.notices()), 1)
        self.assertTrue(wait_for(lambda: any("[ERROR] Post" in l for l in service.log_lines()), 10), service.log())
        self.assertIn("Operation timed out after 5", self.assert_one_line(service, "[ERROR] Post"))
        self.teams.control("behaviour", {"mode": "ok"})
        self.assertTrue(wait_for(self.delivered, 20), service.log())
        time.sleep(2)
        notices = self.notices()
        self.assertEqual(len(self.delivered()), 1)
        self.assertEqual({n["body"] for n in notices}, {notices[0]["body"]})
        self.assertTrue(wait_for(lambda: any(f"{ABOUT} delivered after" in l for l in service.log_lines()), 5))
        self.assert_spool_empties(spool)

    def test_a_second_process_on_the_same_spool_refuses_to_start(self):
        service = self.start()
        env = dict(os.environ, **settings(self.salesforce, self.teams), PORT=str(service.port))  # the first's too
        second = subprocess.run([BINARY], cwd=service.dir, env=env, capture_output=True, timeout=20)
        self.assertEqual(second.returncode, 1)
        last = second.stderr.decode().splitlines()[-1][20:]
        self.assertEqual(last, 'Teams notice spool "spool" is locked by another process: run one process per '
                               'spool folder, or give each instance its own NOTICE_SPOOL_DIR')
        self.assertNotIn(b"authenticated", second.stderr, "it stops before signing in")
        self.assertEqual(request("GET", "/")[0], 200)

    def test_a_spool_that_cannot_be_written_leaves_one_error_line_per_notice_and_the_page_is_served(self):
        blocker = os.path.join(self.scratch, "file")
        with open(blocker, "w") as f:
            f.write("a file where the spool's parent folder should be")
        spool = os.path.join(blocker, "spool")
        service = self.start(NOTICE_SPOOL_DIR=spool)
        self.assertIn(f"[ERROR] Teams notice spool cannot be used: mkdir {spool}: Not a directory",
                      service.log_lines())
        self.teams.control("behaviour", {"mode": "status:503:busy"})
        for _ in range(2):
            self.assertLess(self.post(), 4)
        errors = [line for line in service.log_lines() if "could not be queued" in line]
        self.assertEqual(errors, [f"[ERROR] {ABOUT} could not be queued: mkdir {spool}: Not a directory"] * 2)

    def test_both_notice_formats_go_through_the_outbox(self):
        for kind in ("connector", "workflows"):
            with self.subTest(kind):
                self.teams.control("reset")
                service = self.start(TEAMS_NOTIF_FORMAT=kind, NOTICE_RETRY_BASE_MS="500")
                expected = self.reference_body(service)
                self.assertEqual(json.loads(expected).get("type"), "message" if kind == "workflows" else None)
                self.teams.control("behaviour", {"mode": "status:502:"})
                self.post()
                self.teams.control("behaviour", {"mode": "ok"})
                self.assertTrue(wait_for(self.delivered, 10), service.log())
                self.assertEqual([n["body"] for n in self.notices()], [expected, expected])
                self.assertTrue(wait_for(lambda: f"[INFO] {ABOUT} delivered after 2 tries" in service.log_lines(), 5))
                service.stop()


if __name__ == "__main__":
    unittest.main()
