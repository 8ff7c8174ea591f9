"""What an agent-to-agent transfer leaves on disk, read by the tests with
their own reader of the layout: the names of status stores, reports and
temporary files, and the records of a status store.

Agents of one installation share its temporary directory and may write
transfers of one number into one directory: each puts its own prefix in
front of these names (`own_prefix`): none for the agent whose ini file is
named after its program (jxagent.ini), whose names stay as they always
were, else the ini file's name and '_' ("agent2_FT7.sts").

A status store ("FT<id in base 26>.sts" in the agent's temp directory) is a
2208-byte header (the record count as a 32-bit word at 2200), then 160-byte
records: the file's OID at 0, its status letter at 4, the sender's restart
point at 8 and the partner's at 48 (a length byte, 24 when set; the
position, 64 bits, at +8; the MD5 at +16), the bytes the partner confirmed
(64 bits) at 96, the message number at 120, the source name's length (NUL
included) and its offset in the file at 132 and 136. Numbers are
little-endian.

The header's word at 24 (a report's at 12) records the agent that made
the file: `owner_mark` of its name, the CRC-32/BZIP2 (polynomial
0x04C11DB7, not reflected, initial value and final XOR 0xFFFFFFFF), 1 where
that is 0. Earlier releases left it 0.

The tests edit a store as an auditor would: `set_status` and `set_points`
write a record's letter and restart points at those offsets.

The agent's record of a file a transfer made (`made_record`): one text file
in "<prefix>made" of its temp directory, named by the MD5 in lower-case
hexadecimal of "<device of the file's directory>:<its inode>:<the name a
later run looks for first>" and ".made"; its lines the version ("jx7-made
3"), that key, the name the file got, its device, inode, owner, birth time
or "-", the count of bytes written from its start, their Poly1305 tag and
its key in hexadecimal. A record of the bytes a transfer wrote into a file
it did not make (an append; its name the temporary file's and "/into"):
"jx7-made 4", the same lines with the offset those bytes begin at before
their count, tag and key, then the count and tag of the bytes once the
write under way is done ("-" twice when none is). The previous release
wrote "jx7-made 2" and the
count and the bytes' SHA-256 in place of the last three
(`as_previous_release`); the release before it "jx7-made 1" and the first
seven lines alone (`as_release_before_previous`).
"""
import hashlib
import os
import struct
import subprocess

HEADER = 2208
RECORD = 160


def base26(number):
    """A transfer id as file names write it: digits 0-9, then A-P, '-'
    before a negative one."""
    digits, sign, n = "", "-" if number < 0 else "", abs(number)
    while True:
        n, d = divmod(n, 26)
        digits = "0123456789ABCDEFGHIJKLMNOP"[d] + digits
        if n == 0:
            return sign + digits


def owner_mark(name):
    """The word a store or report records of the agent named `name`."""
    crc = 0xFFFFFFFF
    for byte in name.encode() if isinstance(name, str) else name:
        crc ^= byte << 24
        for _ in range(8):
            crc = (crc << 1) ^ 0x04C11DB7 if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return (crc ^ 0xFFFFFFFF) or 1


def read_owner(path):
    """The owner word of a store (".sts": at 24) or a report (at 12)."""
    with open(path, "rb") as f:
        f.seek(12 if path.endswith(".ftx") else 24)
        return struct.unpack("<I", f.read(4))[0]


def own_prefix(ini_path, program="jxagent"):
    """The prefix of an agent's transfer files, from its ini file's path and
    its program's."""
    ini = os.path.basename(ini_path)
    name = ini[:ini.rindex(".")] if ini.rfind(".") > 0 else ini
    return "" if name in ("", os.path.basename(program)) else name + "_"


def agent_prefix(agent):
    """The prefix of an agent_harness.Agent's transfer files."""
    return own_prefix(agent.ini_path, agent.program)


def store_name(number, prefix=""):
    return "%sFT%s.sts" % (prefix, base26(number))


def report_name(number, prefix=""):
    return "%sO%s.ftx" % (prefix, base26(number))


def temp_name(number, oid=0, prefix=""):
    """A receiving transfer's temporary file beside its target."""
    return "%s%s_%d.tmp" % (prefix, base26(number), oid)


def write_empty_report(path, number):
    """A report without lines, as a sender leaves it beside its store: the
    32-byte header alone (magic 0xCAFEBABE at 0, version 3 at 4, the id at
    8, data length 0 at 16, data offset 32 at 20, line count 0 at 24)."""
    with open(path, "wb") as f:
        f.write(struct.pack("<Iii4xiiii", 0xCAFEBABE, 3, number, 0, 32, 0, 0))


def _point(raw, at):
    """(position, digest) of a restart point slot, or None when unset."""
    if raw[at] != 24:
        return None
    return struct.unpack_from("<q", raw, at + 8)[0], raw[at + 16:at + 32]


