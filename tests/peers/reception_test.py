#!/usr/bin/python3
"""jxagent's frame reception, CP selection and send queue end to end, with
the simulated server (sim_server.py) as its CPs and plain clients on its
listen port. Once the context is open the agent logs on (EXSTART2): the
server's reads skip to the message they wait for (`expect`). Every wait is for an event: a log or trace line, a frame, the
end of a link."""
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import link_peer  # noqa: E402
import sim_server  # noqa: E402
from agent_harness import Agent, LogWatch, ipv6_available  # noqa: E402
from sim_server import SimServer  # noqa: E402

AGENT = b"E2EAGENT"
SYSTEM = "SYS1"


class AgentCase(unittest.TestCase):
    """An agent whose CPs are simulated servers, with a name key the
    servers know, and a trace file."""

    def make_agent(self, servers=(), cp=None, tcp=None, trace_level="1", settings=None):
        self.name_key = os.urandom(32)
        self.company_key = os.urandom(32)
        agent = Agent(settings)
        self.addCleanup(agent.close)
        package = os.path.join(agent.dir, "initial.pkg")
        with open(package, "w") as f:
            f.write(sim_server.initial_package(AGENT, SYSTEM, self.name_key, self.company_key))
        agent.settings["AUTHORIZATION"]["InitialPackage"] = package
        if cp is None and servers:
            cp = "127.0.0.1:%d" % servers[0].port
        if cp is not None:
            agent.settings["TCP/IP"]["cp"] = cp
        for key, value in (tcp or {}).items():
            agent.settings["TCP/IP"][key] = value
        self.trace_path = os.path.join(agent.dir, "agent.trc")
        agent.settings["TRACE"].update({"file": self.trace_path, "tcp/ip": trace_level})
        agent.write_ini()
        self.trace = LogWatch(self.trace_path)
        self.addCleanup(self.trace.close)
        return agent

    def server(self):
        server = SimServer()
        self.addCleanup(server.close)
        return server

    def wait_trace(self, agent, text):
        """Waits for a line of the trace file (the log's waits serve it)."""
        def ready():
            return True if text in self.trace.read() else None
        poll_log = agent.log
        try:
            agent.log = self.trace
            return agent._wait(ready, sim_server.DEFAULT_TIMEOUT, repr(text))
        finally:
            agent.log = poll_log

    def greeted_cp(self, agent, server):
        """Starts the agent and answers as its only CP (selection 0); the
        link once the agent has greeted it."""
        agent.start()
        cp = server.accept()
        cp.send_server_data("CP1", SYSTEM, 0)
        greeting = cp.read_records()
        self.assertEqual(greeting[0][0], sim_server.AGENT_DATA)
        self.assertEqual(greeting[0][1][:32].rstrip(), AGENT)
        return cp

    def logged_on_cp(self, agent, server, qop=3, flags=sim_server.SEQUENCE_FLAG):
        """greeted_cp, then the security context opened."""
        cp = self.greeted_cp(agent, server)
        agent.wait_log("U02000073 SYS1|CP1|")
        cp.handshake(self.name_key, AGENT, qop, flags)
        return cp

    def client(self, agent, host="127.0.0.1"):
        """A link to the agent's listen port, its greeting read."""
        link = agent.connect(host)
        greeting = link.read_frame()
        self.assertEqual(greeting[48], 4)
        return link


def exmldj2(**values):
    return sim_server.TABLE.build("EXMLDJ2", values, version=1)


