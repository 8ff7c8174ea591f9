#!/usr/bin/python3
"""Writes the seed corpora of the module message fuzz targets
(job_messages_fuzz, command_messages_fuzz): each file is the target's
selector byte, then a message as the simulated server builds it, without its
8-byte name (the target puts the name back). And those of
frame_reception_fuzz: the cut byte, then the frames a peer sends. And those
of the targets that take a run of messages (kernel_messages_fuzz,
transfer_requests_fuzz, monitor_requests_fuzz, report_requests_fuzz): each message as its pick byte,
a conversation byte where the target takes one, its length (2 bytes
little-endian) and the message without its name."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
import link_peer  # noqa: E402
import sim_server as s  # noqa: E402

T = s.TABLE


def fixed(name, values=None, version=1, tail=b"", dist=None):
    """The fixed part with values; `dist` = (dist field, len field) place the tail."""
    m = bytearray(T.build(name, values or {}, version=version, client=7, user=99))
    fields, end = T.layout(name, version)
    if dist is not None:
        struct.pack_into("<i", m, fields[dist[0]][0], end)
        struct.pack_into("<i", m, fields[dist[1]][0], len(tail))
    return bytes(m[:end]) + tail


def write(target, directory, names, seeds):
    """Seeds of (label, message) or (label, message, bits): the pick byte is
    the message's index in `names`, with `bits` added (a target's flags)."""
    d = os.path.join(ROOT, directory, "testdata", "fuzz", target)
    os.makedirs(d, exist_ok=True)
    for label, message, *bits in seeds:
        pick = names.index(message[:8].decode().strip()) | (bits[0] if bits else 0)
        with open(os.path.join(d, label), "wb") as f:
            f.write(bytes([pick]) + message[8:])


def exmldj2(number, status, retcode=0, info=b"", file_name=b"", flag=b"\0", variable=None,
            dist=604, size=1225):
    """The job messenger's report at the offsets of its layout: 604 bytes,
    and with a variable (name, value, type: raw field bytes) 1829."""
    raw = bytearray(604)
    raw[0:16] = b"EXMLDJ2 01" + struct.pack("<Hi", 7, 0)
    struct.pack_into("<ii", raw, 16, number, retcode)
    raw[32:64] = info.ljust(32)[:32]
    struct.pack_into("<h", raw, 76, 12)
    raw[82:84] = status + flag
    raw[84:84 + len(file_name)] = file_name
    if variable:
        name, value, kind = variable
        struct.pack_into("<ii", raw, 596, dist, size)
        raw += name.ljust(200, b"\0")[:200] + value.ljust(1024, b"\0")[:1024] + kind
    return bytes(raw)


def run(messages, conversation=True):
    """A run of messages: (pick, conversation, message with its name)."""
    out = b""
    for pick, number, message in messages:
        body = message[8:]
        out += bytes([pick]) + (bytes([number]) if conversation else b"")
        out += struct.pack("<H", len(body)) + body
    return out


def write_runs(target, directory, seeds, conversation=True):
    d = os.path.join(ROOT, directory, "testdata", "fuzz", target)
    os.makedirs(d, exist_ok=True)
    for label, messages in seeds:
        with open(os.path.join(d, label), "wb") as f:
            f.write(run(messages, conversation))


def log_items(items):
    """Records for monitor_requests_fuzz's stand-in logs: "<kind><length><bytes>"."""
    return b"".join(bytes([kind, len(data)]) + data for kind, data in items)


def restart_record(position, path, records=0, temp_id=0, flags=0, login=None, password=b"",
                   mark=b"\0"):
    """A restart record: the count of the bytes that follow, the position,
    the path with its NUL padded to an even field, records, temporary id,
    flags, and a destination's login part."""
    field = path + b"\0" * (1 if len(path) % 2 else 2)
    body = struct.pack("<q", position) + field + struct.pack("<qii", records, temp_id, flags)
    if login is not None:
        body += login.ljust(200, b" ") + struct.pack("<i", len(password)) + password + mark
    return struct.pack("<h", len(body)) + body


def ft_end2(stp):
    """FT_END of version 2 carrying `stp` (a destination's restart record)."""
    return fixed("FT_END", {"i4transid": 1, "i4retcode": 0}, version=2, tail=stp,
                 dist=("stp_dist", "stp_len"))


def ft_user(number, name, src, dst):
    """FT_SEND or FT_RECV between two of the user's names, "ov" "1"."""
    m = bytearray(T.build("FT_SEND", {"ah_idnr": number, "src_file": src, "dst_host": b"PARTNER",
                                      "dst_file": dst, "type": b"B", "ov": b"1",
                                      "compress": b"0", "flag": b"0"}, version=1, client=7,
                          user=99))
    m[0:8] = name.ljust(8)
    return bytes(m)


