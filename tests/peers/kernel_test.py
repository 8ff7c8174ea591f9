#!/usr/bin/python3
"""jxagent's kernel module end to end, against the simulated server
(sim_server.py): the logon message's bytes against exstart2_golden.py, the
logon's answers, keep-alive, server requests, log forwarding, CONNECT to a
partner agent double, the server's stop, and the send queue under a slow
server. Every wait is for an event: a log or trace line, a frame, the end of
a link or of the program."""
import math
import os
import re
import select
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import exstart2_golden as golden  # noqa: E402
import link_peer  # noqa: E402
import sim_server  # noqa: E402
from agent_harness import binary_dir, build_time_problem  # noqa: E402
from reception_test import AGENT, SYSTEM, AgentCase  # noqa: E402
from sim_server import PeerAgent  # noqa: E402

# A message number no message library knows: the log shows it as "U0..."
REFUSAL = 4711


class KernelCase(AgentCase):
    """An agent logged on to one simulated server."""

    def start_agent(self, server, settings=None, tcp=None, env=None, cwd=None):
        self.sim = server
        agent = self.make_agent([server], tcp=tcp, settings=settings)
        # Waits on the agent count its idle time: a loaded machine ends none.
        agent.progress_waits = True
        agent.start(env=env, cwd=cwd)
        return agent

    def greet(self, agent, server):
        cp = server.accept(agent=agent)
        cp.send_server_data("CP1", SYSTEM, 0)
        greeting = cp.read_records()
        self.assertEqual(greeting[0][0], sim_server.AGENT_DATA)
        agent.wait_log("U02000073 SYS1|CP1|")
        return cp

    def logged_on(self, settings=None, tcp=None, env=None, cwd=None, **exstrtq2):
        """(agent, cp link) once the agent has applied the server's EXSTRTQ2;
        self.exstart2 is the logon message."""
        server = self.server()
        agent = self.start_agent(server, settings, tcp, env, cwd)
        cp = self.greet(agent, server)
        self.exstart2 = cp.logon(self.name_key, AGENT, **exstrtq2)
        agent.wait_log("U02001093 Command|")
        return agent, cp

    def assertBytes(self, expected, got):
        """Equal messages, or the EXSTART2 elements in which they differ."""
        if expected == got:
            return
        differ = [name for name, (at, size) in golden.LAYOUT.items()
                  if expected[at:at + size] != got[at:at + size]]
        if expected[golden.VARDIST:] != got[golden.VARDIST:]:
            differ.append("variables")
        self.fail("EXSTART2 differs in %s (lengths %d, %d)\nexpected %r\ngot      %r" % (
            differ, len(expected), len(got),
            {n: expected[golden.LAYOUT[n][0]:sum(golden.LAYOUT[n])] for n in differ
             if n in golden.LAYOUT} or expected[golden.VARDIST:],
            {n: got[golden.LAYOUT[n][0]:sum(golden.LAYOUT[n])] for n in differ
             if n in golden.LAYOUT} or got[golden.VARDIST:]))

    def expected_fields(self, agent, raw, started, **changes):
        """The golden fields of an agent's first logon: the times are taken
        from the message once they are found plausible."""
        starttime = raw[696:712]
        acttime = raw[712:728]
        now = time.time()
        self.assertLessEqual(sim_server.read_timestamp(starttime),
                             sim_server.read_timestamp(acttime))
        self.assertGreaterEqual(sim_server.read_timestamp(starttime), int(started) - 1)
        self.assertLessEqual(sim_server.read_timestamp(acttime), now + 1)
        fields = {
            "host": AGENT, "hw": "x86/%d/64" % golden.processor_cores(), "sw": "Linux",
            "sw_vers": os.uname().release, "starttype": b"C", "processid": agent.process.pid,
            "gmtoff": 0, "isdst": False, "starttime": starttime, "acttime": acttime,
            "ipadr": "", "ipport": agent.port, "codename": "JX_CODE", "jclvar": "UNIX",
            "cpu_count": golden.processor_cores(), "variables": [],
            # The mail library beside jxagent is bound at open.
            "service": 28575 if os.path.exists(os.path.join(
                binary_dir(), "agent", "core", "libjxsmtp.so")) else golden.SERVICE,
        }
        fields.update(changes)
        return fields

    def defaults(self, backup=None, cache=None):
        """The variables sent after the section when none is configured."""
        pairs = []
        if backup:
            pairs.append(("JX_EX_PATH_BACKUP", backup))
        if cache:
            pairs.append(("JX_EX_PATH_CACHE", cache))
        return pairs + [("JX_AGENT_SW", "UNIX"), ("JX_AGENT_HW", "X64"),
                        ("JX_AGENT_PLATFORM", "UNIX")]