def read_records(path):
    """Every record the store holds: oid, name, status (a letter, '' when
    none), source and destination (restart points), message. An empty list
    while the store is missing or shorter than its header."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        return []
    if len(raw) < HEADER:
        return []
    records = []
    for index in range(struct.unpack_from("<i", raw, 2200)[0]):
        at = HEADER + RECORD * index
        if len(raw) < at + RECORD:
            break
        length, offset = struct.unpack_from("<ii", raw, at + 132)
        records.append({"oid": struct.unpack_from("<i", raw, at)[0],
                        "name": raw[offset:offset + length - 1].decode(errors="replace"),
                        "status": chr(raw[at + 4]) if raw[at + 4] else "",
                        "source": _point(raw, at + 8),
                        "destination": _point(raw, at + 48),
                        "confirmed": struct.unpack_from("<q", raw, at + 96)[0],
                        "message": struct.unpack_from("<i", raw, at + 120)[0]})
    return records


def read_record(path, index=0):
    """The store's record `index`, or None before the store holds it."""
    records = read_records(path)
    return records[index] if index < len(records) else None


def _patch(path, index, offset, data):
    with open(path, "r+b") as f:
        f.seek(HEADER + RECORD * index + offset)
        f.write(data)


def set_status(path, index, letter):
    """Writes record `index`'s status letter."""
    _patch(path, index, 4, letter.encode())


def set_points(path, index, source, destination):
    """Writes record `index`'s restart points, each (position, 16-byte
    digest): the length byte 24, the position at +8, the digest at +16."""
    for at, (position, digest) in ((8, source), (48, destination)):
        assert len(digest) == 16
        _patch(path, index, at, bytes([24]) + bytes(7) + struct.pack("<q", position) + digest)


def made_record(agent, directory, name):
    """The path of the agent_harness.Agent's record of what a transfer made
    for `name` in `directory`."""
    st = os.stat(directory)
    key = "%d:%d:%s" % (st.st_dev, st.st_ino, name)
    return os.path.join(agent.dir, "temp", agent_prefix(agent) + "made",
                        hashlib.md5(key.encode()).hexdigest() + ".made")


def poly1305(key, data):
    """Poly1305 (RFC 8439, 2.5) of `data` under the 32 bytes of `key`,
    written out from its definition."""
    r = int.from_bytes(key[:16], "little") & 0x0ffffffc0ffffffc0ffffffc0fffffff
    s = int.from_bytes(key[16:], "little")
    p = (1 << 130) - 5
    a = 0
    for at in range(0, len(data), 16):
        a = (a + int.from_bytes(data[at:at + 16] + b"\x01", "little")) * r % p
    return ((a + s) % (1 << 128)).to_bytes(16, "little")


def read_made(path):
    """A record read by its layout: a dict of its version, key, name,
    device (major and minor: the line holds the major number shifted left
    by 32 bits and the minor), inode, owner, birth time ("-" or the text),
    base (0 but for "jx7-made 4"), count, digest (the tag or the SHA-256)
    and tag_key (bytes; None for "jx7-made 2"); count, digest and tag_key
    None for a record by identity alone or "jx7-made 1"; for "jx7-made 4"
    also ahead and ahead_digest, the count and tag of the bytes once the
    write under way is done (None when none is)."""
    with open(path, "rb") as f:
        lines = f.read().decode().split("\n")
    version = lines[0]
    wanted = {"jx7-made 1": 7, "jx7-made 2": 9, "jx7-made 3": 10, "jx7-made 4": 13}[version]
    lines = lines[:wanted]
    assert len(lines) == wanted, (path, lines)
    device = int(lines[3])
    record = dict(version=version, key=lines[1], name=lines[2],
                  device=(device >> 32, device & 0xFFFFFFFF),
                  inode=int(lines[4]), owner=int(lines[5]), born=lines[6], base=0,
                  count=None, digest=None, tag_key=None, ahead=None, ahead_digest=None)
    rest = lines[7:]
    if version == "jx7-made 4":
        record["base"] = int(rest.pop(0))
        ahead, ahead_digest = rest[3], rest[4]
        rest = rest[:3]
        if ahead != "-":
            record["ahead"] = int(ahead)
            record["ahead_digest"] = bytes.fromhex(ahead_digest)
    if rest and rest[0] != "-":
        record["count"] = int(rest[0])
        record["digest"] = bytes.fromhex(rest[1])
        if len(rest) == 3:
            record["tag_key"] = bytes.fromhex(rest[2])
    return record


def records_of(agent, directory):
    """The records the agent_harness.Agent keeps of files in `directory`
    (read_made), by the directory's device and inode that begin each key."""
    st = os.stat(directory)
    prefix = "%d:%d:" % (st.st_dev, st.st_ino)
    records = os.path.join(agent.dir, "temp", agent_prefix(agent) + "made")
    found = []
    for name in sorted(os.listdir(records)):
        if name.endswith(".made"):
            record = read_made(os.path.join(records, name))
            if record["key"].startswith(prefix):
                found.append(record)
    return found


