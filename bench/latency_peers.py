#!/usr/bin/env python3
"""Fixed-reply Salesforce and Teams with a set latency, for the flows benchmark: every reply
leaves `--latency` seconds after its request arrived, as a real round trip would. One asyncio
loop serves both on one port; /_stats tells how many connections were opened and the most
exchanges that were in flight at once.

    python3 bench/latency_peers.py --latency 0.2     # prints: listening on http://127.0.0.1:PORT
"""
import argparse
import asyncio
import json
import resource

ACCOUNT = "0015g00000MbVqAAAV"
RECORD = json.dumps({"attributes": {"type": "Account", "url": f"/services/data/v51.0/sobjects/Account/{ACCOUNT}"},
                     "Id": ACCOUNT, "Name": "Boulangerie Lefèvre SARL",
                     "Server_Patch_Update_Preferences__c": "Lundi à partir de 04:00"}).encode()


def login_reply(base):
    return ('<?xml version="1.0" encoding="UTF-8"?><soapenv:Envelope '
            'xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns="urn:partner.soap.sforce.com">'
            '<soapenv:Body><loginResponse><result>'
            f'<serverUrl>{base}/services/Soap/u/51.0/00D000000000001</serverUrl>'
            '<sessionId>00D000000000001!BENCH</sessionId><userInfo><userName>bench@example.com</userName>'
            '</userInfo></result></loginResponse></soapenv:Body></soapenv:Envelope>').encode()


class Peers:
    def __init__(self, latency):
        self.latency = latency
        self.base = ""
        self.connections = 0
        self.in_flight = 0
        self.most_in_flight = 0
        self.exchanges = 0

    def answer(self, method, path):
        if path == "/_stats":
            return 200, "application/json", json.dumps({
                "connections": self.connections, "most_in_flight": self.most_in_flight,
                "exchanges": self.exchanges}).encode(), False
        if path.startswith("/services/Soap/"):
            return 200, "text/xml; charset=utf-8", login_reply(self.base), True
        if path.startswith("/services/oauth2/token"):
            body = json.dumps({"access_token": "00D000000000001!BENCH", "instance_url": self.base}).encode()
            return 200, "application/json", body, True
        if path.startswith("/services/data/"):
            if method == "PATCH":
                return 204, None, b"", True
            return 200, "application/json;charset=UTF-8", RECORD, True
        return 200, "text/plain; charset=utf-8", b"1", True  # the Teams webhook

    async def serve(self, reader, writer):
        self.connections += 1
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                method, path, _ = lines[0].split(" ", 2)
                length = 0
                for line in lines[1:]:
                    name, _, value = line.partition(":")
                    if name.strip().lower() == "content-length":
                        length = int(value)
                if length:
                    await reader.readexactly(length)
                status, ctype, body, counted = self.answer(method, path)
                if counted:
                    self.exchanges += 1
                    self.in_flight += 1
                    self.most_in_flight = max(self.most_in_flight, self.in_flight)
                    await asyncio.sleep(self.latency)
                    self.in_flight -= 1
                reply = f"HTTP/1.1 {status} X\r\n"
                if ctype:
                    reply += f"Content-Type: {ctype}\r\n"
                if status != 204:
                    reply += f"Content-Length: {len(body)}\r\n"
                writer.write(reply.encode() + b"\r\n" + body)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, ValueError):
            pass
        finally:
            writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--latency", type=float, default=0.2)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    peers = Peers(args.latency)
    server = await asyncio.start_server(peers.serve, "127.0.0.1", args.port, backlog=4096)
    port = server.sockets[0].getsockname()[1]
    peers.base = f"http://127.0.0.1:{port}"
    print(f"listening on {peers.base}", flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
