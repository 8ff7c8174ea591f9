#!/usr/bin/python3
"""The fake server: whoever answers the agent's connect to a CP's address.
It knows the frame format, the agent's name and system and the built-in
default company key material, but none of the agent's keys, and tries what
such a peer can: server requests in clear before any handshake (a file
written as root, a file read for a blank login, a CP list, a shutdown, a
logon answer), key store commands whose start package is in clear or whose
public values make the new name key one it knows, and, on the agent's listen
port, links that name themselves after the server, a CP or the agent.

It listens on loopback only (a SimServer's listener) and closes every link
it took; each attack is bounded (one frame, one link).

    fake = FakeServer()
    cp = fake.take_link(b"CP1", "SYS1")          # ServerData sent, greeting read
    cp.send_frame(in_clear(prcwrite("/etc/evil", b"x")))
    assert cp.read_end() == b""                   # the agent closed the link
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import link_peer  # noqa: E402
import sim_server  # noqa: E402
from sim_server import SimServer, TABLE  # noqa: E402

REPORT_MODULE = b"JXREPEX"


def in_clear(message, module=REPORT_MODULE, cp_name=b"CP1"):
    """A server request's frame body, not sealed: the message addressed to
    the module, its CallBackInfo naming the CP."""
    return sim_server.user_data(message, module, 0, (cp_name, sim_server.SERVER_MODULE, 7))


def prcwrite(path, text=b"written by a fake server\n"):
    """PRCWRITE that writes `text` to `path` (as root, without a login)."""
    fixed = TABLE.message_size("PRCWRITE", 1)
    name = path.encode() if isinstance(path, str) else path
    return TABLE.build("PRCWRITE", {
        "ah_idnr": 66, "mode": b"A", "file_dist": fixed, "file_len": len(name),
        "text_dist": fixed + len(name), "text_len": len(text)}) + name + text


def rep_get(path, login=b""):
    """REP_GET of `path` for a blank login: the file read for the sender."""
    return TABLE.build("REP_GET", {
        "ah_idnr": 67, "filename": path, "rep_ah_idnr": 1, "rep_type": b"REP",
        "blksize": 100, "maxblk": 10, "logininfo": login})


def exstrtq2(**values):
    """A logon answer of the fake server's own making."""
    fields = dict(sim_server.EXSTRTQ2_VALUES, **values)
    fields["ip_dist"] = TABLE.message_size("EXSTRTQ2", 2)
    fields["ip_len"] = len(b"127.0.0.66")
    return TABLE.build("EXSTRTQ2", fields, version=2) + b"127.0.0.66"


def weak_start_package(agent_name, publics=(1, 1, 1, 1)):
    """A key store command (start package) in clear whose public values are
    the fake server's choice: 1 (or 0) make the agent's new name key all
    ones (zeros) whatever it draws. Its digest is right: it needs no key."""
    key = bytes(32)  # the primes do not matter when the values are given
    return sim_server.key_store_peer.start_package({
        "key": key, "encipher": "0", "agent": agent_name,
        "publics": ",".join(str(v) for v in publics)})["package"]


def known_name_key(publics):
    """The name key an agent that took `publics` would hold."""
    return b"".join(int(1 if v == 1 else 0).to_bytes(8, "big") for v in publics)


def named_link(agent, name, host="127.0.0.1"):
    """A link to the agent's listen port (harness Agent) that names itself
    `name` in its greeting; the link, once the agent's greeting is read."""
    link = agent.connect(host)
    assert link.read_frame()[48] == sim_server.AGENT_DATA
    link.send(link_peer.agent_data(name, 4711))
    return link


class FakeServer(SimServer):
    """A CP address held by somebody else: the agent connects to it."""

    def take_link(self, cp_name=b"CP1", system="SYS1", cp_list=b"", selection=0):
        """The agent's next link: ServerData sent (naming the CP `cp_name`
        and announcing `cp_list`), the agent's greeting read."""
        cp = self.accept()
        cp.send_server_data(cp_name, system, selection, cp_list)
        greeting = cp.read_records()
        assert greeting and greeting[0][0] == sim_server.AGENT_DATA, greeting
        return cp
