#!/usr/bin/env python3
"""The customer flows end to end under load, with Salesforce and Teams replaced by nginx giving
fixed replies on loopback: GET and POST of an account's link at 1 and 64 connections, and the
number of TCP connections the service opened to those peers (it must reuse them).

Run after `scripts/install-deps --bench` and `scripts/build release`: python3 bench/flows_bench.py
"""
import collections
import os

from common import Nginx, Service, bench_settings, post_script, table, wrk

SECONDS = int(os.environ.get("BENCH_SECONDS", "10"))
ACCOUNT = "0015g00000MbVqAAAV"
LOGIN = ('<?xml version="1.0" encoding="UTF-8"?><soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"'
         ' xmlns="urn:partner.soap.sforce.com"><soapenv:Body><loginResponse><result>'
         '<serverUrl>http://127.0.0.1:3101/services/Soap/u/51.0/00D000000000001</serverUrl>'
         '<sessionId>00D000000000001!BENCH</sessionId><userInfo><userName>bench@example.com</userName></userInfo>'
         '</result></loginResponse></soapenv:Body></soapenv:Envelope>')
RECORD = ('{"attributes":{"type":"Account","url":"/services/data/v51.0/sobjects/Account/%s"},"Id":"%s",'
          '"Name":"Boulangerie Lef\u00e8vre SARL","Server_Patch_Update_Preferences__c":"Lundi \u00e0 partir de 04:00"}'
          % (ACCOUNT, ACCOUNT))
PEERS = f"""
  log_format peer '$server_port $connection';
  server {{
    listen 127.0.0.1:3101;
    access_log $DIR/peers.log peer;
    location /services/Soap/ {{ default_type "text/xml; charset=utf-8"; return 200 '{LOGIN}'; }}
    location /services/data/ {{
      if ($request_method = PATCH) {{ return 204; }}
      default_type "application/json;charset=UTF-8";
      return 200 '{RECORD}';
    }}
  }}
  server {{
    listen 127.0.0.1:3102;
    access_log $DIR/peers.log peer;
    location / {{ default_type "text/plain; charset=utf-8"; return 200 '1'; }}
  }}
"""


def connections_opened(nginx):
    """(requests, distinct connections) per peer port, from nginx's log."""
    seen = collections.defaultdict(lambda: [0, set()])
    with open(os.path.join(nginx.dir, "peers.log")) as f:
        for line in f:
            port, connection = line.split()
            seen[port][0] += 1
            seen[port][1].add(connection)
    return {port: (n, len(c)) for port, (n, c) in seen.items()}


def main():
    nginx = Nginx(PEERS)
    service = Service(bench_settings("http://127.0.0.1:3101", "http://127.0.0.1:3102"))
    post = post_script()
    try:
        rows = []
        for method, script in (("GET", None), ("POST", post)):
            for connections in (1, 64):
                rps, p50, p99, errors = wrk(f"http://127.0.0.1:3000/{ACCOUNT}", connections, SECONDS, script)
                rows.append([method, connections, f"{rps:.0f}", f"{p50:.2f}", f"{p99:.2f}", errors])
        table(f"/{ACCOUNT} against fixed-reply peers, {SECONDS} s per run",
              ["method", "connections", "req/s", "p50 ms", "p99 ms", "non-2xx"], rows)
        opened = connections_opened(nginx)
        table("TCP connections the service opened to the peers over the whole run",
              ["peer", "requests", "connections opened"],
              [["Salesforce", *opened.get("3101", (0, 0))], ["Teams", *opened.get("3102", (0, 0))]])
    finally:
        os.unlink(post)
        service.stop()
        nginx.stop()


if __name__ == "__main__":
    main()
