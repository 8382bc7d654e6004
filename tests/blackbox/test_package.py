"""The Debian package: built by scripts/package, its files and control fields, and the unpacked
binary serving from the unpacked share folder against the stand-ins."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.parse

from harness import (PASSWORD, SANITIZED, SOURCE, TOKEN, USER, Peer, port_open, request, settings,
                     wait_port_free)

ACCOUNT = "0015g00000MbVqAAAV"
MARDI = "Mardi à partir de 04:00"


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        return re.search(r"project\(patchwindow VERSION (\S+)", f.read()).group(1)


def listing(folder):
    return sorted(os.listdir(os.path.join(SOURCE, folder)))


@unittest.skipIf(SANITIZED, "the package is built from the release build, not a sanitizer build")
class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run([os.path.join(SOURCE, "scripts", "package")], check=True, capture_output=True, timeout=1800)
        cls.deb = os.path.join(SOURCE, "build", f"patchwindow_{project_version()}_amd64.deb")
        cls.root = tempfile.mkdtemp(prefix="pw-package-")
        subprocess.run(["dpkg", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True, text=True,
                              check=True).stdout.strip()

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "patchwindow")
        self.assertEqual(self.field("Version"), project_version())
        self.assertEqual(self.field("Architecture"), "amd64")
        self.assertNotEqual(self.field("Maintainer"), "")
        self.assertNotEqual(self.field("Description"), "")
        # Computed from the binary's libraries, with their versions.
        depends = self.field("Depends")
        for library in ("libc6 (>=", "libcurl4 (>=", "libprometheus-cpp-core1.0", "libsystemd0", "libpugixml1v5",
                        "libboost-json1.81.0", "libboost-url1.81.0", "libstdc++6 (>="):
            self.assertIn(library, depends)
        conffiles = subprocess.run(f"dpkg-deb --ctrl-tarfile {self.deb} | tar -xO ./conffiles", shell=True,
                                   capture_output=True, text=True, check=True).stdout
        self.assertEqual(conffiles.split(), ["/etc/patchwindow/patchwindow.env"])
        # Nothing enables or starts the service on installation.
        members = subprocess.run(f"dpkg-deb --ctrl-tarfile {self.deb} | tar -t", shell=True, capture_output=True,
                                 text=True, check=True).stdout.split()
        self.assertEqual(sorted(m for m in members if m != "./"), ["./conffiles", "./control", "./md5sums"])

    def test_file_list(self):
        out = subprocess.run(["dpkg-deb", "-c", self.deb], capture_output=True, text=True, check=True).stdout
        files = {}
        for line in out.splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            if not mode.startswith("d"):
                files[path] = (mode, owner)
        expected = {"./usr/bin/patchwindow": ("-rwxr-xr-x", "root/root"),
                    "./lib/systemd/system/patchwindow.service": ("-rw-r--r--", "root/root"),
                    "./etc/patchwindow/patchwindow.env": ("-rw-r-----", "root/root")}
        for folder in ("templates", "public"):
            for name in listing(folder):
                expected[f"./usr/share/patchwindow/{folder}/{name}"] = ("-rw-r--r--", "root/root")
        self.assertEqual(files, expected)

    def test_the_unit_and_the_settings_file(self):
        with open(os.path.join(SOURCE, "packaging", "systemd", "patchwindow.service")) as f, \
                open(os.path.join(self.root, "lib", "systemd", "system", "patchwindow.service")) as g:
            self.assertEqual(g.read(), f.read())
        with open(os.path.join(SOURCE, "env.example")) as f:
            variables = re.findall(r"^([A-Z_]+)=", f.read(), re.M)
        with open(os.path.join(self.root, "etc", "patchwindow", "patchwindow.env")) as f:
            text = f.read()
        self.assertEqual(re.findall(r"^[^#\s].*$", text, re.M), [])  # every line blank or a comment
        self.assertEqual(re.findall(r"^#([A-Z_]+)=", text, re.M), variables)

    def test_the_unpacked_binary_serves_a_lookup_and_a_write_from_the_share_folder(self):
        salesforce = Peer("fake_salesforce.py", "--user", USER, "--password", PASSWORD, "--token", TOKEN)
        teams = Peer("fake_teams.py")
        wait_port_free()
        env = {k: v for k, v in os.environ.items() if not k.startswith(("SALESFORCE_", "TEAMS_", "APP_NAME"))}
        env.update(settings(salesforce, teams))
        share = os.path.join(self.root, "usr", "share", "patchwindow")
        log = tempfile.TemporaryFile()
        proc = subprocess.Popen([os.path.join(self.root, "usr", "bin", "patchwindow")], cwd=share, env=env,
                                stdout=subprocess.DEVNULL, stderr=log)
        try:
            deadline = time.time() + 20
            while not port_open() and proc.poll() is None and time.time() < deadline:
                time.sleep(0.05)
            self.assertTrue(port_open(), "the unpacked binary did not start")
            status, _, page = request("GET", "/" + ACCOUNT)
            self.assertEqual(status, 200)
            self.assertIn("Boulangerie", page.decode())
            body = urllib.parse.urlencode({"patch-preference": MARDI}).encode()
            status, _, page = request("POST", "/" + ACCOUNT, body,
                                      {"Content-Type": "application/x-www-form-urlencoded"})
            self.assertEqual(status, 200)
            self.assertIn("Votre choix est enregistré", page.decode())
            self.assertEqual(salesforce.control("state")["accounts"][ACCOUNT]["Server_Patch_Update_Preferences__c"],
                             MARDI)
            self.assertEqual(len(teams.control("notices")), 1)
            # The static files come from the share folder too.
            self.assertEqual(request("GET", "/public/style.css")[0], 200)
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(15), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            log.close()
            salesforce.stop()
            teams.stop()


if __name__ == "__main__":
    unittest.main()
