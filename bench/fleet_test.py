#!/usr/bin/python3
"""Checks of bench/fleet's addressing and figures, run by bench/fleet before it starts anything:
python3 bench/fleet_test.py"""
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet  # noqa: E402
import fleet_cache  # noqa: E402
import fleet_net as net  # noqa: E402
import fleet_report as report  # noqa: E402


class Addressing(unittest.TestCase):
    def test_every_agent_has_its_own_address_and_card_inside_the_benchmark_range(self):
        count = 70000
        ips = {net.agent_ip(i) for i in range(count)}
        macs = {net.agent_mac(i) for i in range(count)}
        self.assertEqual(len(ips), count)
        self.assertEqual(len(macs), count)
        for ip in (net.agent_ip(0), net.agent_ip(count - 1), net.SERVER_IP):
            a, b, c, d = map(int, ip.split("."))
            self.assertTrue(a == 198 and b in (18, 19) and 0 <= c <= 255 and 1 <= d <= 254, ip)
        self.assertNotIn(net.SERVER_IP, ips)
        # Locally administered, unicast: the agent takes the card's address as its identifier.
        self.assertTrue(all(int(m[:2], 16) & 0b11 == 0b10 for m in list(macs)[:100]))


def request(**fields):
    return report.classify(dict({"method": "GET", "path": "/", "query": "", "time": 0.0}, **fields),
                           report.AgentIndex(5))


class Requests(unittest.TestCase):
    def test_the_sender_is_found_by_address_or_by_the_identifier_the_request_carries(self):
        cases = [
            (dict(remote=net.agent_ip(3)), 3),
            (dict(path=report.POLL_PATH, query=f"frawork=x&uniqueId=&mac={net.agent_mac(2)}&ClientType=d"), 2),
            (dict(method="PUT", path=report.REPORT_PATH, body=json.dumps({"uniqueCode": net.agent_mac(4)})), 4),
            (dict(remote="127.0.0.1", query="mac=00:00:00:00:00:01"), None),
            (dict(method="PUT", body="not json"), None),
        ]
        for fields, agent in cases:
            self.assertEqual(request(**fields).agent, agent, fields)

    def test_kinds_and_the_install_result(self):
        self.assertEqual(request(path=report.POLL_PATH).kind, "poll")
        self.assertEqual(request(method="HEAD", path=report.POLL_PATH).kind, "other")
        installed = request(method="PUT", path=report.REPORT_PATH, body='{"result":1}')
        self.assertEqual((installed.kind, installed.result), ("report", 1))
        self.assertEqual(request(path="/dl/fleetpkg_1.0.1.bin").kind, "download")
        self.assertEqual(request(method="PUT", path=report.STARTUP_PATH, body="{}").kind, "startup")

    def test_a_server_without_times_gets_those_of_its_stamped_output(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "requests.jsonl"), "w") as f:
                f.write('{"method":"GET","path":"/a","query":""}\n{"method":"GET","path":"/b","query":""}\n{"cut')
            with open(os.path.join(d, "served.tsv"), "w") as f:
                f.write("5.0\tlistening on http://198.18.0.1:8000\n7.5\tGET /a -> 200\n8.5\tGET /b -> 200\n")
            self.assertEqual([(r.path, r.time) for r in report.requests_of(d, 1)], [("/a", 7.5), ("/b", 8.5)])


class Figures(unittest.TestCase):
    def test_windows_count_from_the_start_and_leave_out_what_lies_outside(self):
        times = [-0.1, 0.0, 9.999, 10.0, 25.0, 29.999, 30.0]
        self.assertEqual(report.window_counts(times, 0.0, 30.0), [2, 1, 2])
        self.assertEqual(report.window_counts(times, 0.0, 25.0), [2, 1, 0])
        self.assertEqual(report.window_counts([], 5.0, 5.0), [])

    def test_first_request_per_agent_since_a_moment(self):
        r = report.Request
        requests = [r(1.0, 0, "poll", None, ""), r(4.0, 0, "poll", None, ""), r(3.0, 0, "poll", None, ""),
                    r(5.0, 1, "report", 2, ""), r(6.0, 1, "report", 1, ""), r(7.0, None, "poll", None, "")]
        self.assertEqual(report.first_per_agent(requests, "poll", 2.0), {0: 3.0})
        self.assertEqual(report.first_per_agent(requests, "report", 0.0, result=1), {1: 6.0})

    def test_the_reports_of_each_agent_through_an_outage_lost_and_duplicated(self):
        r = report.Request
        run = {"agents": 3, "events": {"offered": 10.0, "server_back": 100.0}, "installed_marker": [0, 1, 2],
               "restarted": [0], "outboxes": {"0": [0, 0, 1], "1": [0, 0, 0], "2": [1, 2, 0]},
               "installed_before_outage": 1}
        requests = [r(1.0, 0, "startup", None, ""), r(1.0, 1, "startup", None, ""), r(20.0, 0, "report", 1, ""),
                    r(101.0, 1, "report", 1, ""), r(102.0, 1, "report", 1, ""), r(103.0, 2, "report", 2, ""),
                    r(5.0, 1, "report", 1, "")]  # before the offer: not this rollout's
        d = report.delivery(run, requests)
        self.assertEqual((d["reported_once"], d["install_lost"], d["install_duplicates"]), (1, 1, 1))
        self.assertEqual((d["starts"], d["startup_received"], d["startup_lost"], d["superseded"]), (4, 2, 1, 1))
        self.assertEqual((d["left_in_outboxes"], d["dropped"], d["other_results"]), (1, 2, {2: 1}))
        self.assertEqual(d["last_report_after_back"], 3.0)


class Cache(unittest.TestCase):
    def test_the_access_log_gives_status_bytes_path_range_and_cache_status(self):
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "access.log")
            with open(log, "w") as f:
                f.write('1799052733.785 200 5000000 GET /dl/p.bin "-" MISS\n'
                        '1799052737.405 206 2500000 GET /dl/p.bin "bytes=2500000-" HIT\n'
                        'cut sho')
            self.assertEqual(fleet_cache.access_lines(log),
                             [(1799052733.785, 200, 5000000, "GET", "/dl/p.bin", "-", "MISS"),
                              (1799052737.405, 206, 2500000, "GET", "/dl/p.bin", "bytes=2500000-", "HIT")])

    def test_the_configuration_caches_the_download_paths_only(self):
        conf = fleet_cache.config("/w", "198.18.0.1:8000", "/dl/")
        cached = conf[conf.index("location /dl/"):conf.index("location / {")]
        self.assertIn("$slice_range", cached)
        self.assertIn("proxy_cache_valid 200 206", cached)
        self.assertNotIn("proxy_cache ", conf[conf.index("location / {"):])


class Options(unittest.TestCase):
    def test_scenarios_are_named_alone_joined_by_commas_or_all(self):
        self.assertEqual(fleet.scenarios("idle,cache"), {"idle", "cache"})
        self.assertEqual(fleet.scenarios("all"), set(fleet.SCENARIOS))
        with self.assertRaises(Exception):
            fleet.scenarios("idle,nothing")


if __name__ == "__main__":
    unittest.main()