class Golden(unittest.TestCase):
    """The golden EXSTART2 against the other readings of its layout."""

    def test_offsets_agree_with_the_message_table(self):
        fields, end = sim_server.TABLE.layout("EXSTART2", 2)
        for name in ("host", "hw", "sw", "sw_vers", "version", "lic_class", "starttype",
                     "processid", "daylight", "ah_idnr", "rep_type", "service", "starttime",
                     "acttime", "zeitzone", "ipadr", "ipport", "codename", "jclvar", "varanz",
                     "vardist", "cpu_count", "ds", "inilen", "inidist", "conn_id"):
            self.assertEqual(fields[name][:2], golden.LAYOUT[name], name)
        self.assertEqual(end, golden.VARDIST)
        self.assertEqual(fields["Components"][:2], golden.LAYOUT["components"])

    def test_variables_end_strictly_below_the_limit(self):
        start = golden.MESSAGE_LIMIT - 10
        for value, sent in [("a" * 6, True), ("a" * 7, False)]:
            # "K" NUL value NUL: 3 + len(value) bytes, ending at 32255 or 32256.
            with self.subTest(value=len(value)):
                block, count, refused = golden.variables_block(
                    [("K", value), ("L", "")], start)
                self.assertEqual(count, 1 if sent else 0)
                self.assertEqual(refused, ("L", "") if sent else ("K", value))

    def test_time_zone_parts_carry_the_sign_of_the_bias(self):
        cases = [(0, False, (0, 0, b"N")), (19800, False, (-5, -30, b"N")),
                 (-12600, False, (3, 30, b"N")), (-14400, True, (4, 0, b"Y")),
                 (37800, True, (-10, -30, b"Y")), (-34200, False, (9, 30, b"N"))]
        for gmtoff, isdst, expected in cases:
            self.assertEqual(golden.time_zone(gmtoff, isdst), expected, gmtoff)


