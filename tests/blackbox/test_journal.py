"""Standard error as systemd's journal: priorities as "<N>" and no time stamp when JOURNAL_STREAM
names the stream, the usual lines anywhere else."""
import os
import re
import threading
import time
import unittest

from harness import PeersCase, Service, port_open, request, settings, soap_warning

ACCOUNT = "0015g00000MbVqAAAV"
STAMP = re.compile(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
STARTED = "[INFO] Halmerine | Patchs started and listen on port {} ..."  # the port
RENEWAL_FAILED = "[ERROR] the Salesforce session could not be renewed"


class Journal(PeersCase):
    def setUp(self):
        self.salesforce.control("reset")
        self.service = None

    def tearDown(self):
        if self.service:
            self.service.stop()

    def run_service(self, journal_stream):
        """Starts the service with standard error a pipe read here; `journal_stream(st)` gives the
        variable's value from the pipe's fstat, or None to leave it unset. Starts, then fails a
        renewal, and gives every line written meanwhile."""
        read, write = os.pipe()
        env = settings(self.salesforce, self.teams)
        value = journal_stream(os.fstat(read))  # the read end is the same pipe as the write end
        if value is not None:
            env["JOURNAL_STREAM"] = value
        self.service = Service(env, wait=False, stderr=write)
        os.close(write)
        lines = []

        def drain():
            with os.fdopen(read, "rb") as pipe:
                for line in pipe:
                    lines.append(line.decode())

        threading.Thread(target=drain, daemon=True).start()

        def wait_for(text):
            deadline = time.time() + 20
            while not any(text in line for line in lines):
                self.assertIsNone(self.service.proc.poll(), lines)
                self.assertLess(time.time(), deadline, lines)
                time.sleep(0.05)

        wait_for(STARTED.format(self.service.port))
        while not port_open():
            time.sleep(0.05)
        # A renewal that fails for a passing reason is one [ERROR] line, and the service goes on.
        self.salesforce.control("behaviour", {"login": "reset"})
        self.salesforce.control("expire_sessions")
        self.assertEqual(request("GET", "/" + ACCOUNT)[0], 200)
        wait_for(RENEWAL_FAILED)
        return list(lines)

    def test_on_the_journal_each_line_has_its_priority_and_no_time(self):
        lines = self.run_service(lambda st: f"{st.st_dev}:{st.st_ino}")
        self.assertIn(f"<6>{STARTED.format(self.service.port)}\n", lines)
        self.assertIn(f"<4>{soap_warning()}\n", lines)
        self.assertTrue(any(line.startswith(f"<3>{RENEWAL_FAILED}") for line in lines), lines)
        for line in lines:
            self.assertRegex(line, r"^<[2-7]>")
            self.assertNotRegex(line, STAMP)

    def test_anywhere_else_the_lines_are_as_always(self):
        for name, value in [("unset", lambda st: None),
                            ("another inode", lambda st: f"{st.st_dev}:{st.st_ino + 1}"),
                            ("malformed", lambda st: f"{st.st_dev}-{st.st_ino}")]:
            with self.subTest(name):
                self.setUp()
                lines = self.run_service(value)
                for line in lines:
                    self.assertRegex(line, "^" + STAMP.pattern)
                texts = [line[20:] for line in lines]
                self.assertIn(f"{STARTED.format(self.service.port)}\n", texts)
                self.assertIn(f"{soap_warning()}\n", texts)
                self.assertTrue(any(text.startswith(RENEWAL_FAILED) for text in texts), texts)
                self.tearDown()


if __name__ == "__main__":
    unittest.main()