def proves(record, file):
    """Whether the bytes of `file` the record counts (from its base on)
    give its digest: the tag under its key (poly1305 here), or the previous
    release's SHA-256 (hashlib). For bytes written into a file, those of
    the write the record holds as under way where the file ends there."""
    count, digest = record["count"], record["digest"]
    if (record["ahead"] is not None and
            os.path.getsize(file) - record["base"] == record["ahead"]):
        count, digest = record["ahead"], record["ahead_digest"]
    with open(file, "rb") as f:
        f.seek(record["base"])
        data = f.read(count)
    if len(data) != count:
        return False
    if record["tag_key"] is None:
        return hashlib.sha256(data).digest() == digest
    return poly1305(record["tag_key"], data) == digest


def written_records(agent, directory):
    """Each record the agent_harness.Agent keeps of a file in `directory`
    (records_of), checked against the file it names: its version, its base,
    whether that file is the one recorded (device and inode), and whether
    the record counts bytes of it that give its tag under its key (a
    Poly1305 record's, proves)."""
    checked = []
    for record in records_of(agent, directory):
        file = os.path.join(directory, record["name"])
        st = os.stat(file)
        same = (record["device"], record["inode"]) == ((os.major(st.st_dev),
                                                        os.minor(st.st_dev)), st.st_ino)
        tagged = (bool(record["count"] or record["ahead"]) and record["tag_key"] is not None and
                  len(record["tag_key"]) == 32 and proves(record, file))
        checked.append((record["version"], record["base"], same, tagged))
    return checked


def made_count(path):
    """How many bytes a record of what a transfer wrote counts (its line
    after the identity: "jx7-made 3" or the previous release's "jx7-made 2",
    or after the base for "jx7-made 4", bytes written into a file it did not
    make, or the count of a write it holds as under way where there is
    one); None without a record or a count."""
    try:
        with open(path, "rb") as f:
            lines = f.read().split(b"\n")
    except FileNotFoundError:
        return None
    at = {b"jx7-made 2": 7, b"jx7-made 3": 7, b"jx7-made 4": 8}.get(lines[0])
    if at is None or len(lines) <= at + 1 or not lines[at].isdigit():
        return None
    if lines[0] == b"jx7-made 4" and len(lines) > at + 3 and lines[at + 3].isdigit():
        return int(lines[at + 3])
    return int(lines[at])


def as_release_before_previous(path):
    """Rewrites a record as the release before the previous one kept it:
    "jx7-made 1" and the identity alone."""
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")
    assert lines[0] == b"jx7-made 3", lines
    with open(path, "wb") as f:
        f.write(b"\n".join([b"jx7-made 1"] + lines[1:7]) + b"\n")


def as_previous_release(path, file):
    """Rewrites a record as the previous release kept it: "jx7-made 2", the
    identity, then the count of bytes and the SHA-256 of that many of
    `file`'s first bytes (hashlib)."""
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")
    assert lines[0] == b"jx7-made 3", lines
    count = int(lines[7])
    with open(file, "rb") as f:
        digest = hashlib.sha256(f.read(count)).hexdigest().encode()
    with open(path, "wb") as f:
        f.write(b"\n".join([b"jx7-made 2"] + lines[1:7] + [b"%d" % count, digest]) + b"\n")


def as_append_of_previous_release(agent, directory):
    """Leaves the receiving agent_harness.Agent's state of an append into
    `directory` as the previous release left it: no record of the bytes
    appended (it kept none; this release's "jx7-made 4" goes, found by the
    directory's device and inode that begin its key). The sender's status
    store, the restart records and the target are the same in both. The
    number of records removed."""
    st = os.stat(directory)
    prefix = "%d:%d:" % (st.st_dev, st.st_ino)
    records = os.path.join(agent.dir, "temp", agent_prefix(agent) + "made")
    removed = 0
    for name in sorted(os.listdir(records)):
        path = os.path.join(records, name)
        if name.endswith(".made"):
            record = read_made(path)
            if record["version"] == "jx7-made 4" and record["key"].startswith(prefix):
                os.remove(path)
                removed += 1
    return removed


def change_appended(agent, path, how, at):
    """Changes an append's target `path` between the kill of its receiving
    agent_harness.Agent and the resume, as `how` says: "c" the byte at `at`
    flipped (another writer of the bytes appended), "o" 100 bytes of the
    owner's added at its end, "r" the agent's record of what it appended
    gone (as the previous release leaves it)."""
    if how == "c":
        with open(path, "r+b") as f:
            f.seek(at)
            byte = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte[0] ^ 1]))
    elif how == "o":
        with open(path, "ab") as f:
            f.write(os.urandom(100))
    else:
        assert as_append_of_previous_release(agent, os.path.dirname(path)) == 1, path


def md5sum(path):
    """The file's MD5 as md5sum(1) gives it."""
    return subprocess.run(["md5sum", path], check=True, capture_output=True).stdout.split()[0]