class Frames(AgentCase):
    def test_partial_and_several_frames_per_read(self):
        agent = self.make_agent(trace_level="1")
        agent.start()
        agent.wait_log("U02000072 ")
        link = self.client(agent)
        # A request the kernel serves, on a greeted link (a request nobody
        # serves would end the link).
        link.send(link_peer.agent_data(b"PARTNER1", 2300))
        frame = link_peer.frame(sim_server.user_data(
            sim_server.TABLE.build("EXQUERY", {"ping1": 11}), b"JXEXVAR"))
        # Byte by byte (the header split everywhere), then two and a half
        # frames in one send, then the rest.
        for b in frame:
            link.send(bytes([b]))
        self.wait_trace(agent, "Rcv  EXQUERY ")
        two = link_peer.frame(sim_server.user_data(
            sim_server.TABLE.build("EXQUERY", {"ping1": 12}), b"JXEXVAR"))
        link.send(two + two + two[:30])
        link.send(two[30:])
        self.wait_trace_count(agent, "Rcv  EXQUERY ", 4)

    def wait_trace_count(self, agent, text, count):
        def ready():
            return True if self.trace.read().count(text) >= count else None
        saved = agent.log
        try:
            agent.log = self.trace
            agent._wait(ready, sim_server.DEFAULT_TIMEOUT, repr(text))
        finally:
            agent.log = saved

    def test_frame_longer_than_the_input_area(self):
        agent = self.make_agent(trace_level="1")
        agent.start()
        agent.wait_log("U02000072 ")
        link = self.client(agent)
        message = exmldj2(ah_idnr=13)
        # A big CallBackInfo-free frame: the message, then a long record of
        # a type the walker steps over.
        body = sim_server.user_data(message) + sim_server.record(0xA1, b"x" * 60000)
        link.send(link_peer.frame(body))
        self.wait_trace(agent, "Rcv  EXMLDJ2 ")

    def test_xml_and_bad_headers_close_the_link(self):
        agent = self.make_agent()
        agent.start()
        agent.wait_log("U02000072 ")
        cases = [
            (link_peer.frame(b"<xml/>", b"XML"), "U01002203 Protocol|"),
            (b"0000004XJX7:global001NAT" + b" " * 24 + b"\x01", "U01002203 Length|"),
            (b"00000060JX7:glixal001NAT" + b" " * 24 + b"\x01\x08ABCDEFGH\x00\x00",
             "U01002203 EyeCatcher|"),
        ]
        for data, text in cases:
            with self.subTest(text=text):
                link = self.client(agent)
                link.send(data)
                link.read_end()
                agent.wait_log(text)
        self.assertGreaterEqual(agent.log.read().count("U01002200 "), 3)

    def test_name_outside_the_allowed_list_refused_on_an_agent_link(self):
        agent = self.make_agent()
        agent.start()
        agent.wait_log("U02000072 ")
        link = self.client(agent)
        message = sim_server.TABLE.build("EXSTOP", {}, version=1)
        link.send(link_peer.frame(sim_server.user_data(message)))
        link.read_end()
        agent.wait_log("U01002207 EXSTOP")

    def test_oversize_frame_on_the_cp_link_refused_before_it_is_read(self):
        server = self.server()
        agent = self.make_agent([server], tcp={"maxMsgSize": "1000"})
        agent.start()
        cp = server.accept()
        cp.send(b"%08d" % 5000000 + link_peer.header(0)[8:])
        cp.read_end()
        agent.wait_log("U01002210 5000000|")


class Admission(AgentCase):
    def test_plain_message_from_an_address_not_allowed(self):
        agent = self.make_agent(trace_level="1")
        agent.start()
        agent.wait_log("U02000072 ")
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(sim_server.DEFAULT_TIMEOUT)
        sock.bind(("127.0.0.2", 0))
        sock.connect(("127.0.0.1", agent.port))
        self.addCleanup(sock.close)
        self.assertEqual(link_peer.read_frame(sock)[48], 4)
        sock.sendall(link_peer.frame(sim_server.user_data(exmldj2(ah_idnr=1))))
        agent.wait_log("U02000100 127.0.0.2|")
        self.assertEqual(sock.recv(100), b"")

    def test_loopback_passes_with_its_credentials(self):
        agent = self.make_agent(trace_level="1")
        agent.start()
        agent.wait_log("U02000072 ")
        hosts = ["127.0.0.1"] + (["::ffff:127.0.0.1"] if ipv6_available() else [])
        for n, host in enumerate(hosts, 1):
            with self.subTest(host=host):
                link = self.client(agent, host)
                link.send(link_peer.frame(sim_server.user_data(exmldj2(ah_idnr=n))))
                self.wait_trace_count(agent, "Rcv  EXMLDJ2 ", n)
        self.assertNotIn("U02000100 ", agent.log.read())
        self.assertIn("peer credentials: uid 0", self.trace.read())

    wait_trace_count = Frames.wait_trace_count


