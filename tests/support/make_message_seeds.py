#!/usr/bin/python3
"""Writes the seed corpora of the module message fuzz targets
(kernel_messages_fuzz, job_messages_fuzz, command_messages_fuzz): each file
is the target's selector byte, then a message as the simulated server builds
it, without its 8-byte name (the target puts the name back). And those of
frame_reception_fuzz: the cut byte, then the frames a peer sends."""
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
    d = os.path.join(ROOT, directory, "testdata", "fuzz", target)
    os.makedirs(d, exist_ok=True)
    for label, message in seeds:
        pick = names.index(message[:8].decode().strip())
        with open(os.path.join(d, label), "wb") as f:
            f.write(bytes([pick]) + message[8:])


def main():
    kernel = ["EXSTRTQ2", "EXQUERY", "TRCSET", "CHGLOG", "CONNECT", "BIN_DATA", "QUITT",
              "CHGLOGQU", "TRCGET", "EX_UPGRD", "EX_UPCAN", "EX_CLEAN"]
    env = dict(s.EXSTRTQ2_VALUES)
    ips = b"127.0.0.1;10.0.0.1:2217;[::1]:2300"
    env["ip_dist"] = T.message_size("EXSTRTQ2", 2)
    env["ip_len"] = len(ips)
    upgrade_table = s.bintab(b"UPD", b"AGENT", b"jxagent") + s.bintab(b"UPD", b"LIB", b"x.so")
    write("kernel_messages_fuzz", "agent/core", kernel, [
        ("exstrtq2", T.build("EXSTRTQ2", env, version=2) + ips),
        ("exquery", T.build("EXQUERY", {"jjjj": 2024, "mo": 3, "tt": 5, "ping1": 1, "ping2": 2})),
        ("trcset", T.build("TRCSET", {"host": b"FUZZAGENT", "flags": b"1201", "max_task": 10,
                                      "mem_trace": b"1"})),
        ("chglog", T.build("CHGLOG", {"ah_idnr": 1001})),
        ("connect", T.build("CONNECT", {"name": b"PEER", "ipaddr": b"127.0.0.1", "port": 2300})),
        ("connect_gss", fixed("CONNECT", {"name": b"PEER"}, tail=b"\x60\x10" + bytes(16),
                              dist=("gss_dist", "gss_len"))),
        ("bin_data", fixed("BIN_DATA", {"ah_idnr": 1, "file_type": b"B"}, tail=b"content",
                           dist=("content_dist", "content_len"))),
        ("quitt", T.build("QUITT", {"quitt": b"NK", "msg": b"EXSTART2", "msgnr": 2000063,
                                    "msg_insert": b"A|B|"})),
        ("chglogqu", T.build("CHGLOGQU", {"ah_idnr_old": 1, "ah_idnr_new": 2})),
        ("trcget", T.build("TRCGET", {"host": b"FUZZAGENT"})),
        ("ex_upgrd", T.build("EX_UPGRD", {"ah_idnr": 5, "cau_report": b"update.txt",
                                          "bintab_dist": T.message_size("EX_UPGRD"),
                                          "bintab_entries": 2}) + upgrade_table),
        ("ex_upcan", T.build("EX_UPCAN", {"ah_idnr": 5})),
        ("ex_clean", T.build("EX_CLEAN", {"ah_idnr": 5})),
    ])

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

    d = os.path.join(ROOT, "agent", "core", "testdata", "fuzz", "frame_reception_fuzz")
    os.makedirs(d, exist_ok=True)
    greeting = link_peer.agent_data(b"PEERAGT1", 2300, flags=0x80)
    query = link_peer.frame(s.user_data(T.build("EXQUERY", {"ping1": 1}), b"JXEXVAR", 3,
                                        (b"CPSERVER", b"JXVAREXR", 9)))
    big = link_peer.frame(s.user_data(T.build("EXMLDJ2", {"ah_idnr": 7}) + bytes(3000),
                                      b"JXEXJOB"))
    for label, cut, stream in (
            ("greeting_whole", 200, greeting),
            ("greeting_bytewise", 0, greeting),
            ("two_frames_one_read", 255, greeting + query),
            ("frames_in_parts", 3, greeting + query + big),
            ("server_data", 40, link_peer.frame(s.server_data(b"CP1", b"SYS1", 1,
                                                                b"cp1:2217;cp2:2218")))):
        with open(os.path.join(d, label), "wb") as f:
            f.write(bytes([cut]) + stream)


if __name__ == "__main__":
    main()
