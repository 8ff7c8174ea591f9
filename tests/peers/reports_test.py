#!/usr/bin/python3
"""jxagent's report module end to end, against the simulated server
(sim_server.py): a report read block by block (REP_GET, REP_QUIT, REP_END),
REP_STOP, a process-write request, and a request naming a user, whose
logon runs off the loop (the server's EXQUERY is answered meanwhile) and
whose answer comes through the send queue. Every wait is for an event."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import sim_server  # noqa: E402
from kernel_test import KernelCase  # noqa: E402

REPORT_MODULE = b"JXREPEX"


def lines(count):
    """Lines of 48 characters and CR LF: two fill a block of 100."""
    return b"".join(b"line %-43d\r\n" % i for i in range(1, count + 1))


class Reports(KernelCase):
    def rep_get(self, cp, path, **values):
        fields = {"ah_idnr": 4711, "filename": path, "rep_ah_idnr": 815, "rep_rh_idnr": 816,
                  "rep_type": b"REP", "rep_blk": 0, "blksize": 100, "maxblk": 1000}
        fields.update(values)
        cp.send_request("REP_GET", fields, module=REPORT_MODULE, sender=b"JPEXEC", number=31)

    def rep_quit(self, cp, block, msgnr=0):
        cp.send_request("REP_QUIT", {"ah_idnr": 4711, "rep_ah_idnr": 815, "rep_type": b"REP",
                                     "rep_blk": block, "msgnr": msgnr},
                        module=REPORT_MODULE, sender=b"JXREPRTR", number=31)

    def test_report_block_by_block(self):
        agent, cp = self.logged_on()
        path = os.path.join(agent.dir, "report.txt")
        content = lines(6)
        with open(path, "wb") as f:
            f.write(content)
        self.rep_get(cp, path, erase=b"1")
        data = cp.expect("REP_DATA")
        self.assertEqual(data["module"], b"JXREPRTR")
        self.assertEqual((data["ah_idnr"], data["rep_blk"]), (4711, 0))
        self.assertEqual((data["totalsize"], data["transfered"], data["reccnt"]), (300, 100, 2))
        self.assertEqual(data["raw"][72:], content[:100])
        callback = dict(sim_server.records(
            next(v for k, v in data["records"] if k == sim_server.CALL_BACK_INFO)))
        self.assertEqual(callback[sim_server.ROUTINE_NAME], b"JXREPEX ")
        got = data["raw"][72:]
        for block in (2, 3):
            self.rep_quit(cp, block)
            data = cp.expect("REP_DATA")
            self.assertEqual(data["rep_blk"], block)
            got += data["raw"][72:]
        self.assertEqual(got, content)
        self.rep_quit(cp, 4)
        end = cp.expect("REP_END")
        self.assertEqual(end["module"], b"JPEXEC_R")
        self.assertEqual((end["msgnr"], end["totalsize"], end["transfered"], end["reccnt"]),
                         (0, 300, 300, 6))
        agent.wait_log("U00029001 4711|")
        self.assertFalse(os.path.exists(path))

        # A FIFO is refused at once; REP_STOP ends an open transfer.
        fifo = os.path.join(agent.dir, "fifo")
        os.mkfifo(fifo)
        self.rep_get(cp, fifo)
        self.assertEqual(cp.expect("REP_END")["msgnr"], 29003)
        with open(path, "wb") as f:
            f.write(content)
        self.rep_get(cp, path)
        cp.expect("REP_DATA")
        cp.send_request("REP_STOP", {}, module=REPORT_MODULE, sender=b"")
        agent.wait_log("U00029002 4711|")
        self.rep_quit(cp, 2)
        self.assertEqual(cp.expect("REP_END")["msgnr"], 29005)

    def test_process_write(self):
        agent, cp = self.logged_on()
        target = os.path.join(agent.dir, "new", "dir", "out.txt")
        text = b"one\r\ntwo\r\n"
        attributes = b"NL=LF"
        fixed = sim_server.TABLE.message_size("PRCWRITE", 1)
        name = target.encode()
        cp.send_request("PRCWRITE", {
            "ah_idnr": 77, "mode": b"A",
            "file_dist": fixed, "file_len": len(name),
            "text_dist": fixed + len(name), "text_len": len(text),
            "attr_dist": fixed + len(name) + len(text), "attr_len": len(attributes),
        }, tail=name + text + attributes, module=REPORT_MODULE, sender=b"JXSRVTST", number=5)
        quitt = cp.expect("QUITT")
        self.assertEqual((quitt["quitt"], quitt["msgnr"], quitt["msg"]),
                         (b"OK", 2000218, b"PRCWRITE"))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"one\ntwo\n")

    def test_a_user_request_answers_through_the_queue(self):
        agent, cp = self.logged_on()
        path = os.path.join(agent.dir, "report.txt")
        with open(path, "wb") as f:
            f.write(lines(2))
        # Passwords that are no user's: the logons on a worker thread fail.
        # The first one's lies past the message's end (it reads as none).
        password = b"0000000016" + b"x" * 16
        fixed = sim_server.TABLE.message_size("REP_GET", 1)
        self.rep_get(cp, path, logininfo=b"nobody", pwd_dist=fixed, pwd_len=len(password))
        fields = {"ah_idnr": 4712, "filename": path, "rep_ah_idnr": 815, "rep_type": b"REP",
                  "blksize": 100, "maxblk": 1000, "logininfo": b"nobody",
                  "pwd_dist": fixed, "pwd_len": len(password)}
        cp.send_request("REP_GET", fields, tail=password, module=REPORT_MODULE,
                        sender=b"JPEXEC", number=32)
        cp.send_request("EXQUERY", {"srvtime": sim_server.timestamp(1234567890)}, number=9)
        ends = []
        cp.serve(lambda m: m is not None and m["name"] == "REP_END" and
                 (ends.append(m) or len(ends) == 2), what="two REP_END")
        self.assertIn("EXINFO", [m["name"] for m in cp.received])
        self.assertEqual(sorted((m["ah_idnr"], m["msgnr"]) for m in ends),
                         [(4711, 29003), (4712, 29003)])
        agent.wait_log("U00029003 " + path + "|1326|")


if __name__ == "__main__":
    unittest.main()
