"""Flows that wait on the peers without holding a thread: a lookup cut at the response's
deadline, and hundreds of customers served at once against slow peers."""
import concurrent.futures
import time
import unittest

from harness import ServiceCase, request

ACCOUNT = "0015g00000MbVqAAAV"


def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("Threads:")).split()[1])


class AsyncFlows(ServiceCase):
    # The customers come through a trusted proxy, each from an address of its own: one address
    # alone has at most 16 flows at once.
    service_env = {"TRUSTED_PROXIES": "127.0.0.1"}

    def test_a_lookup_still_running_at_the_deadline_is_cut_and_the_service_goes_on(self):
        self.salesforce.control("behaviour", {"rest": "hang"})
        started = time.time()
        try:
            request("GET", "/" + ACCOUNT, timeout=15)
            self.fail("a page came although the lookup never ended")
        except (ConnectionError, OSError):
            pass  # the write time-out closes the connection without a page
        self.assertLess(time.time() - started, 10)
        # The exchange was cut at the deadline: the peer sees its connection closed.
        deadline = time.time() + 3
        while self.salesforce.control("state")["hangs_given_up"] < 1 and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.salesforce.control("state")["hangs_given_up"], 1)

        self.salesforce.control("behaviour", {"rest": "ok"})
        started = time.time()
        for _ in range(50):
            status, _, body = request("GET", "/" + ACCOUNT)
            self.assertIn(b"Boulangerie", body)
        self.assertLess(time.time() - started, 5, "the service serves at full speed again")

    def test_hundreds_of_customers_against_one_second_peers_are_all_served_in_time(self):
        self.salesforce.control("behaviour", {"rest": "slow:1"})

        def one(i):
            began = time.time()
            status, _, body = request("GET", "/" + ACCOUNT, timeout=20,
                                      headers={"X-Forwarded-For": f"10.{i >> 8}.{i & 255}.1"})
            return status, b"Boulangerie" in body, time.time() - began

        with concurrent.futures.ThreadPoolExecutor(300) as pool:
            results = list(pool.map(one, range(300)))
        self.assertEqual([r[:2] for r in results], [(200, True)] * 300)
        slowest = max(r[2] for r in results)
        self.assertLess(slowest, 8, "every page came before the write deadline")
        print(f"\n[300 customers, 1 s peers] slowest page {slowest:.2f} s, "
              f"service threads {threads_of(self.service.proc.pid)}", flush=True)


if __name__ == "__main__":
    unittest.main()