class Logon(KernelCase):
    def test_exstart2_bytes(self):
        started = time.time()
        server = self.server()
        agent = self.make_agent([server], settings={"GLOBAL": {"sw_vers": "SWV-9.1"}})
        d = agent.dir
        section = [
            ("JX_EX_PATH_TEMP", d + "/temp"), ("JX_EX_PATH_BACKUP", d + "/backup/"),
            ("jx_ex_path_bin", "relative/bin"), ("jx_host_code", "CODE7"),
            ("JX_EX_IP_ADDR", "192.0.2.7"), ("JX_HOST_JCL_VAR", "MYJCL"),
            ("MY_VAR", "some value"), ("JX_EX_PATH_CACHE", d + "/cache"),
        ]
        agent.settings["VARIABLES"] = dict(section)
        agent.write_ini()
        agent.start(env={"TZ": "XST-5:30"})
        cp = self.greet(agent, server)
        raw = cp.logon(self.name_key, AGENT, answer=False)["raw"]
        sent = [("JX_EX_PATH_TEMP", d + "/temp/"), ("JX_EX_PATH_BACKUP", d + "/backup/"),
                ("jx_ex_path_bin", "relative/bin"), ("jx_host_code", "CODE7"),
                ("MY_VAR", "some value"), ("JX_EX_PATH_CACHE", d + "/cache/")]
        expected = golden.exstart2(self.expected_fields(
            agent, raw, started, sw_vers="SWV-9.1", gmtoff=19800, ipadr="192.0.2.7",
            codename="CODE7", jclvar="MYJCL", variables=sent + self.defaults()))
        self.assertBytes(expected, raw)
        for path in ("temp", "backup", "cache"):
            self.assertTrue(os.path.isdir(os.path.join(d, path)), path)
        self.assertFalse(os.path.exists(os.path.join(d, "relative")))
        for number in ("2000020", "2000021", "2000022"):
            agent.wait_log("U0%s " % number)

    def test_empty_section_gives_the_five_defaults(self):
        # The default paths lie beside the program's directory, wherever it
        # is started; with no address configured the host's, found at
        # start-up, replaces the loopback address of the link.
        started = time.time()
        server = self.server()
        agent = self.make_agent([server])
        agent.copy_program()
        agent.settings["VARIABLES"] = {}
        agent.write_ini()
        run = os.path.join(agent.dir, "run", "elsewhere")  # "../Backup/" from here: run/Backup
        os.makedirs(run)
        agent.start(env={"TZ": "UTC0"}, cwd=run)
        cp = self.greet(agent, server)
        raw = cp.logon(self.name_key, AGENT, answer=False)["raw"]
        pairs, end = golden.parse_variables(raw)
        self.assertEqual(pairs, self.defaults(os.path.join(agent.dir, "Backup"),
                                              os.path.join(agent.dir, "Resources")))
        self.assertEqual(end, len(raw))
        self.assertTrue(os.path.isdir(os.path.join(agent.dir, "Backup")))
        self.assertTrue(os.path.isdir(os.path.join(agent.dir, "Resources")))
        self.assertTrue(os.path.isdir(os.path.join(agent.dir, "Temp")))
        self.assertEqual(os.listdir(os.path.join(agent.dir, "run")), ["elsewhere"])
        host = [line.split("U02000066 ", 1)[1].split("|")[1]
                for line in agent.log.read().splitlines() if "U02000066 " in line]
        self.assertTrue(host, "no host address logged")
        self.assertBytes(golden.exstart2(self.expected_fields(
            agent, raw, started, ipadr=host[0], variables=pairs)), raw)

    def test_variables_end_below_the_message_limit(self):
        # 76 entries of 406 bytes end at 31976; the next one of 279 bytes
        # ends at 32255 and is sent, one of 280 would reach 32256.
        for last in (279, 280):
            with self.subTest(last=last):
                server = self.server()
                agent = self.make_agent([server])
                section = [("V%03d" % n, chr(65 + n % 26) * 400) for n in range(76)]
                section.append(("LAST", "x" * (last - 6)))
                section.append(("NEXT", "y"))
                agent.settings["VARIABLES"] = dict(section)
                agent.write_ini()
                run = os.path.join(agent.dir, "run")
                os.mkdir(run)
                agent.start(cwd=run)
                cp = self.greet(agent, server)
                raw = cp.logon(self.name_key, AGENT, answer=False)["raw"]
                block, count, refused = golden.variables_block(section)
                self.assertEqual(raw[golden.VARDIST:], block)
                self.assertEqual(struct.unpack_from("<i", raw, 1032)[0], count)
                self.assertEqual(count, 77 if last == 279 else 76)
                agent.wait_log("Unable to send all variables, no more space for %s=%s." % refused)
                agent.stop()

    def test_time_zone_on_both_sides_of_utc(self):
        cases = [  # TZ, UTC offset of local time (s), daylight saving
            ("UTC0", 0, False),
            ("XST-5:30", 19800, False),
            ("XST3:30", -12600, False),
            ("XST5XDT,0/0,J365/25", -14400, True),
            ("XST-1XDT,0/0,J365/25", 7200, True),
            ("XST-9:30XDT,0/0,J365/25", 37800, True),
        ]
        for tz, gmtoff, isdst in cases:
            with self.subTest(tz=tz):
                server = self.server()
                agent = self.make_agent([server])
                agent.start(env={"TZ": tz})
                cp = self.greet(agent, server)
                raw = cp.logon(self.name_key, AGENT, answer=False)["raw"]
                zz_hh, zz_mi, daylight = golden.time_zone(gmtoff, isdst)
                self.assertEqual(struct.unpack_from("<hh", raw, 728), (zz_hh, zz_mi))
                self.assertEqual(raw[676:677], daylight)
                agent.stop()

    def test_second_logon_is_warm_and_carries_the_environment(self):
        agent, cp = self.logged_on(rep_type=b"REPT7", ah_idnr=4242)
        self.assertEqual(self.exstart2["starttype"], b"C")
        cp.close()
        again = self.greet(agent, self.sim)
        second = again.logon(self.name_key, AGENT, answer=False)
        self.assertEqual(second["starttype"], b"W")
        self.assertEqual(second["ah_idnr"], 4242)
        self.assertEqual(second["raw"][684:692], b"REPT7   ")
        for number in ("2000020", "2000021", "2000022"):
            self.assertEqual(agent.log.read().count("U0%s " % number), 1, number)


