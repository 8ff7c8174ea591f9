#!/usr/bin/python3
"""The transfer module's daily housekeeping end to end: one jxagent logged on
to the simulated server, whose logon answer sets the time of day of both
runs a few seconds ahead. The store cleanup deletes 10,000 old status
stores while the server's EXQUERYs are answered; the backup cleanup deletes
an old dated backup directory. Waits are for frames only."""
import os
import sys
import time
import unittest

_ROOT = os.environ.get("JX_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                        "..", "..")
sys.path.insert(0, os.path.join(_ROOT, "tests", "peers"))

import sim_server  # noqa: E402
from agent_harness import Agent  # noqa: E402
from sim_server import SimServer  # noqa: E402
from transfer_store import agent_prefix, store_name  # noqa: E402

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
        own = agent_prefix(self.agent) + "FT"
        return sum(1 for name in os.listdir(self.temp) if name.startswith(own))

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


if __name__ == "__main__":
    unittest.main()
