#!/usr/bin/python3
"""Checks of footprint.py's parsers, run by bench/compare before it measures anything:
python3 bench/footprint_test.py"""
import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import footprint  # noqa: E402

# A traced start: the agent (100) starts thread 101; the thread spawns a shell (102, vfork: the
# child's exec is printed before the clone returns), which forks a pipeline member (103) of its own;
# the agent itself spawns 104, whose first exec fails on a PATH entry; 105 is a thread started by
# a command, not by the agent.
TRACE = r'''100 1000.000001 execve("/opt/morva/morva", ["/opt/morva/morva"], ["PATH=/bin"]) = 0
100 1000.100000 clone3({flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|CLONE_THREAD|CLONE_SYSVSEM, exit_signal=0, stack=0x1, stack_size=0x2}, 88 <unfinished ...>
101 1000.100500 clone3({flags=CLONE_VM|CLONE_VFORK, exit_signal=SIGCHLD, stack=0x3, stack_size=0x9000}, 88 <unfinished ...>
100 1000.100700 <... clone3 resumed>) = 101
102 1000.101000 execve("/bin/sh", ["/bin/sh", "-c", "ps aux | awk 'BEGIN { n = ENVIRON[\"NAME\"] } { print $2 }'"], ["NAME=telegraf", "PATH=/bin"] <unfinished ...>
101 1000.101200 <... clone3 resumed>) = 102
102 1000.101300 <... execve resumed>) = 0
102 1000.102000 clone(child_stack=NULL, flags=CLONE_CHILD_CLEARTID|CLONE_CHILD_SETTID|SIGCHLD, child_tidptr=0x4) = 103
103 1000.103000 execve("/usr/bin/awk", ["awk", "{ print $2 }"], ["PATH=/bin"]) = 0
100 1000.200000 vfork() = 104
104 1000.200100 execve("/usr/local/bin/uname", ["uname", "-m"], ["PATH=/usr/local/bin:/bin"]) = -1 ENOENT (No such file or directory)
104 1000.200200 execve("/bin/uname", ["uname", "-m"], ["PATH=/usr/local/bin:/bin"]) = 0
103 1000.300000 clone3({flags=CLONE_VM|CLONE_THREAD, exit_signal=0, stack=0x5, stack_size=0x6}, 88) = 105
'''


class StartCommands(unittest.TestCase):
    def test_commands_of_the_agents_own_threads_only(self):
        with tempfile.NamedTemporaryFile("w", suffix=".trace", delete=False) as f:
            f.write(TRACE)
        try:
            commands = footprint.parse_trace(f.name)
        finally:
            os.unlink(f.name)
        self.assertEqual([(when, path, argv, env) for when, path, argv, env in commands], [
            (1000.101, "/bin/sh", ["/bin/sh", "-c", "ps aux | awk 'BEGIN { n = ENVIRON[\"NAME\"] } { print $2 }'"],
             ["NAME=telegraf", "PATH=/bin"]),
            (1000.2002, "/bin/uname", ["uname", "-m"], ["PATH=/usr/local/bin:/bin"]),
        ])


class UdpEntries(unittest.TestCase):
    LOG = (
        "2027-01-02 10:00:00.100\tinfo\t反序列化完成，数据: {}\n"
        "2027-01-02 10:00:00.200\tinfo\t反序列化完成，数据: {}\n"
        "2027-01-02 10:00:01.000\twarn\t2710 entries like the next one left out\n"
        "2027-01-02 10:00:01.000\tinfo\t反序列化完成，数据: {}\n"
        "2027-01-02 10:00:01.500\twarn\t9 entries like the next one left out\n"
        "2027-01-02 10:00:01.500\terror\tanother site's entry\n"
        "2027-01-02 10:00:02.000\tinfo\t反序列化完成，数据: {}\n"
    )

    def counted(self):
        with tempfile.NamedTemporaryFile("w", suffix=".log", delete=False, encoding="utf-8") as f:
            f.write(self.LOG)
        try:
            return footprint.counted_entries(f.name, "反序列化完成")
        finally:
            os.unlink(f.name)

    def test_the_count_takes_in_what_the_throttle_left_out_before_an_entry_of_the_kind(self):
        counted = self.counted()
        self.assertEqual([c for _, c in counted], [1, 2, 2713, 2714])
        self.assertAlmostEqual(counted[2][0] - counted[0][0], 0.9, places=3)

    def test_the_rate_runs_between_the_first_and_last_counted_entry_of_the_window(self):
        counted = self.counted()
        t0 = counted[0][0]
        self.assertAlmostEqual(footprint.entry_rate(counted, t0 + 0.05, t0 + 1.0), 2711 / 0.8, places=3)
        self.assertEqual(footprint.entry_rate(counted, t0 + 0.15, t0 + 0.5), 0.0)


class Table(unittest.TestCase):
    def table(self, lines):
        with tempfile.NamedTemporaryFile("w", suffix=".tsv", delete=False) as f:
            f.write("".join("\t".join(map(str, line)) + "\n" for line in lines))
        out = io.StringIO()
        try:
            with contextlib.redirect_stdout(out):
                footprint.cmd_table(type("Args", (), {"results": f.name})())
        finally:
            os.unlink(f.name)
        return {row.split(" | ")[0].strip("| "): row.split(" | ") for row in out.getvalue().splitlines()[2:]}

    def test_ratios_are_taken_within_each_run(self):
        rows = self.table([
            ("note", "peer_pss_label", "zabbix_agentd, 6 processes"),
            (1, "pss", 10), (1, "peer_pss", 5),
            (2, "pss", 12), (2, "peer_pss", 4),
            (3, "pss", 30), (3, "peer_pss", 12),
            (1, "web_rps", 6000), (2, "web_rps", 4000), (3, "web_rps", 5500),
        ])
        # Ratios 2.0, 3.0 and 2.5: their median, not the ratio of the medians (12 / 5).
        self.assertEqual(rows["PSS, all processes"][3], "2.50 (2.00–3.00)×")
        self.assertEqual(rows["PSS, all processes"][2], "5.0 (4.0–12.0) MiB (zabbix_agentd, 6 processes)")
        self.assertEqual(rows["PSS, all processes"][5].strip(" |"), "no")
        # A limit: 5500 / 5000 at the median, at least the goal.
        self.assertEqual(rows["web GET /service/getCheckPassUrl, wrk -t2 -c16"][3], "1.10 (0.80–1.20)×")
        self.assertEqual(rows["web GET /service/getCheckPassUrl, wrk -t2 -c16"][5].strip(" |"), "yes")
        # Rows without figures are left out.
        self.assertNotIn("private memory (USS)", rows)


if __name__ == "__main__":
    unittest.main()
