#!/usr/bin/python3
"""Partner links end to end: two agents, AGENTA and AGENTB, each logged on
to a simulated server of its own (tests/peers/sim_server.py), run as
jxagent_partners, a test build of jxagent whose sender and receiver threads
are stand-ins on the real session loop (agent/filetransfer/testdata/
partner_agent.cpp): the sender hands the request to the partner (FTXRECV),
sends FTXDATA frames the receiver echoes, ends with FTXEND/FTXENDQ and
reports FTXSENDQ. The servers make the delegating tokens from the agents'
name keys, as they do for CONNECT. Every wait is for an event: a message,
a log line, a byte count of the fault proxy (tests/peers/fault_proxy.py)."""
import os
import socket
import struct
import sys
import time
import unittest

_ROOT = os.environ.get("JX_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                        "..", "..")
sys.path.insert(0, os.path.join(_ROOT, "tests", "peers"))

import link_peer  # noqa: E402
import sim_server  # noqa: E402
from fault_proxy import DOWN, FaultProxy  # noqa: E402
from agent_harness import jxagent_path, reserve_port  # noqa: E402

A = b"AGENTA"
B = b"AGENTB"
SYSTEM = "SYS1"
# What the destination sends first on the data connection: its greeting
# (AgentData, 122 bytes) and the handshake's reply frame (48 + 100 bytes);
# then the receiver's FTXRECVQ frame.
FTXRECVQ_AT = 122 + 148


def read_quitt(raw):
    """QUITT: "OK"/"NK" at 16, the answered name at 20, the number at 36,
    the text at 40 (256 characters)."""
    return {"quitt": raw[16:18], "msg": raw[20:28], "msgnr": struct.unpack_from("<i", raw, 36)[0],
            "text": raw[40:296].rstrip(b" ")}


_Case = unittest.TestCase


class PartnersTestCase(_Case):
    """Two agents started once per class; `settings` per agent name."""

    CON_TIMEOUT = 60
    SETTINGS = {}

    @classmethod
    def setUpClass(cls):
        program = os.path.join(os.path.dirname(jxagent_path()), "jxagent_partners")
        cls.agents, cls.servers, cls.cps = sim_server.start_transfer_agents(
            (A, B), cls.SETTINGS, program, SYSTEM, ft_con_timeout=cls.CON_TIMEOUT)

    @classmethod
    def tearDownClass(cls):
        for agent in cls.agents.values():
            agent.close()
        for server in cls.servers.values():
            server.close()

    def token(self, opener, partner):
        """The server's token for `opener` to open a secured link to `partner`."""
        return sim_server.delegation(self.cps[opener].agent_key, opener, partner,
                                     self.cps[partner].agent_key)

    def send(self, to, number, partner, port, host=b"127.0.0.1", dst_host=B, rest=b"",
             token=None):
        message = sim_server.ftxsend(number, partner, host, port,
                                     self.token(to, partner) if token is None else token,
                                     dst_host=dst_host, rest=rest)
        self.cps[to].send_ftxsend(message)

    def answer(self, name, *names):
        return self.cps[name].serve(lambda m: m is not None and m["name"] in names,
                                    what=" or ".join(names))

    def quitt(self, name):
        return read_quitt(self.answer(name, "QUITT")["raw"])

    def round_trip(self, name):
        """EXQUERY answered: the agent's loop is free; the messages before
        EXINFO are returned."""
        cp = self.cps[name]
        seen = []
        cp.send_request("EXQUERY", {"srvtime": sim_server.timestamp(1234567890)}, number=9)
        cp.serve(lambda m: seen.append(m) or m["name"] == "EXINFO", what="EXINFO")
        return seen[:-1]

    def sendq(self, name, number):
        return [m for m in self.cps[name].transfers
                if m["name"] == "FTXSENDQ" and m["ah_idnr"] == number]

    def stand_in(self, name, side, number, what):
        self.agents[name].wait_log("Stand-in %s %d: %s" % (side, number, what))


class Partners(PartnersTestCase):
    # AGENTA finds AGENTB through [HOSTS]; AGENTB's empty entry for AGENTA
    # keeps the request's address.
    SETTINGS = {A: {"HOSTS": {"agentb": "127.0.0.1"}}, B: {"HOSTS": {"AGENTA": ""}}}

    def test_send_opens_a_secured_link_and_frames_go_both_ways(self):
        b = self.agents[B]
        # The request's address does not resolve: [HOSTS] gives the partner's.
        self.send(A, 9001, B, b.port, host=b"no-such-host.invalid")
        self.stand_in(B, "receiver", 9001, "ready for AGENTA")
        self.stand_in(A, "sender", 9001, "FTXRECVQ 0")
        self.stand_in(B, "receiver", 9001, "FTXEND after 8 frames")
        self.stand_in(A, "sender", 9001, "8 frames echoed")
        self.stand_in(A, "sender", 9001, "ended 'F'")
        sendq = self.answer(A, "FTXSENDQ")
        self.assertEqual((sendq["ah_idnr"], sendq["msl_no"]), (9001, 0))
        self.agents[A].wait_log("U00063013 127.0.0.1|%d|" % b.port)
        self.agents[A].wait_log("U02000013 AGENTB|")
        # Both loops are free, the link left them: no frame of the transfer
        # reached a module of the core.
        self.round_trip(A)
        self.round_trip(B)
        for name in (A, B):
            self.assertNotIn("U02000049", self.agents[name].log.read())

    def test_reverse_mode_hands_the_request_over_the_destinations_link(self):
        a = self.agents[A]
        self.send(A, 9002, B, self.agents[B].port, rest=b"1='x' *REVERSE")
        quitt = self.quitt(A)
        self.assertEqual((quitt["quitt"], quitt["msg"], quitt["msgnr"]),
                         (b"NK", b"FTXSEND ", 11492))
        self.assertEqual(quitt["text"], b"9002|*NONAME|Attribute '*REVERSE' is set.|")
        # The server gives the request to the destination, which opens the
        # link (its empty [HOSTS] entry keeps the address) and hands it over.
        self.send(B, 9002, A, a.port, dst_host=B, rest=b"1='x' *REVERSE")
        self.stand_in(A, "sender", 9002, "FTXRECV sent to AGENTB")
        self.stand_in(B, "receiver", 9002, "ready for AGENTA")
        self.stand_in(A, "sender", 9002, "8 frames echoed")
        self.stand_in(A, "sender", 9002, "ended 'F'")
        self.stand_in(B, "receiver", 9002, "FTXSENDQ forwarded")
        sendq = self.answer(B, "FTXSENDQ")
        self.assertEqual(sendq["ah_idnr"], 9002)
        # Once, and only through the destination.
        self.round_trip(B)
        self.round_trip(A)
        self.assertEqual(len(self.sendq(B, 9002)), 1)
        self.assertEqual(self.sendq(A, 9002), [])

    def test_a_transfer_link_comes_in_while_another_holds_the_name(self):
        # Another link of AGENTA's is identified at AGENTB and not taken over
        # yet (a transfer started just before, or a CONNECT link): the
        # transfer's own link is let in beside it.
        b = self.agents[B]
        before = b.log.read().count("U02000006 AGENTA|")
        held = socket.create_connection(("127.0.0.1", b.port))
        try:
            held.sendall(link_peer.agent_data(A, 4711))
            b.wait_log("U02000006 AGENTA|", count=before + 1)
            self.send(A, 9003, B, b.port)
            self.stand_in(B, "receiver", 9003, "ready for AGENTA")
            self.stand_in(A, "sender", 9003, "ended 'F'")
            sendq = self.answer(A, "FTXSENDQ")
            self.assertEqual((sendq["ah_idnr"], sendq["msl_no"]), (9003, 0))
        finally:
            held.close()
        self.assertNotIn("claims the name 'AGENTA'", b.log.read())

    def test_links_that_cannot_be_made_or_close_before_binding(self):
        # Unresolvable (no [HOSTS] entry for this name), refused, closed.
        self.send(A, 9011, b"AGENTX", 4711, host=b"no-such-host.invalid",
                  token=self.token(A, B))
        quitt = self.quitt(A)
        self.assertEqual((quitt["quitt"], quitt["msgnr"]), (b"NK", 11492))
        self.assertTrue(quitt["text"].startswith(b"9011|AGENTX|"), quitt["text"])

        port = reserve_port()
        self.send(A, 9012, B, port)
        quitt = self.quitt(A)
        self.assertEqual((quitt["quitt"], quitt["msgnr"]), (b"NK", 2000063))
        self.assertTrue(quitt["text"].startswith(b"AGENTB|127.0.0.1:%d|" % port), quitt["text"])

        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(60)
        try:
            self.send(A, 9013, B, listener.getsockname()[1])
            link, _ = listener.accept()
            link.close()
            quitt = self.quitt(A)
            self.assertEqual((quitt["quitt"], quitt["msgnr"]), (b"NK", 63073))
            self.assertEqual(quitt["text"], b"9013|AGENTB|")
        finally:
            listener.close()
        # The sessions are gone: the ids may come again.
        self.send(A, 9013, b"AGENTX", 4711, host=b"no-such-host.invalid",
                  token=self.token(A, B))
        self.assertEqual(self.quitt(A)["msgnr"], 11492)

    def test_z_both_agents_stop_cleanly(self):
        """Last: both agents stop; the sanitizers found nothing."""
        for name in (A, B):
            self.cps[name].send_shutdown()
            self.cps[name].expect("EXSTOP")
            self.assertEqual(self.agents[name].wait_exit(), 0)
            errors = self.agents[name].output("stderr.txt")
            self.assertNotIn(b"Sanitizer", errors)


class Faults(PartnersTestCase):
    """AGENTA reaches AGENTB through the fault proxy; the data connection
    is given up after 3 seconds without traffic. Transfer 9103's sender
    waits after FTXRECVQ."""

    CON_TIMEOUT = 3
    SETTINGS = {A: {"TEST": {"StandInHold": "9103"}}}

    def setUp(self):
        self.proxy = FaultProxy(self.agents[B].port)
        self.addCleanup(self.proxy.close)

    def through_proxy(self, number):
        self.send(A, number, B, self.proxy.port)

    def assert_failed(self, number):
        """The sender ended 'E', the receiver lost the connection."""
        self.stand_in(A, "sender", number, "ended 'E'")
        self.stand_in(B, "receiver", number, "ended, failure")
        self.round_trip(A)
        self.round_trip(B)

    def test_a_flipped_header_byte_is_refused_with_the_peers_address(self):
        # The version of FTXRECVQ's header ("001" at 18).
        self.proxy.flip_at(DOWN, FTXRECVQ_AT + 18)
        self.through_proxy(9101)
        self.agents[A].wait_log("U01002200 AGENTB|127.0.0.1|")
        self.agents[A].wait_log("U01002203 Version|")
        self.assert_failed(9101)

    def test_a_flipped_sealed_byte_is_refused(self):
        self.proxy.flip_at(DOWN, FTXRECVQ_AT + 48 + 40)
        self.through_proxy(9102)
        self.agents[A].wait_log("U02000143 ")
        self.assert_failed(9102)
        self.assertNotIn("Stand-in sender 9102: FTXRECVQ", self.agents[A].log.read())

    def test_a_stall_gives_the_connection_up_once_while_the_agents_serve(self):
        self.through_proxy(9103)
        self.stand_in(A, "sender", 9103, "FTXRECVQ 0")
        began = time.monotonic()
        self.proxy.stall()
        # Both loops go on while the sessions wait.
        self.round_trip(A)
        self.round_trip(B)
        self.stand_in(A, "sender", 9103, "ended 'E'")
        self.assertGreaterEqual(time.monotonic() - began, self.CON_TIMEOUT - 1)
        self.agents[A].wait_log("U00063025 9103|AGENTB|")
        self.proxy.resume()
        self.stand_in(B, "receiver", 9103, "ended, failure")
        self.round_trip(A)
        self.assertEqual(self.agents[A].log.read().count("U00063025 9103|"), 1)


if __name__ == "__main__":
    unittest.main()