class Quitt(KernelCase):
    def test_refusal_of_the_logon_ends_the_agent_with_68(self):
        for name in (b"EXSTART2", b""):
            with self.subTest(name=name):
                server = self.server()
                agent = self.start_agent(server)
                cp = self.greet(agent, server)
                cp.logon(self.name_key, AGENT, answer=False)
                cp.refuse_logon(REFUSAL, b"refused by the test", name)
                self.assertEqual(agent.wait_exit(), 68)
                self.assertIn("U0000%d " % REFUSAL, agent.log.read())
                self.assertIn("refused by the test", agent.log.read())
                # The one line on standard error (the harness's library has no texts).
                self.assertEqual(agent.output("stderr.txt").decode().splitlines(),
                                 ["jxagent: The server refused the agent's logon: U0000%d "
                                  "refused by the test" % REFUSAL])
                # The log's end says it ended after an error.
                self.assertIn("U02000002 %s|" % AGENT.decode(), agent.log.read())
                self.assertNotIn("U02000001 ", agent.log.read())

    def test_other_quitts_are_only_logged(self):
        server = self.server()
        agent = self.start_agent(server)
        cp = self.greet(agent, server)
        cp.logon(self.name_key, AGENT, answer=False)
        cp.refuse_logon(REFUSAL + 1, b"about another message", b"EXAKTJ")
        agent.wait_log("U0000%d " % (REFUSAL + 1))
        cp.send_exstrtq2()
        agent.wait_log("U02001093 Command|")
        cp.refuse_logon(REFUSAL, b"after the logon")
        agent.wait_log("U0000%d " % REFUSAL)
        self.assertIsNone(agent.process.poll())
        self.assertEqual(agent.stop(), 0)


class KeepAlive(KernelCase):
    def test_ping_answered_then_unanswered_closes_and_reconnects(self):
        agent, cp = self.logged_on(keep_alive=1)
        cp.expect("SRVQUERY")
        agent.wait_log("U02000035 CP1|")
        cp.answer_ping = False
        cp.expect("SRVQUERY")
        agent.wait_log("U02000036 CP1|")
        cp.serve(lambda m: m is None, what="the end of the link")
        again = self.greet(agent, self.sim)
        self.assertEqual(again.logon(self.name_key, AGENT)["starttype"], b"W")

    def test_exquery_is_answered_with_exinfo(self):
        agent, cp = self.logged_on()
        srvtime = sim_server.timestamp(1234567890)
        cp.send_request("EXQUERY", {"srvtime": srvtime, "ping1": 77, "ping2": -5}, number=9)
        exinfo = cp.expect("EXINFO")
        self.assertEqual(exinfo["module"], sim_server.SERVER_MODULE)
        self.assertEqual((exinfo["ping1"], exinfo["ping2"]), (77, -5))
        self.assertEqual(exinfo["sysflag"], 1)
        self.assertEqual(exinfo["pcount"], golden.processor_cores())
        self.assertEqual((exinfo["ftcount"], exinfo["jobcount"]), (0, 0))
        self.assertEqual(len(exinfo["raw"]), 1228)
        self.assertLessEqual(abs(sim_server.read_timestamp(exinfo["raw"][32:48]) - time.time()), 5)

    def test_exinfo_echoes_the_server_time(self):
        agent, cp = self.logged_on()
        srvtime = sim_server.timestamp(1234567890)
        cp.send_request("EXQUERY", {"srvtime": srvtime}, number=9)
        self.assertEqual(cp.expect("EXINFO")["raw"][16:32], srvtime)

    def test_silent_agent_link_closed_at_the_second_check(self):
        # Plain frames on agent links (not scrambled): the queries are read as sent.
        agent, cp = self.logged_on(keep_alive=1, tcp={"chiffre": "0"})
        # A named partner that answers every query, and an unnamed link
        # that never does: each gets its own queries.
        partner = self.client(agent)
        partner.send(link_peer.agent_data(b"PARTNER1", 4711, flags=0x80))
        agent.wait_log("U02000006 PARTNER1|")
        silent = self.client(agent)
        heard, closed, answered = b"", False, 0
        while not closed or answered < 3:
            # The server keeps answering its pings meanwhile.
            watched = [cp.sock, partner.sock] + ([] if closed else [silent.sock])
            ready, _, _ = select.select(watched, [], [], sim_server.DEFAULT_TIMEOUT)
            self.assertTrue(ready, "answered %d, silent link closed: %s; log:\n%s" %
                            (answered, closed, agent.log.read()))
            if cp.sock in ready:
                cp.serve(lambda m: True)
            if partner.sock in ready:
                frame = partner.read_frame()
                self.assertIn(b"EXQUERY ", frame)
                exinfo = sim_server.TABLE.build("EXINFO", {"sysflag": 1})
                partner.send(link_peer.frame(sim_server.user_data(exinfo, b"JXEXVAR")))
                answered += 1
            if silent.sock in ready and not closed:
                data = silent.sock.recv(65536)
                heard += data
                closed = not data
        self.assertIn(b"EXQUERY ", heard)
        self.assertEqual(agent.log.read().count("U02000043 "), 1)
        self.assertNotIn("U02000007 PARTNER1|", agent.log.read())


