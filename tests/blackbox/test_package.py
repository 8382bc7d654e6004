"""The Debian package: the source package built by scripts/package with dpkg-buildpackage, its files
and control fields, lintian on the binary and the source package, the hardening of its binary,
its maintainer scripts (debhelper's and ours) in a scratch root and before a stand-in systemd, an
upgrade that keeps the operator's templates, and the unpacked binary serving from the unpacked
share folder against the stand-ins. The manual page lists what --help lists."""
import gzip
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.parse

from harness import (BINARY, PASSWORD, SANITIZED, SOURCE, TOKEN, UNSIGNED_WARNING, USER, Peer, free_port, port_open,
                     request, settings)

ACCOUNT = "0015g00000MbVqAAAV"
MARDI = "Mardi à partir de 04:00"


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        return re.search(r"project\(patchwindow VERSION (\S+)", f.read()).group(1)


def listing(folder):
    return sorted(os.listdir(os.path.join(SOURCE, folder)))


def git(*args):
    r = subprocess.run(["git", *args], cwd=SOURCE, capture_output=True, text=True, env={**os.environ, "TZ": "UTC"})
    return r.stdout.strip() if r.returncode == 0 else None


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, check=True, **kwargs).stdout


@unittest.skipIf(SANITIZED, "the package is built from the release build, not a sanitizer build")
class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The package comes from the build folder of the binary under test (build/ under ctest).
        out = subprocess.run([os.path.join(SOURCE, "scripts", "package"), os.path.dirname(os.path.abspath(BINARY))],
                             check=True, capture_output=True, text=True, timeout=1800).stdout
        cls.deb = out.splitlines()[-1]
        cls.root = tempfile.mkdtemp(prefix="pw-package-")
        subprocess.run(["dpkg", "-x", cls.deb, cls.root], check=True)
        cls.control = tempfile.mkdtemp(prefix="pw-control-")
        subprocess.run(["dpkg-deb", "-e", cls.deb, cls.control], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)
        shutil.rmtree(cls.control, ignore_errors=True)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True, text=True,
                              check=True).stdout.strip()

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "patchwindow")
        version = self.field("Version")
        self.assertEqual(os.path.basename(self.deb), f"patchwindow_{version}_amd64.deb")
        commit = git("rev-parse", "--short", "HEAD")
        if commit and "PW_PACKAGE_VERSION" not in os.environ:
            # The project's version, then the commit's time (UTC) and name: later commits sort higher.
            when = git("log", "-1", "--format=%cd", "--date=format-local:%Y%m%d.%H%M%S")
            self.assertEqual(version, f"{project_version()}+git{when}.{commit}")
            subprocess.run(["dpkg", "--compare-versions", version, "gt", project_version()], check=True)
        self.assertEqual(self.field("Architecture"), "amd64")
        self.assertRegex(self.field("Maintainer"), r"^[^<>@]+ <[^<>@\s]+@[^<>@\s]+\.[a-z]+>$")
        self.assertNotIn("localhost", self.field("Maintainer"))
        self.assertNotEqual(self.field("Description"), "")
        # Computed from the binary's libraries, with their versions.
        depends = self.field("Depends")
        for library in ("libc6 (>=", "libcurl4 (>=", "libprometheus-cpp-core1.0", "libsystemd0", "libpugixml1v5",
                        "libboost-json1.81.0", "libboost-url1.81.0", "libstdc++6 (>="):
            self.assertIn(library, depends)
        conffiles = subprocess.run(f"dpkg-deb --ctrl-tarfile {self.deb} | tar -xO ./conffiles", shell=True,
                                   capture_output=True, text=True, check=True).stdout
        self.assertEqual(conffiles.split(), ["/etc/patchwindow/patchwindow.env"])
        members = sorted(os.listdir(self.control))
        # No preinst: an upgrade does not stop the service before it replaces the files.
        self.assertEqual(members, ["conffiles", "control", "md5sums", "postinst", "postrm", "prerm"])
        for script in ("postinst", "postrm", "prerm"):
            self.assertEqual(os.stat(os.path.join(self.control, script)).st_mode & 0o777, 0o755, script)
            with open(os.path.join(self.control, script)) as f:
                text = f.read()
            # debhelper's parts (the prerm is ours alone: debhelper stops no unit that it does not
            # start), and nothing starts the service (what runs is tried below).
            self.assertEqual("# Automatically added by dh_installsystemd" in text, script != "prerm", script)
            self.assertNotIn("#DEBHELPER#", text, script)
            self.assertNotRegex(text, r"deb-systemd-invoke (start|restart)|systemctl (enable|start)")

    def test_the_source_package_and_the_upload_files_are_made_beside_the_deb(self):
        version = self.field("Version")
        folder = os.path.dirname(self.deb)
        for name in (f"patchwindow_{version}.dsc", f"patchwindow_{version}.tar.xz",
                     f"patchwindow_{version}_amd64.buildinfo", f"patchwindow_{version}_amd64.changes"):
            self.assertTrue(os.path.isfile(os.path.join(folder, name)), name)
        with open(os.path.join(folder, f"patchwindow_{version}_amd64.changes")) as f:
            changes = f.read()
        self.assertIn(f"\nVersion: {version}\n", changes)
        self.assertIn(os.path.basename(self.deb), changes)
        # The checked-in changelog names the project's version: a plain dpkg-buildpackage of a
        # clean checkout builds that one.
        released = run(["dpkg-parsechangelog", "-l", os.path.join(SOURCE, "debian", "changelog"), "-S", "Version"])
        self.assertEqual(released.strip().split("+")[0], project_version())

    def test_file_list(self):
        out = subprocess.run(["dpkg-deb", "-c", self.deb], capture_output=True, text=True, check=True).stdout
        files = {}
        for line in out.splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            if not mode.startswith("d"):
                files[path] = (mode, owner)
        expected = {"./usr/bin/patchwindow": ("-rwxr-xr-x", "root/root"),
                    "./lib/systemd/system/patchwindow.service": ("-rw-r--r--", "root/root"),
                    "./lib/systemd/system/patchwindow.socket": ("-rw-r--r--", "root/root"),
                    "./lib/systemd/system/patchwindow-metrics.socket": ("-rw-r--r--", "root/root"),
                    "./etc/patchwindow/patchwindow.env": ("-rw-r-----", "root/root")}
        for doc in ("./usr/share/doc/patchwindow/copyright", "./usr/share/doc/patchwindow/changelog.gz",
                    "./usr/share/doc/patchwindow/examples/env.example", "./usr/share/man/man8/patchwindow.8.gz",
                    "./usr/share/lintian/overrides/patchwindow", "./usr/share/doc/patchwindow/README.md",
                    "./usr/share/patchwindow/prometheus/patchwindow-rules.yml",
                    "./usr/share/patchwindow/prometheus/patchwindow-rules.test.yml",
                    "./usr/share/patchwindow/grafana/patchwindow.json"):
            expected[doc] = ("-rw-r--r--", "root/root")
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
        with open(os.path.join(SOURCE, "env.example")) as f, \
                open(os.path.join(self.root, "usr", "share", "doc", "patchwindow", "examples", "env.example")) as g:
            self.assertEqual(g.read(), f.read())
        for folder, name in (("prometheus", "patchwindow-rules.yml"), ("prometheus", "patchwindow-rules.test.yml"),
                             ("grafana", "patchwindow.json")):
            with open(os.path.join(SOURCE, "packaging", folder, name)) as f, \
                    open(os.path.join(self.root, "usr", "share", "patchwindow", folder, name)) as g:
                self.assertEqual(g.read(), f.read(), name)

    def test_every_commented_setting_can_be_uncommented_as_it_stands_under_the_unit(self):
        with open(os.path.join(self.root, "etc", "patchwindow", "patchwindow.env")) as f:
            commented = dict(re.findall(r"^#([A-Z_]+)=(.*)$", f.read(), re.M))
        with open(os.path.join(self.root, "lib", "systemd", "system", "patchwindow.service")) as f:
            unit = dict(re.findall(r"^Environment=([A-Z_]+)=(.*)$", f.read(), re.M))
        self.assertEqual(set(unit), {"NOTICE_SPOOL_DIR", "CHOICE_SPOOL_DIR", "TEMPLATES_OVERRIDE_DIR", "ENV_FILE", "LINK_SECRET_FILE"})
        for name, value in unit.items():
            # Uncommented, the settings file's value (which wins over the unit's) is the unit's own.
            value = value.replace("%d", "/run/credentials/patchwindow.service")
            self.assertEqual(commented[name], value, name)
        for name, value in commented.items():
            # The working directory is /usr/share/patchwindow, which the service may not write:
            # no path of the file is relative to it.
            if name.endswith(("_DIR", "_FILE")):
                self.assertTrue(value == "" or value.startswith("/"), f"{name}={value}")

    def test_the_changelog_names_the_package_version(self):
        with gzip.open(os.path.join(self.root, "usr", "share", "doc", "patchwindow", "changelog.gz"), "rt") as f:
            first = f.readline()
        self.assertEqual(first, f"patchwindow ({self.field('Version')}) unstable; urgency=medium\n")

    def test_lintian_reports_no_error_no_warning_and_nothing_pedantic_on_the_deb_and_the_source(self):
        dsc = os.path.join(os.path.dirname(self.deb), f"patchwindow_{self.field('Version')}.dsc")
        for package in (self.deb, dsc):
            with self.subTest(package=os.path.basename(package)):
                r = subprocess.run(["lintian", "--pedantic", "--fail-on", "error,warning,pedantic", package],
                                   capture_output=True, text=True, timeout=300)
                said = [line for line in r.stdout.splitlines() if line[:2] in ("E:", "W:", "P:")]
                self.assertEqual((r.returncode, said), (0, []), r.stdout + r.stderr)

    def test_the_binary_is_built_with_debian_hardening(self):
        binary = os.path.join(self.root, "usr", "bin", "patchwindow")
        dynamic = run(["readelf", "--wide", "--dynamic", binary])
        self.assertRegex(dynamic, r"\(FLAGS_1\)\s+Flags: .*\bNOW\b")  # BIND_NOW
        self.assertIn("GNU_RELRO", run(["readelf", "--wide", "--program-headers", binary]))
        symbols = run(["readelf", "--wide", "--dyn-syms", binary])
        self.assertIn("__stack_chk_fail", symbols)  # the stack protector
        self.assertRegex(symbols, r"__\w+_chk\b(?<!__stack_chk)")  # fortified functions

    def test_the_maintainer_scripts_in_a_scratch_root(self):
        # The scripts run as dpkg runs them, on a root named by DPKG_ROOT (where systemd is left alone).
        def script(root, name, *args):
            env = {**os.environ, "DPKG_ROOT": root, "DPKG_MAINTSCRIPT_PACKAGE": "patchwindow",
                   "DPKG_MAINTSCRIPT_NAME": name}
            subprocess.run(["sh", "-e", os.path.join(self.control, name), *args], env=env, check=True, timeout=60)

        for operator_files, etc_kept in (([], False), (["salesforce-key.pem"], True)):
            with self.subTest(operator_files=operator_files), tempfile.TemporaryDirectory(prefix="pw-root-") as root:
                unit = os.path.join(root, "lib", "systemd", "system", "patchwindow.service")
                os.makedirs(os.path.dirname(unit))
                for name in ("patchwindow.service", "patchwindow.socket", "patchwindow-metrics.socket"):
                    shutil.copy(os.path.join(self.root, "lib", "systemd", "system", name), os.path.dirname(unit))
                os.makedirs(os.path.join(root, "etc", "patchwindow"))
                for name in operator_files:
                    open(os.path.join(root, "etc", "patchwindow", name), "w").close()
                script(root, "postinst", "configure", "")
                # The operator enables the service, which then queues a notice in its state folder.
                link = os.path.join(root, "etc", "systemd", "system", "multi-user.target.wants", "patchwindow.service")
                os.makedirs(os.path.dirname(link))
                os.symlink("/lib/systemd/system/patchwindow.service", link)
                os.makedirs(os.path.join(root, "var", "lib", "private", "patchwindow", "spool"))
                open(os.path.join(root, "var", "lib", "private", "patchwindow", "spool", "notice"), "w").close()
                os.symlink("private/patchwindow", os.path.join(root, "var", "lib", "patchwindow"))

                script(root, "prerm", "remove")
                os.remove(unit)
                script(root, "postrm", "remove")
                # Removal keeps the enable link and the state, for a later installation.
                self.assertTrue(os.path.islink(link))
                self.assertTrue(os.path.isdir(os.path.join(root, "var", "lib", "patchwindow", "spool")))

                script(root, "postrm", "purge")
                self.assertFalse(os.path.lexists(link))
                self.assertFalse(os.path.lexists(os.path.join(root, "var", "lib", "patchwindow")))
                self.assertFalse(os.path.lexists(os.path.join(root, "var", "lib", "private", "patchwindow")))
                self.assertEqual(os.path.isdir(os.path.join(root, "etc", "patchwindow")), etc_kept)
                self.assertFalse(os.path.lexists(os.path.join(root, "etc", "patchwindow", "templates")))
                state = os.path.join(root, "var", "lib", "systemd", "deb-systemd-helper-enabled")
                self.assertEqual(os.listdir(state) if os.path.isdir(state) else [], [])

    def dpkg(self, root, *args):
        """dpkg on the scratch root `root`, with an empty database of its own: the maintainer scripts
        run as dpkg runs them for such a root (DPKG_ROOT set, systemd left alone), and the libraries
        that the package depends on, which that database does not list, are the host's."""
        os.makedirs(os.path.join(root, "var", "lib", "dpkg", "updates"), exist_ok=True)
        os.makedirs(os.path.join(root, "var", "lib", "dpkg", "info"), exist_ok=True)
        open(os.path.join(root, "var", "lib", "dpkg", "status"), "a").close()
        subprocess.run(["dpkg", f"--root={root}", "--force-script-chrootless", "--force-depends", "--log=/dev/null",
                        *args], check=True, capture_output=True, timeout=120)

    def older_package(self, folder):
        """The same package under a lower version, to upgrade from."""
        tree = os.path.join(folder, "tree")
        subprocess.run(["dpkg-deb", "-R", self.deb, tree], check=True)
        control = os.path.join(tree, "DEBIAN", "control")
        with open(control) as f:
            text = f.read()
        with open(control, "w") as f:
            f.write(re.sub(r"^Version: (.*)$", r"Version: \1~before", text, flags=re.M))
        older = os.path.join(folder, "older.deb")
        subprocess.run(["dpkg-deb", "--root-owner-group", "-b", tree, older], check=True, capture_output=True)
        return older

    def serve_from(self, root, secret_file, check, **extra):
        """Starts the installed binary with LINK_SECRET_FILE naming `secret_file`, as the unit hands
        it over, and calls check(log lines) once it serves."""
        salesforce = Peer("fake_salesforce.py", "--user", USER, "--password", PASSWORD, "--token", TOKEN)
        teams = Peer("fake_teams.py")
        self.port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith(("SALESFORCE_", "TEAMS_", "APP_NAME", "LINK_"))}
        env.update(settings(salesforce, teams, LINK_SECRET_FILE=secret_file, PORT=str(self.port), **extra))
        log = tempfile.NamedTemporaryFile(prefix="pw-log-")
        proc = subprocess.Popen([os.path.join(root, "usr", "bin", "patchwindow")],
                                cwd=os.path.join(root, "usr", "share", "patchwindow"), env=env,
                                stdout=subprocess.DEVNULL, stderr=log)
        try:
            deadline = time.time() + 20
            while not port_open(self.port) and proc.poll() is None and time.time() < deadline:
                time.sleep(0.05)
            self.assertTrue(port_open(self.port), "the installed binary did not start")
            with open(log.name) as f:
                check([line[20:] for line in f.read().splitlines()])
        finally:
            proc.kill()
            proc.wait()
            log.close()
            salesforce.stop()
            teams.stop()

    def opens(self, path):
        return "Boulangerie" in request("GET", path, port=self.port)[2].decode()

    def test_a_fresh_installation_signs_links_and_an_upgrade_keeps_what_the_deployment_had(self):
        with tempfile.TemporaryDirectory(prefix="pw-dpkg-") as folder:
            older = self.older_package(folder)
            fresh, unsigned, signed = (os.path.join(folder, name) for name in ("fresh", "unsigned", "signed"))
            secret_of = lambda root: os.path.join(root, "etc", "patchwindow", "link-secret")

            # A fresh installation makes the secret: 32 random bytes in hex, root's alone.
            self.dpkg(fresh, "-i", self.deb)
            info = os.stat(secret_of(fresh))
            self.assertEqual((info.st_mode & 0o7777, info.st_uid, info.st_gid), (0o600, 0, 0))
            with open(secret_of(fresh)) as f:
                secret = f.read()
            self.assertRegex(secret, r"^[0-9a-f]{64}\n$")

            # Its service signs links, with the links that `patchwindow link` makes from the same file.
            done = subprocess.run([os.path.join(fresh, "usr", "bin", "patchwindow"), "link", ACCOUNT], cwd=folder,
                                  env={"PATH": os.environ["PATH"], "LINK_SECRET_FILE": secret_of(fresh),
                                       "PUBLIC_URL": "http://localhost:3000"},
                                  capture_output=True, text=True, timeout=20)
            self.assertEqual(done.returncode, 0, done.stderr)
            link = done.stdout.split("\t")[1].strip()
            self.assertTrue(link.startswith(f"http://localhost:3000/{ACCOUNT}?k="), link)
            self.assertNotIn(secret.strip(), done.stdout + done.stderr)

            def signs(lines):
                self.assertNotIn(UNSIGNED_WARNING, lines)
                self.assertFalse(self.opens("/" + ACCOUNT))
                self.assertTrue(self.opens(link[len("http://localhost:3000"):]))

            self.serve_from(fresh, secret_of(fresh), signs)

            # A deployment installed by a package that made no secret (the older one's, taken
            # away), its customers holding unsigned links, is upgraded: it gets none, and the unit's
            # placeholder (a line feed) leaves its links as they were. So does a reinstallation
            # after a removal, which keeps the settings.
            self.dpkg(unsigned, "-i", older)
            os.remove(secret_of(unsigned))
            self.dpkg(unsigned, "-i", self.deb)
            self.assertFalse(os.path.lexists(secret_of(unsigned)))
            self.dpkg(unsigned, "-r", "patchwindow")
            self.dpkg(unsigned, "-i", self.deb)
            self.assertFalse(os.path.lexists(secret_of(unsigned)))
            placeholder = os.path.join(folder, "placeholder")
            with open(placeholder, "w") as f:
                f.write("\n")

            def unsigned_links(lines):
                self.assertEqual(lines.count(UNSIGNED_WARNING), 1)
                self.assertTrue(self.opens("/" + ACCOUNT))

            self.serve_from(unsigned, placeholder, unsigned_links)

            # A signed deployment keeps its secret through an upgrade; a purge takes it away, and
            # the installation after a purge is a fresh one.
            self.dpkg(signed, "-i", older)
            with open(secret_of(signed)) as f:
                before = f.read()
            self.assertNotEqual(before, secret)  # each installation its own
            self.dpkg(signed, "-i", self.deb)
            with open(secret_of(signed)) as f:
                self.assertEqual(f.read(), before)
            self.dpkg(signed, "--purge", "patchwindow")
            self.assertFalse(os.path.lexists(secret_of(signed)))
            self.dpkg(signed, "-i", self.deb)
            with open(secret_of(signed)) as f:
                self.assertNotEqual(f.read(), before)

    def test_the_operators_templates_survive_an_upgrade_and_are_served_and_a_purge_keeps_them(self):
        with tempfile.TemporaryDirectory(prefix="pw-dpkg-") as folder:
            older = self.older_package(folder)
            root = os.path.join(folder, "root")
            self.dpkg(root, "-i", older)
            own = os.path.join(root, "etc", "patchwindow", "templates")
            self.assertEqual(os.listdir(own), [])  # made by the installation, empty
            shipped = os.path.join(root, "usr", "share", "patchwindow", "templates", "base.html")
            with open(shipped) as f:
                page = f.read()
            self.assertIn("</body>", page)
            ours = page.replace("</body>", "<p>Notre page</p></body>")
            with open(os.path.join(own, "base.html"), "w") as f:
                f.write(ours)

            self.dpkg(root, "-i", self.deb)  # the upgrade
            with open(os.path.join(own, "base.html")) as f:
                self.assertEqual(f.read(), ours)
            with open(shipped) as f:
                self.assertEqual(f.read(), page)  # the shipped file is the package's

            def served(lines):
                self.assertIn("Notre page", request("GET", "/", port=self.port)[2].decode())

            secret = os.path.join(root, "etc", "patchwindow", "link-secret")
            self.serve_from(root, secret, served, TEMPLATES_OVERRIDE_DIR=own)

            self.dpkg(root, "--purge", "patchwindow")
            self.assertEqual(os.listdir(own), ["base.html"])
            self.assertFalse(os.path.lexists(secret))

    def test_the_scripts_before_systemd_restart_a_running_service_on_upgrade_alone(self):
        """The maintainer scripts as dpkg runs them on a system that systemd runs: in a mount
        namespace of their own, where /run/systemd/system exists and /etc is an empty scratch
        folder, with systemctl, deb-systemd-helper and deb-systemd-invoke replaced by stand-ins
        that record their arguments. (The purge, which removes the state folder, runs in the
        scratch root above alone.)"""
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare for a mount namespace")
        with tempfile.TemporaryDirectory(prefix="pw-systemd-") as folder:
            bin_dir = os.path.join(folder, "bin")
            os.mkdir(bin_dir)
            calls = os.path.join(folder, "calls")
            for tool in ("systemctl", "deb-systemd-helper", "deb-systemd-invoke"):
                with open(os.path.join(bin_dir, tool), "w") as f:
                    f.write(f'#!/bin/sh\necho "{tool} $*" >>"{calls}"\n')
                os.chmod(os.path.join(bin_dir, tool), 0o755)

            def script(name, *args):
                if os.path.exists(calls):
                    os.remove(calls)
                env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "DPKG_MAINTSCRIPT_PACKAGE": "patchwindow",
                       "DPKG_MAINTSCRIPT_NAME": name}
                # /etc keeps the users and groups that chown names.
                setup = (f"mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system && "
                         f"cp /etc/passwd /etc/group {folder}/ && mount -t tmpfs tmpfs /etc && "
                         f"cp {folder}/passwd {folder}/group /etc/ && mkdir -p /etc/patchwindow && "
                         'exec sh -e "$0" "$@"')
                done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", setup,
                                       os.path.join(self.control, name), *args],
                                      env=env, capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                with open(calls) if os.path.exists(calls) else open(os.devnull) as f:
                    return [line.strip() for line in f]

            invoked = lambda said: [line for line in said if line.startswith(("deb-systemd-invoke", "systemctl"))]
            # A fresh installation tells systemd of the unit, and starts nothing.
            self.assertEqual(invoked(script("postinst", "configure", "")), ["systemctl --system daemon-reload"])
            # An upgrade restarts a running service (a stopped one stays stopped: try-restart).
            self.assertEqual(invoked(script("postinst", "configure", "1.0.0~before")),
                             ["systemctl --system daemon-reload", "deb-systemd-invoke try-restart patchwindow.service"])
            # The old package's prerm on an upgrade leaves it running; a removal stops it.
            self.assertEqual(invoked(script("prerm", "upgrade", "1.0.0")), [])
            self.assertEqual(invoked(script("prerm", "remove")), ["deb-systemd-invoke stop patchwindow.service"])
            # (once for the service, once for its sockets: debhelper's two sections)
            self.assertEqual(set(invoked(script("postrm", "remove"))), {"systemctl --system daemon-reload"})

    def test_the_unpacked_binary_serves_a_lookup_and_a_write_from_the_share_folder(self):
        salesforce = Peer("fake_salesforce.py", "--user", USER, "--password", PASSWORD, "--token", TOKEN)
        teams = Peer("fake_teams.py")
        port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith(("SALESFORCE_", "TEAMS_", "APP_NAME"))}
        env.update(settings(salesforce, teams, PORT=str(port)))
        share = os.path.join(self.root, "usr", "share", "patchwindow")
        log = tempfile.TemporaryFile()
        proc = subprocess.Popen([os.path.join(self.root, "usr", "bin", "patchwindow")], cwd=share, env=env,
                                stdout=subprocess.DEVNULL, stderr=log)
        try:
            deadline = time.time() + 20
            while not port_open(port) and proc.poll() is None and time.time() < deadline:
                time.sleep(0.05)
            self.assertTrue(port_open(port), "the unpacked binary did not start")
            status, _, page = request("GET", "/" + ACCOUNT, port=port)
            self.assertEqual(status, 200)
            self.assertIn("Boulangerie", page.decode())
            body = urllib.parse.urlencode({"patch-preference": MARDI}).encode()
            status, _, page = request("POST", "/" + ACCOUNT, body,
                                      {"Content-Type": "application/x-www-form-urlencoded"}, port=port)
            self.assertEqual(status, 200)
            self.assertIn("Votre choix est enregistré", page.decode())
            self.assertEqual(salesforce.control("state")["accounts"][ACCOUNT]["Server_Patch_Update_Preferences__c"],
                             MARDI)
            self.assertEqual(len(teams.control("notices")), 1)
            # The static files come from the share folder too.
            self.assertEqual(request("GET", "/public/style.css", port=port)[0], 200)
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(15), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            log.close()
            salesforce.stop()
            teams.stop()