class Handshake(AgentCase):
    def test_qop_0_and_3_sealed_both_ways(self):
        for qop, flags in [(0, 0), (3, sim_server.SEQUENCE_FLAG)]:
            with self.subTest(qop=qop):
                server = self.server()
                agent = self.make_agent([server])
                cp = self.logged_on_cp(agent, server, qop, flags)
                # An unknown name: QUITT "NK" 7 through the queue, sealed.
                message = b"NOSUCHMS01" + bytes(6)
                cp.send_sealed(sim_server.user_data(
                    message, b"JXEXVAR", 0, (b"CPSERVER", b"SRVMOD", 77)))
                answer = cp.expect("QUITT")
                self.assertEqual(answer["name"], "QUITT")
                self.assertEqual(answer["quitt"], b"NK")
                self.assertEqual(answer["msgnr"], 7)
                self.assertEqual(answer["msg"], b"NOSUCHMS")
                # The link stays open: a second one is answered too.
                cp.send_sealed(sim_server.user_data(message, b"JXEXVAR"))
                self.assertEqual(cp.expect("QUITT")["msgnr"], 7)
                # The logon started once on this link.
                self.assertEqual(len(cp.names("EXSTART2")), 1)
                agent.stop()

    def test_a_partners_protection_is_its_links_alone(self):
        server = self.server()
        agent = self.make_agent([server])
        cp = self.greeted_cp(agent, server)
        agent.wait_log("U02000073 SYS1|CP1|")
        cp.logon(self.name_key, AGENT, qop=3)

        def exinfo(link, session_key, send):
            """EXQUERY sent by `send`; the frame of the EXINFO that answers
            it on `link` and its unsealed fields."""
            send(user_data_exquery)
            while True:
                frame = link.read_frame()
                opened = sim_server.gss_peer.op_unseal({"session_key": session_key,
                                                        "sealed": frame[sim_server.HEADER_SIZE:]})
                found = dict(sim_server.records(opened["data"]))
                raw = found.get(sim_server.USER_DATA, found.get(sim_server.USER_DATA_LONG, b""))
                if raw[:8] == b"EXINFO  ":
                    return frame, opened

        user_data_exquery = sim_server.user_data(
            sim_server.TABLE.build("EXQUERY", {"srvtime": sim_server.timestamp()}), b"JXEXVAR", 0,
            (b"CP1", sim_server.SERVER_MODULE, 9))
        frame, opened = exinfo(cp, cp.session_key, cp.send_sealed)
        self.assertEqual(opened["qop"], 3)
        self.assertNotIn(b"EXINFO", frame)
        # A partner opens its context under the agent's key, asking for qop 0.
        partner = self.client(agent)
        partner.send(link_peer.agent_data(b"QOPPEER", 4711, flags=0xE0))
        agent.wait_log("U02000006 QOPPEER|")
        token, session_key, _ = sim_server.gss_peer.initial_token(
            self.name_key, AGENT, sim_server.SEQUENCE_FLAG, b"")
        head = bytearray(link_peer.header(sim_server.HEADER_SIZE + len(token), b"GSS"))
        head[24:26] = b"Q0"
        partner.send(bytes(head) + token)
        reply = partner.read_frame()
        self.assertEqual(reply[21:24], b"GSS")
        acceptor = sim_server.gss_peer.op_check_reply(
            {"reply": reply[sim_server.HEADER_SIZE:], "session_key": session_key})["acceptor_id"]
        # Its link seals as it asked: the answer in clear.
        sealed = sim_server.gss_peer.op_seal({
            "session_key": session_key, "qop": 0, "conf": 0, "seq": 2, "receiver": acceptor,
            "data": sim_server.user_data(
                sim_server.TABLE.build("EXQUERY", {"srvtime": sim_server.timestamp()}),
                b"JXEXVAR", 0, (b"QOPPEER", b"JXEXVAR", 0))})["sealed"]
        frame, opened = exinfo(partner, session_key,
                               lambda _: partner.send(link_peer.frame(sealed)))
        self.assertEqual(opened["qop"], 0)
        self.assertIn(b"EXINFO", frame)
        # The server's link keeps the protection its own handshake set.
        frame, opened = exinfo(cp, cp.session_key, cp.send_sealed)
        self.assertEqual(opened["qop"], 3)
        self.assertNotIn(b"EXINFO", frame)

    def test_bytes_behind_the_handshake_frame_are_kept(self):
        server = self.server()
        agent = self.make_agent([server])
        cp = self.greeted_cp(agent, server)
        body = sim_server.user_data(b"NOSUCHMS01" + bytes(6), b"JXEXVAR")
        size = sim_server.HEADER_SIZE + cp.sealed_length(len(body), 3)
        start = b"%08dJX" % size
        cp.handshake(self.name_key, AGENT, 3, behind=start)
        frame = link_peer.frame(cp.seal(body))
        self.assertEqual(frame[:10], start)
        cp.send(frame[10:])
        self.assertEqual(cp.expect("QUITT")["msgnr"], 7)

    def test_bad_token_ends_the_agent_with_71_and_a_line(self):
        server = self.server()
        agent = self.make_agent([server])
        cp = self.greeted_cp(agent, server)
        self.name_key = os.urandom(32)  # not in the agent's key store
        with self.assertRaises(AssertionError):
            cp.handshake(self.name_key, AGENT, 3)
        agent.wait_log("U02000099 ")
        # A failure never ends with 0: one line on standard error says what failed.
        self.assertEqual(agent.wait_exit(), 71)
        lines = agent.output("stderr.txt").decode().splitlines()
        self.assertEqual(lines, ["jxagent: The security handshake with the server's CP CP1 "
                                 "(127.0.0.1:%d) failed: the key store '%s/agent.kstr' "
                                 "([AUTHORIZATION] KeyStore) may not hold the key this server "
                                 "uses (the log names the status)." % (server.port, agent.dir)])
        self.assertIn("U02000002 E2EAGENT|", agent.log.read())

    def test_unseal_failure_and_empty_body(self):
        server = self.server()
        agent = self.make_agent([server])
        cp = self.logged_on_cp(agent, server)
        cp.send_frame(cp.seal(b""))
        agent.wait_log("Empty message received from CP1, dropped.")
        sealed = bytearray(cp.seal(b"\x01\x08JXEXVAR "))
        sealed[-1] ^= 1
        cp.send_frame(bytes(sealed))
        agent.wait_log("U02000098 CP1|")
        cp.read_end()


    def test_a_frame_that_does_not_unseal_is_dumped_cut(self):
        # Whoever put it on the server's link proved nothing: his dump shows
        # its first bytes and names its length (490,000 bytes), no more.
        server = self.server()
        agent = self.make_agent([server])
        cp = self.logged_on_cp(agent, server)
        cp.send_request("EXQUERY", {"srvtime": sim_server.timestamp()}, number=9)
        cp.expect("EXINFO")
        cp.send_frame((bytes(range(256)) * 1914)[:490000 - sim_server.HEADER_SIZE])
        agent.wait_log("U02000098 CP1|")
        cp.read_end()
        agent.wait_log(" bytes shown")
        log = agent.log.read()
        dump = log[log.index("DUMP: Invalid message recieved"):]
        self.assertRegex(dump, r"^DUMP: Invalid message recieved +- 0x[0-9A-F]{16}, 00490000\r\n"
                               r" {23}256 of 490000 bytes shown\r\n {23}00000000 ")
        self.assertNotIn(" " * 23 + "00000100", dump)


