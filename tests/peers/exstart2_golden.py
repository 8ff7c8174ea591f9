#!/usr/bin/python3
"""EXSTART2, the agent's logon message, as the server expects its bytes:
built element by element at the offsets of the message's published layout,
written out here (not read from msgtab.layouts, not built by the agent's
message code), so that a test compares what the agent sent with bytes made
without it. Integers are little-endian (the network layout), texts are cut
to their width and blank-padded, bytes no element names stay zero.
"""
import struct

MESSAGE_LIMIT = 32256   # the packet area: variables end strictly below it
VARDIST = 1120          # the first variable
VERSION = (12, 2, 0, b"+build.1034")
SERVICE = 28574         # 28575 with the mail library bound

# (offset, size) of each element of the fixed part.
LAYOUT = {
    "header": (0, 16), "host": (16, 32), "hw": (48, 32), "sw": (80, 32), "sw_vers": (112, 32),
    "version": (144, 520), "lic_class": (664, 1), "starttype": (665, 1), "processid": (666, 10),
    "daylight": (676, 1), "filler": (677, 3), "ah_idnr": (680, 4), "rep_type": (684, 8),
    "service": (692, 4), "starttime": (696, 16), "acttime": (712, 16), "zeitzone": (728, 4),
    "ipadr": (732, 64), "ipport": (796, 4), "codename": (800, 200), "jclvar": (1000, 32),
    "varanz": (1032, 4), "vardist": (1036, 4), "cpu_count": (1040, 4), "erp_user": (1044, 20),
    "filler2": (1064, 4), "ds": (1068, 4), "inilen": (1072, 4), "inidist": (1076, 4),
    "components": (1080, 8), "conn_id": (1088, 32),
}


def text(value, size):
    value = value.encode() if isinstance(value, str) else value
    return value[:size].ljust(size, b" ")


def time_zone(gmtoff, isdst):
    """zz_hh, zz_mi and the daylight letter for a UTC offset in seconds
    (east positive): bias = UTC - local in minutes, both parts truncated
    toward zero with the bias's sign."""
    bias = -gmtoff // 60 if gmtoff <= 0 else -(gmtoff // 60)
    hours = abs(bias) // 60 * (1 if bias >= 0 else -1)
    minutes = abs(bias) % 60 * (1 if bias >= 0 else -1)
    return hours, minutes, b"Y" if isdst else b"N"


def variables_block(variables, start=VARDIST, limit=MESSAGE_LIMIT):
    """The block of (key, value) pairs, each "key NUL value NUL", appended
    while its end stays strictly below `limit`; stops at the first that
    does not fit. (bytes, count sent, the first refused pair or None)."""
    block = b""
    for n, (key, value) in enumerate(variables):
        entry = _b(key) + b"\0" + _b(value) + b"\0"
        if start + len(block) + len(entry) >= limit:
            return block, n, variables[n]
        block += entry
    return block, len(variables), None


def parse_variables(raw):
    """The (key, value) pairs of a received EXSTART2 by its varanz and vardist."""
    count, dist = struct.unpack_from("<ii", raw, 1032)
    pairs = []
    at = dist
    for _ in range(count):
        key_end = raw.index(b"\0", at)
        value_end = raw.index(b"\0", key_end + 1)
        pairs.append((raw[at:key_end].decode(), raw[key_end + 1:value_end].decode()))
        at = value_end + 1
    return pairs, at


def exstart2(f):
    """The whole message for the field values in `f` (texts, numbers, the
    two TIMESTAMP records as bytes, `variables` as (key, value) pairs)."""
    block, count, _ = variables_block(f["variables"])
    data = bytearray(VARDIST + len(block))

    def put(name, value):
        offset, size = LAYOUT[name]
        assert len(value) == size, (name, len(value), size)
        data[offset:offset + size] = value

    put("header", b"EXSTART201" + bytes(6))
    for name in ("host", "hw", "sw", "sw_vers"):
        put(name, text(f[name], 32))
    major, minor, patch, release = VERSION
    put("version", struct.pack("<3h", major, minor, patch) + text(release, 256) +
        text(b"", 256) + bytes(2))
    put("starttype", f["starttype"])
    put("processid", text(str(f["processid"]), 10))
    zz_hh, zz_mi, daylight = time_zone(f["gmtoff"], f["isdst"])
    put("daylight", daylight)
    put("ah_idnr", struct.pack("<i", f.get("ah_idnr", 0)))
    put("rep_type", f.get("rep_type", bytes(8)))
    put("service", struct.pack("<I", f.get("service", SERVICE)))
    put("starttime", f["starttime"])
    put("acttime", f["acttime"])
    put("zeitzone", struct.pack("<hh", zz_hh, zz_mi))
    put("ipadr", text(f["ipadr"], 64))
    put("ipport", struct.pack("<i", f["ipport"]))
    put("codename", text(f["codename"], 200))
    put("jclvar", text(f["jclvar"], 32))
    put("varanz", struct.pack("<i", count))
    put("vardist", struct.pack("<i", VARDIST))
    put("cpu_count", struct.pack("<i", f["cpu_count"]))
    put("filler2", b"    ")
    data[VARDIST:] = block
    return bytes(data)


def processor_cores():
    """The number of processor cores: distinct (package, core) pairs of the
    online processors."""
    with open("/sys/devices/system/cpu/online") as f:
        spec = f.read().strip()
    cpus = []
    for part in spec.split(","):
        low, _, high = part.partition("-")
        cpus.extend(range(int(low), int(high or low) + 1))
    cores = set()
    for cpu in cpus:
        base = "/sys/devices/system/cpu/cpu%d/topology/" % cpu
        try:
            with open(base + "physical_package_id") as p, open(base + "core_id") as c:
                cores.add((p.read().strip(), c.read().strip()))
        except OSError:
            return len(cpus)
    return len(cores) or len(cpus)


def _b(value):
    return value.encode() if isinstance(value, str) else value