def request_runs():
    # transfer_requests_fuzz: picks 0-7 the engine's names, 8-19 the module's;
    # 0x40 no partner link and nothing leaves, 0x80 the delivering link taken over.
    ftxsend = s.ftxsend(11, b"PARTNER", b"127.0.0.1", 2300, b"\x60" * 40, src_file=b"agent.ini",
                        dst_file=b"/target/file")
    forward = s.ftxsend(12, b"PARTNER", b"127.0.0.1", 2300, b"\x60" * 40, dst_host=b"FUZZAGENT",
                        rest=b"*REVERSE")
    ftxrecv = s.ftxsend(13, b"PARTNER", b"127.0.0.1", 2300, b"", name="FTXRECV",
                        src_file=b"/src/*", dst_file=b"dst/*", wildcard=b"Y")
    small = lambda name, **v: T.build(name, v)  # noqa: E731
    ft_send = T.build("FT_SEND", {"ah_idnr": 21, "src_file": b"agent.ini", "dst_host": b"PARTNER",
                                  "dst_file": b"copy.txt", "type": b"T", "ov": b"1",
                                  "compress": b"1", "flag": b"1"}, version=2, client=7, user=99)
    ft_recv = T.build("FT_RECV", {"ah_idnr": 22, "src_file": b"x", "dst_host": b"FUZZAGENT",
                                  "dst_file": b"received.bin", "type": b"B", "ov": b"1",
                                  "compress": b"0", "flag": b"0"}, version=1, client=7, user=99)
    ft_quit = T.build("FT_QUIT", {"ah_idnr": 21, "acv": 5, "msgnr": 0}, version=1)
    write_runs("transfer_requests_fuzz", "agent/filetransfer", [
        ("ftxsend_report_cancel_delete", [
            (0, 0, ftxsend), (2, 0, small("FTXREPG", ah_idnr=11, block_size=4096)),
            (3, 0, small("FTXCANC", ah_idnr=11)), (4, 0, small("FTXDEL", ah_idnr=11))]),
        ("reverse_forward_and_sendq", [
            (0, 0, forward), (6, 0, small("FTXSENDQ", ah_idnr=12, files_total=1))]),
        ("ftxrecv_taken_over", [(0x81, 0, ftxrecv), (4, 0, small("FTXDEL", ah_idnr=13))]),
        ("ftxsend_refused", [(0x60, 0, ftxsend), (0x40, 0, ftxsend), (5, 0, small("FTXINF",
                                                                                   ah_idnr=9))]),
        ("ft_send_blocks", [
            (8, 0, ft_send), (14, 1, ft_quit), (14, 1, ft_quit), (14, 1, ft_quit),
            (15, 0, small("FT_STA")), (16, 0, small("FT_CAN", ah_idnr=21))]),
        ("ft_recv_data_end", [
            (10, 0, ft_recv), (12, 1, small("FT_DATA", i4transid=1) + bytes(40)),
            (13, 1, T.build("FT_END", {"i4transid": 1, "i4retcode": 0}, version=1))]),
        # FT_END of version 2 with its destination's restart record: the final
        # move retried on the worker pool and answered when it ends; a record
        # that does not read.
        ("ft_end_retried_move", [
            (13, 1, ft_end2(restart_record(0, b"moved.bin", temp_id=5, flags=1 | 4))),
            (13, 1, ft_end2(restart_record(0, b"sub/../x", flags=1))),
            (13 | 0x20, 2, ft_end2(restart_record(0, b"y", flags=1, login=b"nobody",
                                                  password=b"\x01" * 16, mark=b"Y"))),
            (13, 1, ft_end2(b"\x40\x00" + bytes(10)))]),
        ("ft_dir_stop_quitt", [
            (18, 0, T.build("FT_DIR", {"ah_idnr": 31, "filename": b"*.*", "folder": b"1"})),
            (19, 1, T.build("QUITT", {"quitt": b"OK", "msg": b"FT_FILE"})),
            (17, 0, small("FT_STOP", i4transid=31, cpeer=b"PARTNER"))]),
        # As root beside the user's directory /tmp/h (tests/support/
        # fuzz_user_tree.h): his links to root's file ("r") and directory
        # ("q"), his second name of root's file ("x"), '..' after his link
        # to "." ("u"): sources, destinations and a listing through them.
        ("through_the_users_names", [
            (10, 0, ft_user(23, b"FT_RECV", b"/tmp/h/r", b"/tmp/h/f")),
            (10, 0, ft_user(24, b"FT_RECV", b"/tmp/h/x", b"/tmp/h/f")),
            (10, 0, ft_user(25, b"FT_RECV", b"/tmp/h/u/../x", b"/tmp/h/f")),
            (8, 0, ft_user(26, b"FT_SEND", b"/tmp/h/f", b"/tmp/h/q/new")),
            (8, 0, ft_user(27, b"FT_SEND", b"/tmp/h/f", b"/tmp/h/x")),
            (18, 0, T.build("FT_DIR", {"ah_idnr": 32, "filename": b"/tmp/h/q/*",
                                       "folder": b"R"})),
            (0, 0, s.ftxsend(14, b"PARTNER", b"127.0.0.1", 2300, b"\x60" * 40,
                             src_file=b"/tmp/h/r", dst_file=b"/tmp/h/f"))]),
    ])

    # monitor_requests_fuzz: 0 FH_PINF (1), 1 FH_PINF (2), 2 FH_DEL, 3 FSCAN,
    # 4 EV_WOPEN, 5 EV_WCLOS, 6 EVENTQU; 8 a source that does not open; 32 a
    # logon after it; 16 + 32 * n records for the n-th open log.
    def fscan_of(filename, chars):
        contents = T.build("FSC_CONT", {"filename": filename, "chars": chars, "type": b"C"})
        fscan = bytearray(fixed("FSCAN", {"ah_idnr": 3, "condition": b"A", "cont_entries": 1},
                                tail=contents[16:], dist=("cont_dist", "cont_entries")))
        struct.pack_into("<i", fscan, T.layout("FSCAN")[0]["cont_entries"][0], 1)
        return bytes(fscan)
    fscan = fscan_of(b"*.ini", b"GLOBAL")
    pinf = T.build("FH_PINF", {"path": b".", "ah_idnr": 4, "inclSubDir": 1})
    wopen = T.build("EV_WOPEN", {"eventtyp": b"EY"})
    write_runs("monitor_requests_fuzz", "agent/monitor", [
        ("pinf_both_versions", [(0, 0, pinf), (1, 0, pinf)]),
        # As root beside the user's directory /tmp/h (tests/support/
        # fuzz_user_tree.h): counts, a search and deletions through his
        # links to root's file ("r") and directory ("q"), his second name of
        # root's file ("x") and '..' after his link to "." ("u").
        ("through_the_users_names", [
            (0, 0, T.build("FH_PINF", {"path": b"/tmp/h/q", "ah_idnr": 6, "inclSubDir": 1})),
            (1, 0, T.build("FH_PINF", {"path": b"/tmp/h", "ah_idnr": 7, "inclSubDir": 1})),
            (3, 0, fscan_of(b"/tmp/h/r", b"ROOT")), (3, 0, fscan_of(b"/tmp/h/*", b"ROOT")),
            (3, 0, fscan_of(b"/tmp/h/u/../x", b"ROOT")),
            (2, 0, T.build("FH_DEL", {"filename": b"/tmp/h/q/s", "ah_idnr": 8})),
            (2, 0, T.build("FH_DEL", {"filename": b"/tmp/h/u/../r", "ah_idnr": 9})),
            (2, 0, T.build("FH_DEL", {"filename": b"/tmp/h/x", "ah_idnr": 10}))]),
        ("fscan_and_delete", [(3, 0, bytes(fscan)),
                              (2, 0, T.build("FH_DEL", {"filename": b"gone.txt", "ah_idnr": 5}))]),
        ("event_logs", [(4, 0, wopen), (6, 0, T.build("EVENTQU", {"ah_idnr": 1, "count": 1})),
                        (12, 0, T.build("EV_WOPEN", {"eventtyp": b"EC"})),
                        (5, 0, T.build("EV_WCLOS", {"eventtyp": b"EY"}))]),
        # Records for the open logs (pick 16 + 32 * log): lines, journal
        # fields, a change reopened and one refused, a failed read; numbered,
        # sent and acknowledged.
        ("event_records", [
            (4, 0, wopen), (4, 0, T.build("EV_WOPEN", {"eventtyp": b"EA"})),
            (16, 0, b"RECORDS " + log_items([
                (0, b"2024-03-05T10:00:00+01:00 host prog[12]: first"),
                (0, b"Mar  5 10:00:01 host su: second"),
                (1, b"MESSAGE=from the journal\nPRIORITY=3\nSYSLOG_FACILITY=4\n_UID=0\n"
                    b"SYSLOG_IDENTIFIER=sshd\n_HOSTNAME=other"),
                (2, b""), (2 | 4, b""), (0, b"after the change"), (3, b"")])),
            (48, 0, b"RECORDS " + log_items([(0, b"x" * 200)] * 3)),
            (6, 0, T.build("EVENTQU", {"ah_idnr": 2, "count": 2})),
            (6 | 32, 0, T.build("EVENTQU", {"ah_idnr": 3, "count": 1})),
            (5, 0, T.build("EV_WCLOS", {"eventtyp": b"EA"})),
            (16, 0, b"RECORDS " + log_items([(0, b"after a close")])),
            (6, 0, T.build("EVENTQU", {"ah_idnr": 9, "count": 1}))]),
    ], conversation=False)

    # report_requests_fuzz: 0 REP_GET, 1 REP_QUIT, 2 REP_STOP, 3 PRCWRITE.
    rep_get = T.build("REP_GET", {"ah_idnr": 41, "filename": b"agent.ini", "rep_ah_idnr": 41,
                                  "blksize": 64, "maxblk": 4})
    rep_quit = T.build("REP_QUIT", {"ah_idnr": 41, "rep_ah_idnr": 41, "rep_blk": 2})
    fixed_size = T.message_size("PRCWRITE", 1)
    prcwrite = T.build("PRCWRITE", {"ah_idnr": 42, "file_dist": fixed_size, "file_len": 9,
                                    "text_dist": fixed_size + 9, "text_len": 6, "mode": b"A"})
    prcwrite += b"write.txt" + b"hello\n"
    write_runs("report_requests_fuzz", "agent/reports", [
        ("read_in_blocks", [(0, 0, rep_get), (1, 0, rep_quit), (1, 0, rep_quit),
                            (2, 0, T.build("REP_STOP", {"host": b"CP1"}))]),
        ("write_then_read", [(3, 0, prcwrite),
                             (0, 0, T.build("REP_GET", {"ah_idnr": 43, "filename": b"write.txt",
                                                        "rep_ah_idnr": 43, "blksize": 8192,
                                                        "maxblk": 1}))]),
        ("user_refused", [(0, 0, T.build("REP_GET", {"ah_idnr": 44, "filename": b"x",
                                                     "rep_ah_idnr": 44, "logininfo": b"nobody",
                                                     "passw": b"0000000016" + bytes(16)})),
                          (3, 0, T.build("PRCWRITE", {"ah_idnr": 45, "logininfo": b"nobody"}))]),
    ])