class Records(AgentCase):
    def test_control_records_by_link(self):
        server = self.server()
        agent = self.make_agent([server])
        agent.start()
        cp = server.accept()
        # A CP of unknown name: of the control records only ServerData.
        cp.send_frame(sim_server.record(sim_server.CP_SERVER_LIST, b"127.0.0.1:1"))
        cp.read_end()
        agent.wait_log("|44|CpList|")
        # An agent link: none of them.
        client = self.client(agent)
        client.send(link_peer.frame(sim_server.record(sim_server.CLOSE_CONN, b"X")))
        client.read_end()
        agent.wait_log("|07|CloseConnection|")

    def test_close_conn_closes_the_named_agent_link(self):
        server = self.server()
        agent = self.make_agent([server])
        cp = self.logged_on_cp(agent, server)
        partner = self.client(agent)
        partner.send(link_peer.agent_data(b"PARTNER1", 4711))
        agent.wait_log("U02000006 PARTNER1|")
        cp.send_sealed(sim_server.record(sim_server.CLOSE_CONN, b"PARTNER1  "))
        agent.wait_log("U02000060 PARTNER1|")
        self.assertEqual(partner.read_end(), b"")

    def test_a_second_link_under_a_connected_name_is_let_in(self):
        server = self.server()
        agent = self.make_agent([server])
        cp = self.logged_on_cp(agent, server)
        first = self.client(agent)
        first.send(link_peer.agent_data(b"PARTNER1", 4711))
        agent.wait_log("U02000006 PARTNER1|")
        # A partner opens a link per transfer: the second one is let in.
        second = self.client(agent)
        second.send(link_peer.agent_data(b"PARTNER1", 4712))
        agent.wait_log("U02000006 PARTNER1|", count=2)
        # Neither holds the name (no handshake): CLOSE_CONN closes the first
        # that claims it, then the second.
        cp.send_sealed(sim_server.record(sim_server.CLOSE_CONN, b"PARTNER1  "))
        self.assertEqual(first.read_end(), b"")
        cp.send_sealed(sim_server.record(sim_server.CLOSE_CONN, b"PARTNER1  "))
        self.assertEqual(second.read_end(), b"")

    def test_password_appears_in_no_file_at_level_9(self):
        server = self.server()
        agent = self.make_agent([server], trace_level="9")
        cp = self.logged_on_cp(agent, server)
        secret = b"PW-4711-SECRET"
        message = sim_server.TABLE.build("EXAKTJ", {"ah_idnr": 5, "passw": secret})
        cp.send_sealed(sim_server.user_data(message, b"JXEXJOB"))
        unknown = b"NOSUCHMS01" + bytes(6)
        cp.send_sealed(sim_server.user_data(unknown, b"JXEXVAR"))
        self.assertEqual(cp.expect("QUITT")["msgnr"], 7)
        self.wait_trace(agent, "Rcv  NOSUCHMS")
        agent.stop()
        for root, _, files in os.walk(agent.dir):
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    self.assertNotIn(secret, f.read(), name)
                    f.seek(0)
                    self.assertNotIn(secret.hex().upper().encode(), f.read(), name)

    def test_logon_that_stalls_is_abandoned(self):
        server = self.server()
        agent = self.make_agent([server], tcp={"logonTimeout": "1"})
        cp = self.greeted_cp(agent, server)
        agent.wait_log("Logon on CP1 not completed within 1 seconds")
        self.assertEqual(cp.read_end(), b"")
        again = server.accept()
        again.send_server_data("CP1", SYSTEM, 0)
        self.assertEqual(again.read_records()[0][0], sim_server.AGENT_DATA)


