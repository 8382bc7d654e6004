"""A notice is sent once: a slow webhook's first try is not cut short and tried again, a redirect
leaves the webhook's origin never, the spool trusts neither its folder nor a planted link, and
/readyz tells of a spool that cannot be written."""
import errno
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from harness import BINARY, Peer, PeersCase, Service, free_address, request, settings
from test_metrics import scrape

ACCOUNTS = ["0015g00000MbVqAAAV", "0015g00000NxR2TAAV"]
CHOICE = "Mardi à partir de 04:00"
FORM = urllib.parse.urlencode({"patch-preference": CHOICE}).encode()
URLENCODED = {"Content-Type": "application/x-www-form-urlencoded"}
UNSAFE = "can be written by group or others (mode 0777): a spool folder must be writable by its owner alone (chmod 700)"


def wait_for(condition, timeout, step=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


def can_mount_tmpfs():
    """Whether a service can be given a small file system of its own (a user and mount namespace)."""
    try:
        return subprocess.run(["unshare", "-rm", "--", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs /mnt"],
                              capture_output=True, timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


class OnSmallDisk(Service):
    """The service in a mount namespace of its own, its working folder's `state/` a 64 KiB tmpfs,
    which the test reaches through /proc/<pid>/root (the process's view of the mounts)."""

    def _start(self):
        self.log_file = open(self.log_path, "wb")
        script = 'mkdir -p state && mount -t tmpfs -o size=64k tmpfs state && exec "$0"'
        self.proc = subprocess.Popen(["unshare", "-rm", "--", "sh", "-c", script, BINARY], cwd=self.dir,
                                     env=self.env, stdout=subprocess.DEVNULL, stderr=self.log_file)

    def state(self):
        return f"/proc/{self.proc.pid}/root{self.dir}/state"


class NoticeOnce(PeersCase):
    def setUp(self):
        self.teams.control("reset")
        self.scratch = tempfile.mkdtemp(prefix="pw-notice-once-")
        self.services = []

    def tearDown(self):
        for service in self.services:
            service.stop()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def start(self, kind=Service, **extra):
        service = kind(settings(self.salesforce, self.teams, **extra))
        self.services.append(service)
        return service

    def post(self, account=ACCOUNTS[0]):
        status, _, body = request("POST", "/" + account, FORM, URLENCODED, timeout=20)
        self.assertEqual(status, 200)
        self.assertIn("Votre choix est enregistré", body.decode())
        return time.time()

    def notices(self, peer=None):
        return (peer or self.teams).control("notices")

    def spooled(self, spool):
        return sorted(n for n in os.listdir(spool) if n.endswith(".notice") and not n.startswith(".tmp-"))

    def test_a_webhook_answering_in_4_s_or_in_11_s_gets_each_notice_exactly_once(self):
        # A retry, were one made, would come 0.2 s after a failure.
        service = self.start(NOTICE_RETRY_BASE_MS="200", NOTICE_SPOOL_DIR=os.path.join(self.scratch, "spool"))
        self.teams.control("behaviour", {"mode": "ok", "delays": [4, 11]})
        pages = {}
        threads = [threading.Thread(target=lambda a=a: pages.update({a: self.post(a)})) for a in ACCOUNTS]
        for thread in threads:
            thread.start()
            time.sleep(0.3)  # the first account's notice is the one answered in 4 s
        for thread in threads:
            thread.join()
        self.assertEqual(sorted(pages), sorted(ACCOUNTS), service.log())
        self.assertTrue(wait_for(lambda: all(n["answered_at"] for n in self.notices()), 20), service.log())
        time.sleep(1)  # retries, were any made, would have come by now
        notices = self.notices()
        self.assertEqual(len(notices), 2, [(n["at"], n["answered_at"]) for n in notices])
        for account in ACCOUNTS:
            (notice,) = [n for n in notices if account in n["body"]]
            # The page went on before Teams answered: it did not wait for the whole try.
            self.assertLess(pages[account], notice["answered_at"], account)
        lines = service.log_lines()
        self.assertFalse([line for line in lines if "Post" in line or "queued" in line or "Erreur" in line], lines)
        self.assertEqual(self.spooled(os.path.join(self.scratch, "spool")), [], "no file is left")

    def test_a_notice_whose_try_a_kill_cut_short_is_sent_again_after_the_restart(self):
        # The one case of a notice sent twice: the kill comes while Teams may be taking it.
        env = {"NOTICE_SPOOL_DIR": os.path.join(self.scratch, "spool"), "NOTICE_RETRY_BASE_MS": "200"}
        first = self.start(**env)
        self.teams.control("behaviour", {"mode": "ok", "delays": [10]})
        self.post()
        (name,) = self.spooled(env["NOTICE_SPOOL_DIR"])
        with open(os.path.join(env["NOTICE_SPOOL_DIR"], name), "rb") as f:
            self.assertIn(b"\nlast-failure the first try had not ended\n", f.read())
        first.proc.kill()
        first.proc.wait()
        second = self.start(**env)
        self.assertTrue(wait_for(lambda: any(n["answered_at"] for n in self.notices()), 10), second.log())
        self.assertIn(f"[INFO] 1 Teams notice(s) pending in {env['NOTICE_SPOOL_DIR']}/, delivery resumes",
                      second.log_lines())
        bodies = [n["body"] for n in self.notices()]
        self.assertEqual(len(bodies), 2)
        self.assertEqual(bodies[0], bodies[1], "the same bytes")
        self.assertTrue(wait_for(lambda: not self.spooled(env["NOTICE_SPOOL_DIR"]), 5), second.log())

    def test_sigterm_waits_for_a_try_under_way_and_nothing_is_sent_again(self):
        env = {"NOTICE_SPOOL_DIR": os.path.join(self.scratch, "spool"), "NOTICE_RETRY_BASE_MS": "200"}
        first = self.start(**env)
        self.teams.control("behaviour", {"mode": "ok", "delays": [5]})
        self.post()
        self.assertEqual(len(self.spooled(env["NOTICE_SPOOL_DIR"])), 1)
        first.proc.send_signal(signal.SIGTERM)
        self.assertEqual(first.wait_exit(30), 0)
        (notice,) = self.notices()
        self.assertIsNotNone(notice["answered_at"], "the stop came after Teams' answer")
        self.assertEqual(self.spooled(env["NOTICE_SPOOL_DIR"]), [])
        second = self.start(**env)
        time.sleep(1)  # a notice left in the spool would be sent at once
        self.assertEqual(len(self.notices()), 1, second.log())

    def test_a_redirect_to_another_origin_is_refused_and_logged_and_nothing_reaches_it(self):
        other = Peer("fake_teams.py")  # another port on loopback: another origin
        try:
            service = self.start(NOTICE_RETRY_BASE_MS="200")
            port = urllib.parse.urlsplit(self.teams.url).port
            self.teams.control("behaviour", {"mode": f"redirect:307:{other.url}/webhookb2/ELSEWHERE"})
            self.post()
            refused = (f'[ERROR] Post "http://127.0.0.1:{port}": redirect to another origin refused: '
                       f"{other.url}")
            self.assertTrue(wait_for(lambda: refused in service.log_lines(), 10), service.log())
            self.assertTrue(wait_for(lambda: len(self.notices()) >= 3, 10), "the retries are refused as well")
            self.assertEqual(self.notices(other), [])
            self.assertNotIn("SECRET-WEBHOOK-PATH", service.log())
            self.assertNotIn("ELSEWHERE", service.log())
        finally:
            other.stop()

    def test_a_spool_folder_others_can_write_in_stops_the_start_and_nothing_in_it_is_sent(self):
        spool = os.path.join(self.scratch, "spool")
        os.mkdir(spool)
        os.chmod(spool, 0o777)
        body = '{"title":"planted","text":"planted"}'
        now = int(time.time() * 1000)
        with open(os.path.join(spool, f"{now:016d}-1-000000.notice"), "w") as f:
            f.write(f"patchwindow teams notice 1\nformat connector\naccount 001\nchoice x\nqueued-at-ms {now}\n"
                    f"tries 1\nnext-try-at-ms {now}\nlast-failure x\nbody-length {len(body)}\n\n{body}")
        service = Service(settings(self.salesforce, self.teams, NOTICE_SPOOL_DIR=spool), wait=False)
        self.services.append(service)
        self.assertEqual(service.wait_exit(), 1)
        self.assertEqual(service.log_lines()[-1], f'Teams notice spool "{spool}" {UNSAFE}')
        self.assertNotIn("authenticated", service.log(), "it stops before signing in")
        self.assertEqual(self.notices(), [])
        # `patchwindow check` says the same of it.
        check = subprocess.run([BINARY, "check"], cwd=service.dir, env=service.env, capture_output=True, timeout=30)
        self.assertEqual(check.returncode, 1)
        self.assertIn(f"it {UNSAFE}", check.stderr.decode())

    def test_a_planted_tmp_link_is_not_followed_and_its_target_is_unchanged(self):
        spool = os.path.join(self.scratch, "spool")
        service = self.start(NOTICE_RETRY_BASE_MS="500", NOTICE_SPOOL_DIR=spool)
        self.teams.control("behaviour", {"mode": "status:503:busy"})
        self.post()
        (name,) = self.spooled(spool)
        target = os.path.join(self.scratch, "precious")
        with open(target, "w") as f:
            f.write("precious")
        # The next failed try rewrites the notice's file through its temporary name.
        os.symlink(target, os.path.join(spool, ".tmp-" + name))
        self.assertTrue(wait_for(lambda: len(self.notices()) >= 3, 10), service.log())
        with open(target) as f:
            self.assertEqual(f.read(), "precious")
        self.assertFalse(os.path.islink(os.path.join(spool, ".tmp-" + name)))
        self.assertTrue(os.path.isfile(os.path.join(spool, name)) and not os.path.islink(os.path.join(spool, name)))
        self.assertNotIn("cannot be updated", service.log())
        self.teams.control("behaviour", {"mode": "ok"})
        self.assertTrue(wait_for(lambda: not self.spooled(spool), 10), service.log())
        self.assertEqual(len({n["body"] for n in self.notices()}), 1, "the notice is still the one queued")

    @unittest.skipUnless(can_mount_tmpfs(), "no user and mount namespace for a small file system")
    def test_a_full_disk_makes_readyz_answer_503_until_a_write_succeeds(self):
        service = self.start(OnSmallDisk, NOTICE_SPOOL_DIR="state/spool", NOTICE_RETRY_BASE_MS="200",
                             METRICS_ADDRESS=free_address())
        self.assertEqual(scrape("GET", "/readyz")[::2], (200, "ready\n"))
        filler = os.path.join(service.state(), "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while True:
                os.write(fd, b"\0" * 1024)
        except OSError as error:
            self.assertEqual(error.errno, errno.ENOSPC)
        finally:
            os.close(fd)
        self.teams.control("behaviour", {"mode": "status:503:busy"})
        self.post()
        status, _, text = scrape("GET", "/readyz")
        self.assertEqual(status, 503, text)
        self.assertTrue(text.startswith("not ready: the notice spool cannot be written (write state/spool/.tmp-"), text)
        self.assertTrue(text.endswith(": No space left on device)\n"), text)
        self.assertTrue([line for line in service.log_lines()
                         if "could not be queued: write state/spool/.tmp-" in line
                         and line.endswith(": No space left on device")], service.log())
        time.sleep(0.5)  # the sender's own probes fail as well meanwhile
        self.assertEqual(scrape("GET", "/readyz")[0], 503)
        os.remove(filler)
        # No notice comes: the sender's probe finds the room, at the schedule's first wait.
        self.assertTrue(wait_for(lambda: scrape("GET", "/readyz")[2] == "ready\n", 10), service.log())
        self.assertEqual([n for n in os.listdir(os.path.join(service.state(), "spool")) if n != "failed"], [])


if __name__ == "__main__":
    unittest.main()