class Requests(KernelCase):
    def test_unknown_names_in_one_read_each_answered(self):
        agent, cp = self.logged_on()
        body = sim_server.user_data(b"NOSUCHMS01" + bytes(6), b"JXEXVAR")
        cp.send(b"".join(link_peer.frame(cp.seal(body)) for _ in range(5)))
        for _ in range(5):
            self.assertEqual(cp.expect("QUITT")["msgnr"], 7)

    def test_trcget_reports_the_trace_settings(self):
        agent, cp = self.logged_on()
        cp.send_request("TRCGET", {"host": AGENT}, number=3)
        answer = cp.expect("QUITT")
        self.assertEqual((answer["quitt"], answer["msg"], answer["msgnr"]),
                         (b"OK", b"TRCGET", 0))
        self.assertEqual(answer["msg_insert"], b"1" + b"0" * 15)
        raw = answer["raw"]
        content = raw[answer["msg_dist"]:answer["msg_dist"] + answer["msg_len"]]
        self.assertEqual(len(raw), 304 + answer["msg_len"])
        size, memory, letter, trigger = content.split(b"\0")[:4]
        self.assertTrue(size.isdigit(), content)
        self.assertIn(memory, (b"0", b"1"))
        self.assertEqual(letter, b"S")
        self.assertEqual(trigger, b"")

    def trcset(self, cp, max_size, mem_trace=b"0", trigger=b"", sender=sim_server.SERVER_MODULE):
        base = sim_server.TABLE.message_size("TRCSET", 2)
        cp.send_request("TRCSET", {"host": AGENT, "flags": b"2" + b"0" * 15,
                                   "max_size": max_size, "mem_trace": mem_trace,
                                   "trigger_type": b"R", "trigger_len": len(trigger),
                                   "trigger_dist": base if trigger else 0},
                        version=2, tail=trigger, sender=sender)

    def test_trcset_trigger_and_sizes(self):
        agent, cp = self.logged_on()
        cases = [  # max_size, mem_trace, trigger, size in bytes, trigger set
            (10, b"1", b"ERROR", 33554432, b"*ERROR*"),
            (40, b"1", b"*ERROR*", 40 << 20, b"*ERROR*"),
            (0x7FFFFFFF, b"0", b"", 0x7FFFFFFF << 20, b""),
        ]
        for n, (max_size, memory, trigger, size, expected) in enumerate(cases, 1):
            with self.subTest(max_size=max_size):
                self.trcset(cp, max_size, memory, trigger)
                answer = cp.expect("QUITT")
                self.assertEqual((answer["quitt"], answer["msg"], answer["msgnr"]),
                                 (b"OK", b"TRCSET", 2000046))
                self.assertEqual(answer["msg_insert"], AGENT + b"|")
                agent.wait_log("U02000048 ", count=n)
                line = [ln for ln in agent.log.read().splitlines() if "U02000048 " in ln][-1]
                inserts = line.split("U02000048 ", 1)[1].split("|")
                self.assertEqual(inserts[0], "2" + "0" * 15)
                self.assertEqual(inserts[1], str(size))
                self.assertEqual(inserts[4], "0x" + expected.hex() if expected else "")
        # Without a sender module the options change and nothing answers:
        # the next answer is TRCGET's.
        self.trcset(cp, 50, sender=b"")
        cp.send_request("TRCGET", {"host": AGENT})
        answer = cp.expect("QUITT")
        self.assertEqual(answer["msg"], b"TRCGET")
        self.assertTrue(answer["raw"][304:].startswith(b"50\0"))

    def test_chglog_answers_and_switches_the_log(self):
        agent, cp = self.logged_on(report=1)
        cp.expect("WRITE")
        cp.send_request("CHGLOG", {"rtyp": b"NEWREPT", "ah_idnr": 2000}, number=5)
        answer = cp.expect("CHGLOGQU")
        self.assertEqual((answer["ah_idnr_old"], answer["ah_idnr_new"]), (1000, 2000))
        self.assertLessEqual(abs(sim_server.read_timestamp(answer["raw"][24:40]) - time.time()), 5)
        # The new log file starts with the agent's identification, which
        # goes to the new destination.
        write = cp.serve(lambda m: m["name"] == "WRITE" and any(
            b"U02000232 " in line for line in sim_server.write_lines(m)),
            what="the new log's identification")
        self.assertEqual((write["typ"], write["ah_idnr"]), (b"NEWREPT", 2000))
        self.assertTrue(any(b"U02000059 " in line for line in cp.log_lines))
        # It names the program's own build time.
        text = b"\n".join(cp.log_lines).decode("latin-1")
        epoch = re.findall(r"U02000000 %s\|[^|]*\|(\d+)\|" % AGENT.decode(), text)[-1]
        shown = re.findall(r"U02000232 ([^|]*)\|([^|]*)\|", text)[-1]
        self.assertIsNone(build_time_problem(agent.program, epoch, *shown))