def session_frames():
    """session_frames_fuzz: the mode byte, the count of frames carried over,
    then frames "<kind><length><bytes>" (see the target)."""
    def frame(kind, body):
        return bytes([kind]) + struct.pack("<H", len(body)) + body

    def unit(control, data):
        return bytes([control]) + struct.pack("<H", len(data)) + data

    def block(entries):
        body = b"".join(b"%05d-%s='%s';" % (len(k) + len(v) + 10, k, v) for k, v in entries)
        return b"%05d:" % (len(body) + 6) + body

    def quit_record(file_id, status, size=0, name=b"", insert=b"", number=0):
        record = struct.pack("<i4sq", file_id, status + bytes(3), size)
        parts = b""
        fields = []
        for value in (name, insert):
            fields.append((48 + len(parts), len(value)) if value else (0, 0))
            parts += value
        record += struct.pack("<iiiiiiii", fields[0][0], fields[0][1], number, fields[1][0],
                              fields[1][1], 0, 0, 0)
        return record, parts

    def ftxquit(records, flag=1):
        """FTXQUIT after its transfer id: count, flag, filler, records."""
        out = struct.pack("<iii", len(records), flag, 0)
        at = 32
        for record, parts in records:
            fixed = bytearray(record)
            for dist in (16, 28):
                position, = struct.unpack_from("<i", fixed, dist)
                if position:
                    struct.pack_into("<i", fixed, dist, at + position)
            out += bytes(fixed) + parts
            at += len(record) + len(parts)
        return out

    tree = (unit(1, block([(b"OID", b"1"), (b"FNAME", b"/src/a"), (b"SIZ", b"3")])) +
            unit(0, b"abc") + unit(2, b"") +
            unit(6, block([(b"OID", b"2"), (b"FNAME", b"/src/d")])) + unit(3, b""))
    lines = (unit(1, block([(b"OID", b"1"), (b"FNAME", b"/src/t.txt"), (b"SIZ", b"9")])) +
             unit(0x80, b"one") + unit(0x80, b"two") + unit(2, b"") + unit(3, b""))
    d = os.path.join(ROOT, "agent", "filetransfer", "testdata", "fuzz", "session_frames_fuzz")
    os.makedirs(d, exist_ok=True)
    seeds = [
        # Receiving, binary, window 4/2: a tree, the first frame carried over.
        ("receive_tree_carried", bytes([0x08, 1]) + frame(1, tree) + frame(2, bytes(12))),
        # Receiving text with compression: lines, then a stray FTXSENDQ.
        ("receive_text_lines", bytes([0x06, 0]) + frame(1, lines) +
         frame(4 | 16, struct.pack("<iq", 1, 0) + bytes(16))),
        # Receiving: a payload that is no stream, then a frame that is no frame.
        ("receive_broken_stream", bytes([0x00, 0]) + frame(0, b"\x01\x02\x03" * 9) +
         frame(6, b"00000060JX7:global001NAT" + b" " * 36)),
        # Sending, accepted: confirmations of every file, one an 'R', one late flag.
        ("send_confirmed", bytes([0x81 | 0x08, 0]) +
         frame(3, ftxquit([quit_record(1, b"C", 25, b"/dst/a.txt"),
                           quit_record(2, b"R"), quit_record(3, b"C", 3000)], flag=0)) +
         frame(3, ftxquit([quit_record(4, b"E", 0, b"", b"4242|x|", 63024)]))),
        # Sending with erase and abort_on_error, refused by the partner.
        ("send_refused", bytes([0x01 | 0x20 | 0x40, 2]) +
         frame(4, struct.pack("<cxhi", b"Y", 1, 63009) + struct.pack("<ii", 36, 4) + b"no|") +
         frame(5, b"FTXQUIT 01" + bytes(6) + struct.pack("<iiii", 4242, 1, 1, 0))),
        # A sealed body that is no routed message.
        ("sealed_garbage", bytes([0x02, 0]) + frame(7, b"JX7" * 30)),
    ]
    for label, content in seeds:
        with open(os.path.join(d, label), "wb") as f:
            f.write(content)


