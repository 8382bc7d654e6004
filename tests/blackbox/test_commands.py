"""The commands of the binary: check, --version, --help, and arguments it does not know."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import (BINARY, SOURCE, UNSIGNED_WARNING, USER, PeersCase, free_address, free_port, port_of, port_open,
                     settings, soap_warning)


class Deployment:
    """A working directory laid out as for the service, and the environment to run the binary with:
    a free port of its own unless `env` sets PORT (`port`, and `metrics_port` from METRICS_ADDRESS)."""

    def __init__(self, env, templates=None, dotenv=None):
        self.dir = tempfile.mkdtemp(prefix="pw-blackbox-")
        os.mkdir(os.path.join(self.dir, "templates"))
        if templates is None:
            templates = {}
            for name in os.listdir(os.path.join(SOURCE, "templates")):
                with open(os.path.join(SOURCE, "templates", name)) as f:
                    templates[name] = f.read()
        for name, text in templates.items():
            with open(os.path.join(self.dir, "templates", name), "w") as f:
                f.write(text)
        shutil.copytree(os.path.join(SOURCE, "public"), os.path.join(self.dir, "public"))
        if dotenv is not None:
            with open(os.path.join(self.dir, ".env"), "w") as f:
                f.write(dotenv)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("SALESFORCE_", "TEAMS_", "APP_NAME")) and not k.lower().endswith("_proxy")
                    and k not in ("PORT", "METRICS_ADDRESS")}
        self.env.update(env)
        if "PORT" not in env:
            self.env["PORT"] = str(free_port())
        self.port = port_of("x:" + self.env["PORT"])
        self.metrics_port = port_of(self.env.get("METRICS_ADDRESS"))

    def run(self, *args):
        """(status, standard output, standard error) of the binary run with `args` until it ends."""
        r = subprocess.run([BINARY, *args], cwd=self.dir, env=self.env, capture_output=True, timeout=60)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def log_lines(stderr):
    return [line[20:] for line in stderr.splitlines()]


def tries_as_one(lines):
    """The lines of a first sign-in retried for a while, with the tries after the first left out:
    how many fit in the while depends on the machine's pace."""
    retried = [i for i, line in enumerate(lines) if "sign-in failed for a passing reason" in line]
    ended = [i for i, line in enumerate(lines) if "sign-in still fails" in line]
    if not retried or not ended:
        return lines
    return lines[:retried[0] + 1] + lines[ended[0]:]