class KeyStoreCommands(AgentCase):
    def test_answered_on_the_cp_link_then_the_new_key_opens_the_context(self):
        server = self.server()
        agent = self.make_agent([server])
        cp = self.greeted_cp(agent, server)
        start = sim_server.key_store_peer.start_package(
            {"key": self.company_key, "encipher": "1", "agent": AGENT})
        answer = cp.key_store_command(start["package"])
        # The start package names no plug-in: the answer's digest is zeros.
        agreed = sim_server.key_store_peer.answer(
            {"key": self.company_key, "answer": answer, "encipher": "1",
             "secrets": start["secrets"]})
        cp.handshake(agreed["name_key"], AGENT, 3)
        cp.send_sealed(sim_server.user_data(b"NOSUCHMS01" + bytes(6), b"JXEXVAR"))
        self.assertEqual(cp.expect("QUITT")["msgnr"], 7)

    def test_refused_on_an_agent_link(self):
        server = self.server()
        agent = self.make_agent([server])
        agent.start()
        agent.wait_log("U02000072 ")
        link = self.client(agent)
        package = sim_server.key_store_peer.start_package(
            {"key": os.urandom(32), "encipher": "0", "agent": AGENT})["package"]
        link.send(link_peer.frame(package, b"GSS"))
        link.read_end()
        agent.wait_log("U02000366 ")
        self.assertIsNone(agent.returncode)


