"""The HTTP service: routes, redirects, static files, the page frame and the time-outs."""
import os
import re
import socket
import time
import unittest

from harness import ServiceCase, raw, request

SCHEDULES = ["Je ne souhaite pas appliquer de stratégie", "Lundi à partir de 04:00", "Mardi à partir de 04:00",
             "Mercredi à partir de 04:00", "Jeudi à partir de 04:00", "Vendredi à partir de 04:00",
             "Samedi à partir de 04:00", "Dimanche à partir de 04:00"]

# A page that shows every field of the record, so that the base state can be read back.
PROBE = ('{{define "base"}}<!DOCTYPE HTML>\n{{.AppName}}|{{.Found}}|{{.Success}}|'
         '{{range .ScheduleList}}{{.}};{{end}}|{{.Account.ID}}|{{.Account.Name}}|'
         '{{.Account.PatchUpdatePreference}}{{end}}'
         '{{define "teams-message"}}{{.Name}}{{end}}')


class Routes(ServiceCase):
    templates = {"page.html": PROBE}
    service_env = {"APP_NAME": "Patchs <&>"}

    def test_base_page_for_every_method_on_root_and_refused_ids(self):
        expected = ("<!DOCTYPE HTML>\nPatchs &lt;&amp;&gt;|false|false|" + "".join(s + ";" for s in SCHEDULES)
                    + "|||").encode()
        for method in ("GET", "POST", "PUT", "DELETE", "get", "PATCH", "OPTIONS"):
            for path in ("/", "/short", "/favicon.ico", "/public", "/0011x00000AbCdEAAAA"):
                status, headers, body = request(method, path)
                self.assertEqual((status, body), (200, expected), f"{method} {path}")
                self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        status, headers, body = request("HEAD", "/")
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(headers["content-length"], str(len(expected)))
        self.assertEqual(self.rest_requests(), [])

    def test_unclean_paths_are_redirected_with_their_query(self):
        cases = [("//x", "/x"), ("/./x", "/x"), ("/a/../x", "/x"), ("//x?y=1", "/x?y=1"),
                 ("/a%2F..%2Fb", "/b"), ("/public/../x", "/x"), ("/public/./style.css", "/public/style.css")]
        for method in ("GET", "POST"):
            for path, location in cases:
                status, headers, body = request(method, path)
                self.assertEqual((status, headers.get("location"), body), (301, location, b""), f"{method} {path}")

    def test_paths_that_no_route_matches_get_404(self):
        for path in ("/x/", "/a/b", "/a%2Fb"):
            status, headers, body = request("GET", path)
            self.assertEqual((status, body), (404, b"404 page not found\n"), path)
            self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
            self.assertEqual(headers["x-content-type-options"], "nosniff")

    def test_malformed_requests_get_400_and_the_connection_closes(self):
        for data in (b"GET /\x01 HTTP/1.1\r\nHost: x\r\n\r\n", b"GARBAGE\r\n\r\n",
                     b"GET / HTTP/1.1\r\nBad Header\r\n\r\n", b"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n"):
            reply = raw(data)
            self.assertTrue(reply.startswith(b"HTTP/1.1 400 "), (data, reply[:80]))

    def test_an_over_long_head_gets_431(self):
        reply = raw(b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 431 "), reply[:80])

    def test_kept_alive_and_pipelined_requests_are_answered_in_order(self):
        reply = raw(b"GET /a/b HTTP/1.1\r\nHost: x\r\n\r\n"
                    b"GET //z HTTP/1.1\r\nHost: x\r\n\r\n"
                    b"GET /public/style.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        statuses = re.findall(rb"HTTP/1\.1 (\d{3}) ", reply)
        self.assertEqual(statuses, [b"404", b"301", b"200"])

    def test_a_kept_alive_connection_serves_requests_at_once_in_pieces_and_after_a_pause(self):
        # Right after a response the connection waits briefly for a next request, then as an
        # idle one: a request that begins in one wait and ends in the other is served whole.
        head = b"GET /a/b HTTP/1.1\r\nHost: x\r\n\r\n"
        cases = [("at once", 0, [head]), ("begun at once, ended 0.3 s later", 0, [head[:9], head[9:]]),
                 ("after 0.3 s", 0.3, [head]), ("after 0.3 s, in pieces", 0.3, [head[:9], head[9:]])]
        with socket.create_connection(("127.0.0.1", self.service.port), timeout=5) as s:
            for name, pause, pieces in cases * 2:
                with self.subTest(name):
                    time.sleep(pause)
                    for i, piece in enumerate(pieces):
                        if i:
                            time.sleep(0.3)
                        s.sendall(piece)
                    reply = b""
                    while b"404 page not found" not in reply:
                        chunk = s.recv(4096)
                        self.assertTrue(chunk, f"closed after {reply!r}")
                        reply += chunk
                    self.assertTrue(reply.startswith(b"HTTP/1.1 404 "), reply[:80])

    def test_a_stalled_client_is_closed_after_the_read_time_out_while_others_are_served(self):
        stalled = socket.create_connection(("127.0.0.1", self.service.port))
        stalled.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")  # the head never ends
        started = time.time()
        status, _, _ = request("GET", "/")
        self.assertEqual(status, 200)
        self.assertLess(time.time() - started, 5)
        stalled.settimeout(20)
        self.assertEqual(stalled.recv(100), b"")  # closed by the server, without a response
        self.assertGreater(time.time() - started, 7)
        stalled.close()


class StaticFiles(ServiceCase):
    templates = {"page.html": PROBE}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        public = os.path.join(cls.service.dir, "public")
        os.makedirs(os.path.join(public, "docs"))
        os.makedirs(os.path.join(public, "site"))
        with open(os.path.join(public, "site", "index.html"), "w") as f:
            f.write("<p>site</p>")
        with open(os.path.join(public, "docs", "notes"), "wb") as f:
            f.write(b"%PDF-1.4 not really")
        with open(os.path.join(public, "data.bin"), "wb") as f:
            f.write(bytes(range(256)) * 4)
        with open(os.path.join(public, "secret.txt"), "w") as f:
            f.write("no")
        os.chmod(os.path.join(public, "secret.txt"), 0)
        with open(os.path.join(cls.service.dir, "outside.txt"), "w") as f:
            f.write("outside")

    def test_listing_and_index_html(self):
        status, headers, body = request("GET", "/public/")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/html; charset=utf-8")
        text = body.decode()
        names = [line for line in text.splitlines() if line.startswith("<a ")]
        self.assertEqual(names, ['<a href="data.bin">data.bin</a>', '<a href="docs/">docs/</a>',
                                 '<a href="local-time.js">local-time.js</a>', '<a href="robots.txt">robots.txt</a>',
                                 '<a href="secret.txt">secret.txt</a>',
                                 '<a href="site/">site/</a>', '<a href="style.css">style.css</a>'])
        self.assertEqual(request("GET", "/public/site/")[2], b"<p>site</p>")

    def test_redirects_of_directories_files_and_index_html(self):
        cases = [("/public/site", "site/"), ("/public/site?x=1", "site/?x=1"), ("/public/style.css/", "../style.css"),
                 ("/public/site/index.html", "./"), ("/public/site/index.html?a", "./?a")]
        for path, location in cases:
            status, headers, _ = request("GET", path)
            self.assertEqual((status, headers.get("location")), (301, location), path)

    def test_types_errors_and_conditional_requests(self):
        status, headers, body = request("GET", "/public/style.css")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/css; charset=utf-8")
        self.assertIn("last-modified", headers)
        self.assertEqual(request("GET", "/public/docs/notes")[1]["content-type"], "application/pdf")
        self.assertEqual(request("GET", "/public/nothing.css")[0:3:2], (404, b"404 page not found\n"))
        if os.geteuid() != 0:  # root reads whatever the mode says
            self.assertEqual(request("GET", "/public/secret.txt")[0:3:2], (403, b"403 Forbidden\n"))
        status, _, body = request("GET", "/public/style.css", headers={"If-Modified-Since": headers["last-modified"]})
        self.assertEqual((status, body), (304, b""))
        for path in ("/public/%2e%2e/outside.txt", "/public/..%2Foutside.txt", "/public/../outside.txt"):
            status, _, body = request("GET", path)
            self.assertNotEqual(body, b"outside", path)

    def test_byte_ranges(self):
        status, headers, body = request("GET", "/public/data.bin", headers={"Range": "bytes=10-19"})
        self.assertEqual((status, body), (206, bytes(range(10, 20))))
        self.assertEqual(headers["content-range"], "bytes 10-19/1024")
        status, headers, body = request("GET", "/public/data.bin", headers={"Range": "bytes=0-1,-2"})
        self.assertEqual(status, 206)
        self.assertTrue(headers["content-type"].startswith("multipart/byteranges; boundary="))
        self.assertIn(b"Content-Range: bytes 1022-1023/1024", body)
        status, headers, _ = request("GET", "/public/data.bin", headers={"Range": "bytes=5000-"})
        self.assertEqual((status, headers.get("content-range")), (416, "bytes */1024"))


class FailingTemplate(ServiceCase):
    # Fails on a field that the record does not have, after writing part of the page.
    templates = {"page.html": '{{define "base"}}<!DOCTYPE html><p>partial {{.AppName}} {{.Nope}}</p>{{end}}'}

    def test_a_template_failing_halfway_gives_500_and_nothing_of_the_page(self):
        status, headers, body = request("GET", "/")
        self.assertEqual(status, 500)
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        self.assertEqual(headers["x-content-type-options"], "nosniff")
        self.assertNotIn(b"partial", body)
        self.assertTrue(body.startswith(b"template: ") and body.endswith(b"\n"), body)


class EmptyAndPlainPages(ServiceCase):
    templates = {"page.html": '{{define "base"}}{{if .Found}}x{{end}}{{end}}{{define "other"}}{{end}}'}

    def test_an_empty_page_has_no_content_type(self):
        status, headers, body = request("GET", "/")
        self.assertEqual((status, body), (200, b""))
        self.assertNotIn("content-type", headers)


class MissingBase(ServiceCase):
    templates = {"page.html": '{{define "teams-message"}}{{.Name}}{{end}}'}

    def test_without_base_every_page_is_a_500(self):
        status, headers, body = request("GET", "/")
        self.assertEqual(status, 500)
        self.assertIn(b'"base"', body)
        self.assertEqual(headers["x-content-type-options"], "nosniff")


if __name__ == "__main__":
    unittest.main()