def roff_text(lines):
    """The text of roff lines: macros' arguments kept, escapes for the minus sign resolved."""
    words = []
    for line in lines:
        if line.startswith("."):
            line = (line.split(" ", 1)[1] if " " in line else "").replace('"', "")
        words.append(line.replace("\\-", "-"))
    return re.sub(r"\s+", " ", " ".join(words)).strip()


def man_entries(section):
    """(term, text) of each .TP entry in a section of packaging/man/patchwindow.8."""
    with open(os.path.join(SOURCE, "packaging", "man", "patchwindow.8")) as f:
        text = f.read()
    body = re.search(rf"^\.SH {section}\n(.*?)(?=^\.SH |\Z)", text, re.M | re.S).group(1)
    entries = []
    for chunk in body.split(".TP\n")[1:]:
        term, *rest = chunk.splitlines()
        entries.append((roff_text([term]), roff_text(rest)))
    return entries


def sentence(text):
    """Text compared without its first capital, its final full stop and its code quotes."""
    text = text.replace("`", "").rstrip(".")
    return text[:1].lower() + text[1:]


class ManualPage(unittest.TestCase):
    """patchwindow(8) lists the commands and settings that `patchwindow --help` lists, in its order
    and with its words: a command or setting added to one and not the other fails here."""

    @classmethod
    def setUpClass(cls):
        cls.help = run([BINARY, "--help"])

    def test_the_commands_are_those_of_help(self):
        section = self.help.split("Commands:\n", 1)[1].split("\n\n", 1)[0]
        commands = re.findall(r"^  (\S+(?: \S+)*?)(?:\s{2,}|$)", section, re.M)
        self.assertIn("check --notify", commands)
        self.assertEqual([term for term, _ in man_entries("COMMANDS")], commands)

    def test_the_settings_are_those_of_help_with_their_words(self):
        described = {}
        for name, first, more in re.findall(r"^  ([A-Z][A-Z0-9_]+) +(.*)\n((?:  {20,}.*\n)*)", self.help, re.M):
            described[name] = re.sub(r"\s+", " ", f"{first} {more}").strip()
        self.assertIn("TEAMS_URL_NOTIF", described)
        entries = man_entries("ENVIRONMENT")
        self.assertEqual([term for term, _ in entries], list(described))
        for name, text in entries:
            self.assertIn(sentence(described[name]), sentence(text), name)


if __name__ == "__main__":
    unittest.main()