class Check(PeersCase):
    def setUp(self):
        self.salesforce.control("reset")
        self.teams.control("reset")

    def test_check_signs_in_and_writes_configuration_ok_without_posting(self):
        deployment = Deployment(settings(self.salesforce, self.teams, METRICS_ADDRESS=free_address(),
                                         LISTEN_ADDRESS="127.0.0.1"))
        self.addCleanup(deployment.remove)
        status, out, err = deployment.run("check")
        self.assertEqual(status, 0, err)
        self.assertEqual(out.splitlines()[-1], "configuration OK")
        self.assertFalse(port_open(deployment.port) or port_open(deployment.metrics_port))  # bound and released
        self.assertEqual(log_lines(err), ["No .env file to load", f"[salesforce] User {USER} authenticated.",
                                          soap_warning(), UNSIGNED_WARNING])
        self.assertEqual(self.salesforce.control("state")["logins"], 1)
        self.assertEqual(self.teams.control("notices"), [])

    def test_check_warns_of_unsigned_links_only_without_a_secret(self):
        deployment = Deployment(settings(self.salesforce, self.teams))
        self.addCleanup(deployment.remove)
        path = os.path.join(deployment.dir, "link-secret")
        for text, warned in (("\n", True), ("s" * 64 + "\n", False)):
            with open(path, "w") as f:
                f.write(text)
            deployment.env["LINK_SECRET_FILE"] = path
            status, out, err = deployment.run("check")
            self.assertEqual(status, 0, err)
            self.assertEqual(log_lines(err).count(UNSIGNED_WARNING), 1 if warned else 0, err)
            self.assertNotIn("s" * 64, err + out)

    def test_each_start_up_failure_gives_the_services_message_and_status(self):
        full = settings(self.salesforce, self.teams)
        without_pwd = {k: v for k, v in full.items() if k != "SALESFORCE_PWD"}
        cases = [
            ("no templates", dict(env=full, templates={}), 2),
            ("a template that does not parse", dict(env=full, templates={"base.html": "{{if}}"}), 2),
            ("a missing variable", dict(env=without_pwd), 1),
            ("a missing variable, .env invalid", dict(env={}, dotenv="bad line\n"), 1),
            ("an unknown notice format", dict(env=dict(full, TEAMS_NOTIF_FORMAT="x")), 1),
            ("a port of the wrong form", dict(env=dict(full, PORT="70000")), 1),
            ("an address of the wrong form", dict(env=dict(full, LISTEN_ADDRESS="eth0")), 1),
            ("a metrics address of the wrong form", dict(env=dict(full, METRICS_ADDRESS="9464")), 1),
            ("a refused sign-in", dict(env=dict(full, SALESFORCE_PWD="wrong")), 1),
            # An outage passes: the first sign-in is tried again for 2 minutes, 0.2 s here.
            ("an unreachable Salesforce", dict(env=dict(full, SALESFORCE_URL="http://127.0.0.1:9",
                                                         SIGNIN_PATIENCE_MS="200")), 1),
        ]
        for name, kwargs, status in cases:
            with self.subTest(name):
                deployment = Deployment(**kwargs)
                try:
                    served, checked = deployment.run(), deployment.run("check")
                finally:
                    deployment.remove()
                self.assertEqual(served[0], status, served[2])
                self.assertEqual(checked[0], status)
                self.assertEqual(checked[1], "")  # no "configuration OK"
                # The same text; the log lines' times may differ, and so may the milliseconds that
                # libcurl reports a failed connection took and the wait left before the next try.
                same = (lambda e: e) if status == 2 else (lambda e: tries_as_one(
                    [re.sub(r"next try in [\d.]+ s", "next try in N s", re.sub(r"after \d+ ms", "after N ms", line))
                     for line in log_lines(e)]))
                # `check` also names the line of a .env that does not parse.
                explained = [line for line in log_lines(checked[2]) if line.startswith("[ERROR] .env: line ")]
                self.assertEqual(len(explained), 1 if ".env invalid" in name else 0, checked[2])
                shown = "".join(line + "\n" for line in checked[2].splitlines() if "[ERROR] .env: line " not in line)
                self.assertEqual(same(shown), same(served[2]))
                self.assertNotEqual(checked[2], "")
        self.assertEqual(self.teams.control("notices"), [])


class Version(unittest.TestCase):
    def test_version_is_the_projects_with_the_commit_when_known(self):
        out = subprocess.run([BINARY, "--version"], capture_output=True, text=True, check=True).stdout
        with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
            version = re.search(r"project\(patchwindow VERSION (\S+)", f.read()).group(1)
        m = re.fullmatch(r"patchwindow (\S+)(?: \(commit ([0-9a-f]{7,40})\))?\n", out)
        self.assertIsNotNone(m, out)
        self.assertEqual(m.group(1), version)
        if os.path.isdir(os.path.join(SOURCE, ".git")) or os.path.isfile(os.path.join(SOURCE, ".git")):
            # A git checkout: the commit is one of its own.
            self.assertIsNotNone(m.group(2), out)
            found = subprocess.run(["git", "-C", SOURCE, "cat-file", "-t", m.group(2)], capture_output=True, text=True)
            self.assertEqual(found.stdout.strip(), "commit")


class Help(unittest.TestCase):
    def test_help_lists_the_commands_and_every_variable_of_env_example(self):
        out = subprocess.run([BINARY, "--help"], capture_output=True, text=True, check=True).stdout
        for command in ("check", "--version", "--help"):
            self.assertRegex(out, rf"\n  {re.escape(command)} +\S")
        with open(os.path.join(SOURCE, "env.example")) as f:
            variables = re.findall(r"^([A-Z_]+)=", f.read(), re.M)
        self.assertGreaterEqual(len(variables), 11)
        for name in variables:
            self.assertRegex(out, rf"\n  {name} +\S", name)

    def test_an_unknown_command_or_a_stray_argument_gives_the_usage_and_status_2(self):
        for args, first in ((["serve"], "patchwindow: unknown command 'serve'"),
                            (["check", "now"], "patchwindow: 'check' takes no arguments other than --notify or --offline")):
            with self.subTest(args=args):
                port = free_port()
                r = subprocess.run([BINARY, *args], capture_output=True, text=True, timeout=10,
                                   env=dict(os.environ, PORT=str(port)))
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.startswith(first + "\n\nUsage: patchwindow [command]"), r.stderr)
                self.assertFalse(port_open(port))


if __name__ == "__main__":
    unittest.main()