class Forwarding(KernelCase):
    def runs_between_pings(self, cp, count, period):
        """The WRITEs between successive SRVQUERYs (each timer call ends
        with the keep-alive check), once `count` pings came: per pair of
        pings their number and the timer calls the pair spans at most. A
        call pings only once the last ping was answered, so on a loaded
        machine, where the answer may come after the next call, one run
        may hold the WRITEs of two calls; the pings' distance in timer
        periods tells (generously: rounded up)."""
        cp.serve(lambda m: len(cp.names("SRVQUERY")) >= count, what="%d pings" % count)
        runs, n, last = [], 0, None
        for m in cp.received:
            if m["name"] == "WRITE":
                n += 1
            elif m["name"] == "SRVQUERY":
                # What came before the first ping has no call to count from.
                if last is not None:
                    runs.append((n, max(1, math.ceil((m["read_at"] - last) / period - 0.25))))
                last = m["read_at"]
                n = 0
        return runs

    def test_at_most_six_writes_per_tick_and_long_lines_cut(self):
        # A timer call every 2 s, a keep-alive check at each: between two
        # pings lie the WRITEs of one call. 100-byte blocks: most log lines
        # are longer than a block.
        # The ini copy in the log holds a line of 300 bytes: it is cut or
        # split, and the lines behind it follow.
        agent, cp = self.logged_on(settings={"GLOBAL": {"CheckTimer": "2000"},
                                             "FILLER": {"longline": "L" * 300}},
                                   keep_alive=1, report=1, blksize=100)
        runs = self.runs_between_pings(cp, 5, 2.0)
        for writes, calls in runs:
            self.assertLessEqual(writes, 6 * calls, runs)
        self.assertIn(6, [writes for writes, calls in runs if calls == 1], runs)
        cp.serve(lambda m: any(b"U02001093 Command|" in line for line in cp.log_lines),
                 what="the lines behind the long one")
        self.assertTrue(any(b"longline=" + b"L" * 40 in line for line in cp.log_lines))
        for m in cp.names("WRITE"):
            self.assertLessEqual(m["inhalt_len"], 100)
            self.assertEqual(m["blksize"], 100)
            self.assertEqual((m["typ"], m["ah_idnr"]), (b"LOGAGENT", 1000))

    def test_lines_reach_the_server_and_none_while_chglogr_is_unanswered(self):
        agent, cp = self.logged_on(keep_alive=1, report=1)
        cp.serve(lambda m: any(b"U02001093 Command|" in ln for ln in cp.log_lines),
                 what="the logon's log lines")
        # A new destination from the server: CHGLOGR, and no WRITE until
        # its answer.
        cp.answer_chglogr = False
        cp.send_exstrtq2(ah_idnr=1001)
        chglogr = cp.expect("CHGLOGR")
        self.assertEqual(chglogr["ah_idnr_old"], 1001)
        start = len(cp.received)
        cp.serve(lambda m: len([x for x in cp.received[start:] if x["name"] == "SRVQUERY"]) >= 3,
                 what="three pings")
        self.assertEqual([m["name"] for m in cp.received[start:] if m["name"] == "WRITE"], [])
        cp.send_request("CHGLOGQU", {"ah_idnr_old": 1001, "ah_idnr_new": 1002}, sender=b"")
        write = cp.expect("WRITE")
        self.assertEqual(write["ah_idnr"], 1002)