def frame_reception():
    """frame_reception_fuzz: the first byte (bit 0: the CP's link, else a
    partner's; the other bits the cut), then parts "<kind><length><bytes>"
    (see the target): 0 raw, 1 a frame, 2 the handshake, 3 sealed, 4 sealed
    and flipped, 5 a "GSS" frame."""
    def first(cut, cp=False):
        return bytes([(cut << 1) | (1 if cp else 0)])

    def part(kind, data=b""):
        return bytes([kind]) + struct.pack("<H", len(data)) + data

    def body(frame):
        return frame[48:]

    whole, bytewise, pieces, medium = 127, 0, 4, 16
    greeting = link_peer.agent_data(b"PEERAGT1", 2300, flags=0x20)
    plain_greeting = link_peer.agent_data(b"PEERAGT1", 2300, flags=0x80)
    query = s.user_data(T.build("EXQUERY", {"ping1": 1}), b"JXEXVAR", 3,
                        (b"CPSERVER", b"JXVAREXR", 9))
    big = s.user_data(T.build("EXMLDJ2", {"ah_idnr": 7}) + bytes(3000), b"JXEXJOB")
    unknown = s.user_data(b"NOSUCHMS01" + bytes(30), b"JXEXVAR", 4, (b"CP1", b"JXVAREXR", 9))
    server_data = s.server_data(b"CP1", b"SYS1", 1, b"cp1:2217;cp2:2218")
    other_system = s.server_data(b"CP9", b"OTHER", 1, b"")
    close_conn = s.record(0x07, b"PEERAGT1".ljust(32))
    cp_list = s.record(0x44, b"CP1 127.0.0.1 2217;CP2 localhost 2218;")
    shutdown = s.record(0xF9, bytes(36) + struct.pack("<I", 2000004) + b"CP1|\0")
    handshake = part(1, body(greeting)) + part(2, b"\x03")
    cp_handshake = part(1, server_data) + part(2, b"\x03")
    d = os.path.join(ROOT, "agent", "core", "testdata", "fuzz", "frame_reception_fuzz")
    os.makedirs(d, exist_ok=True)
    for name in os.listdir(d):
        os.remove(os.path.join(d, name))
    for label, head, stream in (
            ("greeting_whole", first(whole), part(1, body(plain_greeting))),
            ("greeting_bytewise", first(bytewise), part(0, plain_greeting)),
            ("two_frames_one_read", first(whole), part(0, plain_greeting + link_peer.frame(query))),
            ("frames_in_parts", first(2), part(1, body(plain_greeting)) + part(1, query) +
             part(1, big)),
            # A partner's handshake, then sealed frames: a message for the
            # kernel, a tampered one (the link ends).
            ("handshake_sealed_query", first(whole), handshake + part(3, query) + part(3, big) +
             part(4, query)),
            ("handshake_in_pieces", first(pieces), handshake + part(3, query)),
            # Records only the CP may send: refused on a partner's link.
            ("handshake_close_conn", first(whole), handshake + part(3, close_conn) +
             part(3, query)),
            # Protection none, and one no seal can have.
            ("handshake_qop0", first(whole), part(1, body(greeting)) + part(2, b"\x00") +
             part(3, query)),
            ("handshake_qop7", first(whole), part(1, body(greeting)) + part(2, b"\x07") +
             part(3, query)),
            # A second handshake on a secured link, and a "GSS" frame of garbage.
            ("handshake_twice", first(whole), handshake + part(2, b"\x03") +
             part(5, b"\x60" * 20)),
            ("gss_before_greeting", first(whole), part(5, b"\x60\x10" + bytes(16))),
            # The CP's link: ServerData, the server's handshake, sealed records.
            ("cp_server_data", first(medium, True), part(1, server_data)),
            ("cp_handshake_sealed", first(whole, True), cp_handshake + part(3, query) +
             part(3, unknown) + part(3, cp_list) + part(3, close_conn) + part(4, query)),
            ("cp_handshake_in_pieces", first(pieces, True), cp_handshake + part(3, query)),
            ("cp_shutdown", first(whole, True), cp_handshake + part(3, shutdown)),
            ("cp_other_system", first(whole, True), part(1, other_system) + part(1, query)),
            ("cp_gss_garbage", first(whole, True), part(1, server_data) +
             part(5, b"\x60\x81\x94" + bytes(148))),
            ("cp_query_before_handshake", first(whole, True), part(1, server_data) +
             part(1, query))):
        with open(os.path.join(d, label), "wb") as f:
            f.write(head + stream)


