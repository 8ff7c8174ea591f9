#!/usr/bin/python3
"""The transfer module's daily housekeeping end to end: one jxagent logged on
to the simulated server, whose logon answer sets the time of day of both
runs a few seconds ahead. The store cleanup deletes 10,000 old status
stores while the server's EXQUERYs are answered; the backup cleanup deletes
an old dated backup directory. Waits are for frames only."""
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

_ROOT = os.environ.get("JX_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                        "..", "..")
sys.path.insert(0, os.path.join(_ROOT, "tests", "peers"))

import sim_server  # noqa: E402
from agent_harness import Agent  # noqa: E402
from sim_server import SimServer  # noqa: E402
from transfer_store import agent_prefix, report_name, store_name  # noqa: E402

AGENT = b"E2EAGENT"
SYSTEM = "SYS1"
FILES = 10000
DAY = 86400
# How far ahead of the logon answer the runs are due (the time of day is
# taken when the answer goes, however long the agent took to start).
LEAD_SECONDS = 4


class Housekeeping(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = SimServer()
        cls.agent = Agent()
        try:
            cls.temp = os.path.join(cls.agent.dir, "temp")
            cls.backup = os.path.join(cls.agent.dir, "backup")
            os.makedirs(cls.temp, exist_ok=True)
            old = time.time() - 10 * DAY
            for i in range(FILES):
                path = os.path.join(cls.temp, store_name(5000 + i, agent_prefix(cls.agent)))
                with open(path, "w"):
                    pass
                os.utime(path, (old, old))
            for name in ("x.sts", "notes.ftx"):
                path = os.path.join(cls.temp, name)
                with open(path, "w"):
                    pass
                os.utime(path, (old, old))
            # rb_rt_time 7: eight days back goes, today stays.
            cls.gone = os.path.join(cls.backup, "1", time.strftime("%Y%m%d", time.localtime(
                time.time() - 8 * DAY)))
            cls.kept = os.path.join(cls.backup, "1", time.strftime("%Y%m%d"))
            for d in (cls.gone, cls.kept):
                os.makedirs(os.path.join(d, "sub"))
                with open(os.path.join(d, "sub", "file"), "w"):
                    pass

            values = dict(sim_server.EXSTRTQ2_VALUES, log_to_db=b"N", ft_rst_life=1,
                          rb_rt_time=7)

            def answer():
                due = sim_server.abs_time(time.time() + LEAD_SECONDS)
                values.update(ft_rst_check=due, rb_rt_check=due)
                return sim_server.TABLE.build("EXSTRTQ2", dict(
                    values, ip_dist=sim_server.TABLE.message_size("EXSTRTQ2", 2), ip_len=9),
                    version=2) + b"127.0.0.1"
            cls.cp = sim_server.start_logged_on(cls.agent, cls.server, answer, AGENT, SYSTEM)
            cls.cp.environment = values
            cls.agent.wait_log("U02001093 Command|")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.server.close()

    def stores_left(self):
        # A store being removed waits a moment under a name of its own
        # (".jxdel-..."), where the removal checks it.
        own = agent_prefix(self.agent) + "FT"
        return sum(1 for name in os.listdir(self.temp) if name.startswith((own, ".jxdel-")))

    def exquery(self):
        self.cp.send_request("EXQUERY", {"srvtime": sim_server.timestamp(1234567890)}, number=9)
        message = self.cp.serve(lambda m: m is not None and m["name"] == "EXINFO", what="EXINFO")
        self.assertEqual(message["name"], "EXINFO")

    def test_stores_deleted_while_exquery_is_answered(self):
        # An answer counts as given during the run when the run had begun
        # before the question and had not ended when the answer came.
        during = 0
        deadline = time.monotonic() + LEAD_SECONDS + 120
        while True:
            before = self.stores_left()
            if before == 0:
                break
            self.assertLess(time.monotonic(), deadline, "%d stores left" % before)
            self.exquery()
            if before < FILES and self.stores_left() > 0:
                during += 1
        self.assertGreater(during, 0, "no EXQUERY was answered while the stores were deleted")
        self.assertEqual(sorted(os.listdir(self.temp)), ["notes.ftx", "x.sts"])
        self.assertFalse(self.agent.logged("U00011494"))

        # The backup cleanup ran at the same time of day.
        while os.path.exists(self.gone):
            self.assertLess(time.monotonic(), deadline, "the old backup is still there")
            self.exquery()
        self.assertTrue(os.path.exists(os.path.join(self.kept, "sub", "file")))


class SharedTemporaryDirectory(unittest.TestCase):
    """The temporary directory a 1777 one of root's, as /tmp is: the agent
    keeps its stores, reports and records in a directory of its own there
    (its start line names it), and its housekeeping follows them: its old
    stores, reports and records go by the age rule, its fresh ones stay, and
    nothing else is touched: not what lies in the shared directory under
    its names (an earlier release's store, a file of another user's), nor
    another agent's directory beside its own."""

    @classmethod
    def setUpClass(cls):
        cls.server = SimServer()
        cls.shared = tempfile.mkdtemp(prefix="jxshared-")
        os.chmod(cls.shared, 0o1777)
        cls.agent = Agent({"VARIABLES": {"JX_EX_PATH_TEMP": cls.shared + "/"}})
        try:
            prefix = agent_prefix(cls.agent)
            old = time.time() - 10 * DAY

            def make(path, when=old, owner=0):
                with open(path, "w"):
                    pass
                os.chown(path, owner, owner)
                os.utime(path, (when, when))
                return path
            # In the shared directory under this agent's names: an earlier
            # release's store and report, a file of nobody's at the next name.
            cls.kept = [make(os.path.join(cls.shared, store_name(5000, prefix))),
                        make(os.path.join(cls.shared, report_name(5000, prefix))),
                        make(os.path.join(cls.shared, store_name(5001, prefix)), owner=65534)]
            # Another agent's own directory beside.
            other = os.path.join(cls.shared, "other_state.0123456789abcdef")
            os.mkdir(other, 0o700)
            cls.kept.append(make(os.path.join(other, store_name(5002, "other_"))))
            values = dict(sim_server.EXSTRTQ2_VALUES, log_to_db=b"N", ft_rst_life=1)

            def answer():
                # The agent has made its own directory by now: old and new
                # files of its own go there before the housekeeping runs.
                found = re.findall(r"U02001286 [^|]*\|[^|]*\|([^|]*)\|", cls.agent.log.read())
                cls.state = found[0]
                cls.gone = [make(os.path.join(cls.state, name(6000 + i, prefix)))
                            for i in range(50) for name in (store_name, report_name)]
                made = os.path.join(cls.state, prefix + "made")
                os.mkdir(made, 0o700)
                cls.gone += [make(os.path.join(made, "%032x.made" % i)) for i in range(3)]
                cls.fresh = [make(os.path.join(cls.state, store_name(7000, prefix)), time.time()),
                             make(os.path.join(made, "%032x.made" % 9), time.time())]
                due = sim_server.abs_time(time.time() + LEAD_SECONDS)
                values.update(ft_rst_check=due)
                return sim_server.TABLE.build("EXSTRTQ2", dict(
                    values, ip_dist=sim_server.TABLE.message_size("EXSTRTQ2", 2), ip_len=9),
                    version=2) + b"127.0.0.1"
            cls.cp = sim_server.start_logged_on(cls.agent, cls.server, answer, AGENT, SYSTEM)
            cls.cp.environment = values
            cls.agent.wait_log("U02001093 Command|")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.server.close()
        shutil.rmtree(cls.shared, ignore_errors=True)

    def test_the_housekeeping_follows_the_state_to_its_own_directory(self):
        deadline = time.monotonic() + LEAD_SECONDS + 120
        while any(os.path.lexists(path) for path in self.gone):
            self.assertLess(time.monotonic(), deadline, "the old stores are still there")
            self.cp.send_request("EXQUERY", {"srvtime": sim_server.timestamp(1234567890)}, number=9)
            self.cp.serve(lambda m: m is not None and m["name"] == "EXINFO", what="EXINFO")
        for path in self.fresh + self.kept:
            self.assertTrue(os.path.exists(path), path)
        self.assertFalse(self.agent.logged("U00011494"))


if __name__ == "__main__":
    unittest.main()