class CpSelection(AgentCase):
    def test_only_cp_with_bang_and_9999_never_replaces(self):
        first, second = self.server(), self.server()
        agent = self.make_agent(
            [first], cp="127.0.0.1:%d!" % first.port,
            settings={"CP_LIST": {str(second.port): "127.0.0.1"}})
        agent.start()
        cp = first.accept()
        cp.send_server_data("CP1", SYSTEM, 9999)
        self.assertEqual(cp.read_records()[0][0], sim_server.AGENT_DATA)
        agent.wait_log("U02000073 SYS1|CP1|")

    def test_lower_number_drops_the_previous_and_new_cps_are_written(self):
        servers = [self.server() for _ in range(3)]
        cps = {s.port: s for s in servers}
        agent = self.make_agent(
            [servers[0]], settings={"CP_LIST": {str(servers[1].port): "127.0.0.1"}})
        agent.start()
        links = {}
        # The agent starts with either listed CP; each answers with a number
        # above 1, the first 5, the next 3; the third, announced by them, 1.
        seen = []
        announced = ";".join(["127.0.0.1:%d" % s.port for s in servers] +
                             ["bad host:1", "127.0.0.1:0", "x=y:5"]).encode()
        numbers = [5, 3, 1]
        while len(seen) < 3:
            ready = [s for s in servers if s not in seen]
            for s in ready:
                s.listener.settimeout(0.0)
            got = None
            import select
            r, _, _ = select.select([s.listener for s in ready], [], [],
                                    sim_server.DEFAULT_TIMEOUT)
            self.assertTrue(r, "no connect; log:\n" + agent.log.read())
            got = next(s for s in ready if s.listener is r[0])
            got.listener.settimeout(None)
            link = got.accept()
            links[got.port] = link
            number = numbers[len(seen)]
            seen.append(got)
            link.send_server_data("CP%d" % len(seen), SYSTEM, number, announced)
            if len(seen) > 1:
                # The lower number drops the CP kept before.
                self.assertEqual(links[seen[-2].port].read_end(), b"")
        last = links[seen[-1].port]
        greeting = last.read_records()
        self.assertEqual(greeting[0][0], sim_server.AGENT_DATA)
        agent.wait_log("U02000073 SYS1|CP3|")
        with open(agent.ini_path) as f:
            before = f.read()
        # Announced before the handshake: [CP_LIST] takes the CPs only once
        # the logon answer has come on the announcing link.
        last.logon(self.name_key, AGENT)
        last.send_request("EXQUERY", {}, number=9)
        last.expect("EXINFO")
        with open(agent.ini_path) as f:
            ini = f.read()
        self.assertNotIn("%d=127.0.0.1" % servers[2].port, before)
        self.assertIn("%d=127.0.0.1" % servers[2].port, ini)
        self.assertEqual(ini.count("%d=127.0.0.1" % servers[1].port), 1)
        self.assertNotIn("%d=" % servers[0].port, ini.split("[CP_LIST]")[1])
        self.assertNotIn("bad host", ini)
        self.assertNotIn("x=y", ini.split("[CP_LIST]")[1])
        del cps

    def test_an_announced_cp_of_another_system_is_dropped_with_its_entry(self):
        # The configured CP does not answer; the one of [CP_LIST] is of another system.
        listed = self.server()
        agent = self.make_agent([], settings={"CP_LIST": {str(listed.port): "127.0.0.1"}})
        agent.start()
        cp = listed.accept()
        cp.send_server_data("OTHER", "SYS9", 0)
        cp.read_end()
        agent.wait_log("U02000019 SYS9|SYS1|")
        agent.wait_log("U02000074 ")
        with open(agent.ini_path) as f:
            self.assertNotIn("%d=" % listed.port, f.read().split("[CP_LIST]")[1])
        self.assertIsNone(agent.process.poll())
        self.assertEqual(agent.stop(), 0)

    def test_the_configured_cp_of_another_system_ends_the_agent_with_65(self):
        first = self.server()
        agent = self.make_agent([first])
        agent.start()
        cp = first.accept()
        cp.send_server_data("OTHER", "SYS9", 0)
        self.assertEqual(agent.wait_exit(), 65)
        agent.wait_log("U02000019 SYS9|SYS1|")
        self.assertEqual(agent.output("stderr.txt").decode().splitlines(),
                         ["jxagent: The CP OTHER (127.0.0.1:%d) ([TCP/IP] cp) belongs to the "
                          "system SYS9; this agent belongs to the system SYS1 ([GLOBAL] system)."
                          % first.port])

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:2] if len(sys.argv) > 1 else sys.argv)