class ForwardCap(KernelCase):
    def test_full_buffer_drops_its_oldest_lines_with_a_marker(self):
        # The agent copies its ini file into the log at start: a section of
        # 16000 lines of 80 bytes waits for the server, more than the
        # forward buffer keeps (1 MiB).
        server = self.server()
        filler = {"key%05d" % n: "v" * 60 for n in range(16000)}
        agent = self.start_agent(server, settings={"FILLER": filler})
        cp = self.greet(agent, server)
        cp.logon(self.name_key, AGENT, report=1, blksize=30000)
        cp.serve(lambda m: any(b"U02001093 Command|" in line for line in cp.log_lines),
                 what="the logon's lines")
        marker = [n for n, line in enumerate(cp.log_lines)
                  if b"log lines were dropped from the full forward buffer" in line]
        self.assertEqual(marker, [0], cp.log_lines[:3])
        self.assertFalse(any(b"U02000000 " in line for line in cp.log_lines))
        self.assertLess(sum(len(line) for line in cp.log_lines), 1 << 21)


class Connect(KernelCase):
    def connect(self, cp, name, ip, port, token=b"", number=21):
        base = sim_server.TABLE.message_size("CONNECT")
        cp.send_request("CONNECT", {"name": name, "ipaddr": ip, "port": port,
                                    "gss_dist": base if token else 0, "gss_len": len(token)},
                        tail=token, number=number)

    def peer(self, **kw):
        peer = PeerAgent(**kw)
        self.addCleanup(peer.close)
        return peer

    def answer(self, cp):
        answer = cp.expect("QUITT")
        self.assertEqual(answer["msg"], b"CONNECT")
        self.assertEqual(answer["module"], sim_server.SERVER_MODULE)
        return answer

    def test_no_link_without_an_acceptable_token(self):
        agent, cp = self.logged_on()
        peer = self.peer()
        peer.listener.setblocking(False)
        bad = bytearray(peer.delegation(self.name_key, AGENT))
        bad[40] ^= 1
        for token in (b"", bytes(bad)):
            with self.subTest(token=len(token)):
                self.connect(cp, peer.name, b"127.0.0.1", peer.port, token)
                answer = self.answer(cp)
                self.assertEqual((answer["quitt"], answer["msgnr"]), (b"NK", 2000143))
                self.assertTrue(answer["msg_insert"].startswith(
                    b"PEERAGT1 (127.0.0.1:%d): " % peer.port), answer["msg_insert"])
        # Nothing tried to reach the partner.
        with self.assertRaises(BlockingIOError):
            peer.listener.accept()
        self.assertNotIn("U02000013 ", agent.log.read())

    def test_connect_with_the_delegated_credential(self):
        agent, cp = self.logged_on()
        peer = self.peer()
        token = peer.delegation(self.name_key, AGENT)
        self.connect(cp, peer.name, b"127.0.0.1", peer.port, token)
        link, greeting = peer.link(flags=0xE0)
        self.assertEqual(greeting[0][0], sim_server.AGENT_DATA)
        self.assertEqual(greeting[0][1][:32].rstrip(), AGENT)
        accepted = peer.accept_context(link)
        self.assertEqual(accepted["name"].rstrip(b"\0"), peer.name)
        answer = self.answer(cp)
        self.assertEqual((answer["quitt"], answer["msgnr"]), (b"OK", 0))
        agent.wait_log("U02000013 PEERAGT1|")
        # A second CONNECT finds the link.
        self.connect(cp, peer.name, b"127.0.0.1", peer.port, peer.delegation(self.name_key, AGENT))
        self.assertEqual(self.answer(cp)["quitt"], b"OK")
        self.assertEqual(agent.log.read().count("U02000013 PEERAGT1|"), 1)

    def test_own_name_is_refused(self):
        agent, cp = self.logged_on()
        self.connect(cp, AGENT, b"127.0.0.1", 4711)
        answer = self.answer(cp)
        self.assertEqual((answer["quitt"], answer["msgnr"]), (b"NK", 2000063))
        self.assertEqual(answer["msg_insert"], b"E2EAGENT|127.0.0.1:4711|*SAME|")
        agent.wait_log("U02000063 E2EAGENT|127.0.0.1:4711|*SAME|")

    def test_hosts_section_overrides_the_address(self):
        peer = self.peer(name=b"PEERAGT2")
        agent, cp = self.logged_on(settings={"HOSTS": {"peeragt2": "127.0.0.1"}})
        self.connect(cp, peer.name, b"192.0.2.99", peer.port, peer.delegation(self.name_key, AGENT))
        link, greeting = peer.link(flags=0xE0)
        self.assertEqual(greeting[0][1][:32].rstrip(), AGENT)
        peer.accept_context(link)
        self.assertEqual(self.answer(cp)["quitt"], b"OK")