def main():
    kernel = ["EXSTRTQ2", "EXQUERY", "TRCSET", "CHGLOG", "CONNECT", "BIN_DATA", "QUITT",
              "CHGLOGQU", "TRCGET", "EX_UPGRD", "EX_UPCAN", "EX_CLEAN"]
    env = dict(s.EXSTRTQ2_VALUES)
    ips = b"127.0.0.1;10.0.0.1:2217;[::1]:2300"
    env["ip_dist"] = T.message_size("EXSTRTQ2", 2)
    env["ip_len"] = len(ips)
    upgrade_table = s.bintab(b"UPD", b"AGENT", b"jxagent") + s.bintab(b"UPD", b"LIB", b"x.so")
    def bin_data(content, file_type=b"B", declared=None):
        return fixed("BIN_DATA", {"ah_idnr": 1, "file_type": file_type, "jjjj": 2024, "mo": 3,
                                  "tt": 5, "hh": 10}, tail=content,
                     dist=("content_dist", "content_len")) if declared is None else (
            bytes(fixed("BIN_DATA", {"ah_idnr": 1, "file_type": file_type}, tail=content,
                        dist=("content_dist", "content_len"))[:244]) +
            struct.pack("<i", declared) + fixed("BIN_DATA", {"ah_idnr": 1, "file_type": file_type},
                                                tail=content,
                                                dist=("content_dist", "content_len"))[248:])

    def job_resource(cache, obj, res, name):
        return b"RESOURCE" + cache + obj + b"\0" + res + b"\0" + name

    upgrade = T.build("EX_UPGRD", {"ah_idnr": 5, "cau_report": b"update.txt",
                                   "bintab_dist": T.message_size("EX_UPGRD"),
                                   "bintab_entries": 2}) + upgrade_table
    # kernel_messages_fuzz: runs of "<pick><conversation><length><message>"; the
    # picks 12 (a resource opened for a job) and 13 (a job done with one).
    k = kernel.index
    RESOURCE, DONE = 12, 13
    singles = [
        ("exstrtq2", T.build("EXSTRTQ2", env, version=2) + ips),
        ("exquery", T.build("EXQUERY", {"jjjj": 2024, "mo": 3, "tt": 5, "ping1": 1, "ping2": 2})),
        ("trcset", T.build("TRCSET", {"host": b"FUZZAGENT", "flags": b"1201", "max_task": 10,
                                      "mem_trace": b"1"})),
        ("chglog", T.build("CHGLOG", {"ah_idnr": 1001})),
        ("connect", T.build("CONNECT", {"name": b"PEER", "ipaddr": b"127.0.0.1", "port": 2300})),
        ("connect_gss", fixed("CONNECT", {"name": b"PEER"}, tail=b"\x60\x10" + bytes(16),
                              dist=("gss_dist", "gss_len"))),
        ("bin_data", bin_data(b"content")),
        ("quitt", T.build("QUITT", {"quitt": b"NK", "msg": b"EXSTART2", "msgnr": 2000063,
                                    "msg_insert": b"A|B|"})),
        ("chglogqu", T.build("CHGLOGQU", {"ah_idnr_old": 1, "ah_idnr_new": 2})),
        ("trcget", T.build("TRCGET", {"host": b"FUZZAGENT"})),
        ("ex_upgrd", upgrade),
        ("ex_upcan", T.build("EX_UPCAN", {"ah_idnr": 5})),
        ("ex_clean", T.build("EX_CLEAN", {"ah_idnr": 5})),
    ]
    runs = [(label, [(k(m[:8].decode().strip()), 0, m)]) for label, m in singles]
    runs += [
        # An update whose two files come: written below bin/upgrdcache, then deployed.
        ("update_downloaded", [(k("EX_UPGRD"), 0, upgrade), (k("BIN_DATA"), 1, bin_data(b"\x7fELF")),
                               (k("BIN_DATA"), 1, bin_data(b"library", b"T")),
                               (k("EX_CLEAN"), 0, T.build("EX_CLEAN", {"ah_idnr": 5}))]),
        # One file, then the update cancelled; a content that does not fit.
        ("update_cancelled", [(k("EX_UPGRD"), 0, upgrade), (k("BIN_DATA"), 2, bin_data(b"one")),
                              (k("EX_UPCAN"), 0, T.build("EX_UPCAN", {"ah_idnr": 5}))]),
        ("update_content_cut", [(k("EX_UPGRD"), 0, upgrade),
                                (k("BIN_DATA"), 1, bin_data(b"short", declared=400))]),
        # A job's resource downloaded into the client cache, held, and released.
        ("job_resource", [(RESOURCE, 0, job_resource(b"C", b"OBJ", b"RES", b"dir/file.bin")),
                          (k("BIN_DATA"), 1, bin_data(b"resource bytes")), (DONE, 0, b"DONE    ")]),
        # Jobs 100-102 sharing a client-cache file: one download for two, a
        # new version while it is held, then the third job's turn.
        ("job_resource_shared", [
            (RESOURCE, 0, job_resource(b"C", b"OBJ", b"RES", b"f")),
            (RESOURCE, 1, job_resource(b"C", b"OBJ", b"RES", b"f")),
            (k("BIN_DATA"), 1, bin_data(b"v1")), (DONE, 0, b"DONE    "),
            (RESOURCE, 2, job_resource(b"C", b"OBJ", b"RES", b"f")),
            (k("BIN_DATA"), 1, bin_data(b"v2")), (DONE, 1, b"DONE    "),
            (k("BIN_DATA"), 1, bin_data(b"v3")), (DONE, 2, b"DONE    ")]),
        # A job that ends before its download came; the other still gets it.
        ("job_resource_cancelled", [
            (RESOURCE, 0, job_resource(b"T", b"OBJ", b"RES", b"t/f")),
            (RESOURCE, 1, job_resource(b"C", b"OBJ", b"RES", b"f")),
            (RESOURCE, 0, job_resource(b"C", b"OBJ", b"RES", b"f")),
            (DONE, 0, b"DONE    "), (k("BIN_DATA"), 1, bin_data(b"data")), (DONE, 1, b"DONE    ")]),
        # Names that leave the cache, and a BIN_DATA nobody waits for.
        ("job_resource_refused", [(RESOURCE, 0, job_resource(b"C", b"O", b"R", b"../x")),
                                  (RESOURCE, 0, job_resource(b"C", b"O", b"R", b"/etc/x")),
                                  (k("BIN_DATA"), 9, bin_data(b"nobody"))]),
    ]
    write_runs("kernel_messages_fuzz", "agent/core", runs)

    jobs = ["EXAKTJ", "EXMLDJ2", "EXMLDJ", "JOB_CAN", "JOB_DEL", "JOB_INF", "EXCHKJ", "EXSTAJQU"]
    write("job_messages_fuzz", "agent/jobs", jobs, [
        ("exaktj", s.exaktj(7, b"job.sh", b"job.txt", jcl=b"echo hello\n",
                            rest=b"JOBOBJECT=Y;TASKCACHE=N")),
        ("exaktj_resources", s.exaktj_with_resources(
            8, b"job.sh", b"job.txt",
            [s.bintab(b"OBJ", b"RES", b"file.bin"), s.bintab(b"OBJ", b"RES2", b"f2", b"T")],
            b"taskcache", b"clientcache", jcl=b"true\n")),
        ("exmldj2", T.build("EXMLDJ2", {"ah_idnr": 7, "vers_major": 2, "status": b"V",
                                        "variable_dist": 604, "variable_len": 0})),
        ("exmldj", T.build("EXMLDJ", {"ah_idnr": 7, "status": b"R"})),
        ("job_can", T.build("JOB_CAN", {"ah_idnr": 7})),
        ("job_del", T.build("JOB_DEL", {"ah_idnr": 7})),
        ("job_inf", fixed("JOB_INF", {"ah_idnr": 7, "status": 1}, tail=bytes(40),
                          dist=("restart_dist", "restart_len"))),
        ("exchkj", b"EXCHKJ  01" + bytes(6)),
        # Reports on the target's job record (its number and client are set
        # there), on the job it knows by its record alone (0x40), and as
        # named (0x80).
        ("exmldj2_outfile", exmldj2(7, b"O", file_name=b"/data/out", flag=b"Y")),
        ("exmldj2_variable", exmldj2(7, b"V", variable=(b"RESULT", b"42", b"N"))),
        ("exmldj2_end", exmldj2(7, b"E", retcode=5, info=b"STEP0001the text")),
        ("exmldj2_abend", exmldj2(7, b"A", retcode=8, info=b"STEP0003broken")),
        ("exmldj2_restart", exmldj2(7, b"R", info=b"STEP0002")),
        ("exmldj2_variable_outside", exmldj2(7, b"V", variable=(b"N", b"V", b"S"), dist=700)),
        ("exmldj2_variable_unended", exmldj2(7, b"V", variable=(b"N" * 200, b"V", b"S"))),
        ("exmldj2_kept_outfile", exmldj2(7, b"O", file_name=b"/data/kept"), 0x40),
        ("exmldj2_kept_end", exmldj2(7, b"E", retcode=0, info=b"        end"), 0x40),
        ("exmldj2_kept_variable", exmldj2(7, b"V", variable=(b"A", b"1", b"N")), 0x40),
        ("exmldj2_named_unknown", exmldj2(4713, b"O", file_name=b"/data/none"), 0x80),
        # By links whose owner is known (the selector's bits 0x38): root (0x08), the
        # agent's account (0x10), the job's (0x18), another user (0x20), an
        # owner the kernel did not name (0x28), the server (0x30), another host
        # (0x38).
        ("exmldj2_root_link", exmldj2(7, b"E", retcode=5), 0x08),
        ("exmldj2_agent_link", exmldj2(7, b"O", file_name=b"/data/own"), 0x10),
        ("exmldj2_job_user_link", exmldj2(7, b"E", retcode=3), 0x18),
        ("exmldj2_kept_job_user_link", exmldj2(7, b"E", retcode=3), 0x40 | 0x18),
        ("exmldj2_other_user_link", exmldj2(7, b"E", retcode=9), 0x20),
        ("exmldj2_kept_other_user_link", exmldj2(7, b"O", file_name=b"/data/his"), 0x40 | 0x20),
        ("exmldj2_kept_unknown_owner_link", exmldj2(7, b"E", retcode=9), 0x40 | 0x28),
        ("exmldj2_server_link", exmldj2(7, b"V", variable=(b"V", b"1", b"N")), 0x30),
        ("exmldj2_remote_link", exmldj2(7, b"R", info=b"STEP0009"), 0x38),
        ("exmldj_other_user_link", T.build("EXMLDJ", {"ah_idnr": 7, "status": b"R"}), 0x20),
    ])

    commands = ["EXREQCMD", "EXREQCAN"]
    write("command_messages_fuzz", "agent/commands", commands, [
        ("exreqcmd", fixed("EXREQCMD", {"ah_idnr": 9, "max_rows": 10, "jobfile": b"c",
                                        "jobreport": b"c.txt"}, tail=b"echo hi\n",
                           dist=("jcl_dist", "jcl_len"))),
        ("exreqcmd_user", fixed("EXREQCMD", {"ah_idnr": 10, "logininfo": b"nobody",
                                             "passw": b"x"}, tail=b"id\n",
                                dist=("jcl_dist", "jcl_len"))),
        ("exreqcan", T.build("EXREQCAN", {"ah_idnr": 9})),
    ])

    frame_reception()

    request_runs()
    session_frames()


if __name__ == "__main__":
    main()