class Shutdown(KernelCase):
    def test_sysshutdown_stops_with_exstop_after_the_last_writes(self):
        agent, cp = self.logged_on(report=3600)
        cp.send_shutdown()
        exstop = cp.expect("EXSTOP")
        self.assertEqual(exstop["host"], AGENT)
        self.assertEqual(exstop["module"], b"JXVAREXR")
        # The close's own lines went out before EXSTOP.
        self.assertTrue(any(b"U02000041 E2EAGENT|" in ln for ln in cp.log_lines), cp.log_lines[-5:])
        names = [m["name"] for m in cp.received]
        self.assertLess(names.index("WRITE"), names.index("EXSTOP"))
        cp.serve(lambda m: m is None, what="the end of the link")
        self.assertEqual(agent.wait_exit(), 0)


class SendQueue(KernelCase):
    """A server that sends 300 EXQUERYs and stops reading: the EXINFO
    answers fill the link, the rest waits on it."""

    COUNT = 300

    def stalled_link(self):
        server = self.server()
        server.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
        agent = self.start_agent(server, tcp={"SendBufferSize": "4096"})
        cp = self.greet(agent, server)
        cp.logon(self.name_key, AGENT)
        agent.wait_log("U02001093 Command|")
        for n in range(self.COUNT):
            cp.send_request("EXQUERY", {"ping1": n}, number=n)
        self.wait_trace(agent, "Send_WOULDBLOCK: ")
        return agent, cp

    def test_the_rest_leaves_when_the_link_turns_writable(self):
        agent, cp = self.stalled_link()
        # Nothing new is sent: the rest leaves as the link turns writable,
        # every frame whole and in order (each one unseals in sequence).
        cp.serve(lambda m: len(cp.names("EXINFO")) == self.COUNT, what="every EXINFO")
        self.assertEqual([m["ping1"] for m in cp.names("EXINFO")], list(range(self.COUNT)))

    def test_a_new_link_does_not_get_the_rest(self):
        agent, cp = self.stalled_link()
        cp.close()
        again = self.greet(agent, self.sim)
        self.assertEqual(again.logon(self.name_key, AGENT)["starttype"], b"W")


class SampleRun(unittest.TestCase):
    def test_run_sample_shows_the_whole_system_and_leaves_nothing_behind(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run_sample.sh")
        # In a session of its own: whatever is left in it afterwards, it left.
        run = subprocess.Popen([script, binary_dir()], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            out, err = run.communicate(timeout=240)
        finally:
            if run.poll() is None:
                run.kill()
        self.assertEqual(run.returncode, 0, out + err)
        self.assertIn("server: logon EXSTART2 from SAMPLEAGENT: Linux", out)
        self.assertIn("server: logon accepted", out)
        self.assertIn("server: agent log: ", out)
        self.assertIn("server: EXAKTJQU: job 1 runs as process ", out)
        self.assertIn("server: EXSTAJ: job 1 ended, status E, return code 0", out)
        self.assertIn("server: job report: Hello from the sample job", out)
        self.assertIn("server: logon EXSTART2 from SAMPLEPARTNER: Linux", out)
        self.assertRegex(out, r"server: FTXSENDQ: transfer 2 accepted, 1 file\(s\), (\d+) bytes\n"
                              r"server: FTXSTA: transfer 2 ended, status F, 1 of 1 file\(s\), "
                              r"\1 bytes sent\n.*/inbox/orders.csv arrived, \1 bytes, MD5 equal to "
                              r"the source's\n")
        self.assertRegex(out, r"server: FH_CHK sent and confirmed: event 3 watches for \S+/watch/"
                              r"\*\.csv\n.*delivery.csv written\nserver: FH_HIT: event 3 hit, 1 "
                              r"file\(s\) matching \S+, result Y\n")
        for name in ("SAMPLEAGENT", "SAMPLEPARTNER"):
            self.assertIn("server: EXSTOP from %s" % name, out)
            self.assertIn("jxagent %s ended with exit code 0" % name, out)
        left = subprocess.run(["pgrep", "-s", str(run.pid)], capture_output=True)
        self.assertEqual(left.stdout, b"", "processes left in the run's session")
        sample_dir = out.split("sample run in ", 1)[1].split(":", 1)[0]
        self.assertFalse(os.path.exists(sample_dir))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:2] if len(sys.argv) > 1 else sys.argv)
