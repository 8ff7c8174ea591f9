#!/usr/bin/env python3
"""CRLs for the CRL module's tests: python3 make_crls.py <directory>

Writes ca.pem (a self-signed RSA CA), ca.key (PEM), other.key (PEM, an
unrelated RSA key) and these CRLs (DER), all signed by the CA:
  builder.der    made by cryptography's builder: version 2, entries out of
                 serial order with reasons, nextUpdate 2060 (GeneralizedTime)
  v2.der         encoded here: version 2, entries out of order (serials 1000,
                 05, FF01 as 00FF01, 2A, reasons on two of them), a CRL number and an
                 authority key identifier, nextUpdate 2060 (GeneralizedTime)
  v1.der         encoded here: no version field, no extensions, entries
                 out of order, nextUpdate 2030 (UTCTime)
  nonext.der     encoded here: version 2 without nextUpdate
  delta.der      encoded here: version 2 with a delta CRL indicator
  v2_less.der    v2.der without the entry 2A, entries in ascending serial
                 order, carrying v2.der's signature (not signed again)
  v1_empty.der   v1.der without any entry, carrying v1.der's signature
Serials of the files' entries (hex, as encoded) in serials.txt, one line per
file: "<file> <serial> <serial> ...".
"""
import datetime
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import NameOID

out = sys.argv[1]


def save(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


def pem_key(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


ca_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
other_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
name = x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Acme"),
                  x509.NameAttribute(NameOID.COMMON_NAME, "Test CA")])
start = datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
ca = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
      .public_key(ca_key.public_key()).serial_number(1)
      .not_valid_before(start).not_valid_after(datetime.datetime(2070, 1, 1))
      .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
      .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False),
                     critical=True)
      .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()),
                     critical=False)
      .sign(ca_key, hashes.SHA256()))
save("ca.pem", ca.public_bytes(serialization.Encoding.PEM))
save("ca.key", pem_key(ca_key))
save("other.key", pem_key(other_key))
serials = []

# ---- cryptography's builder ------------------------------------------------------
builder = (x509.CertificateRevocationListBuilder().issuer_name(name)
           .last_update(datetime.datetime(2025, 6, 1, 12, 0, 0))
           .next_update(datetime.datetime(2060, 3, 1, 0, 0, 0)))
for serial, reason in ((0x77, x509.ReasonFlags.key_compromise), (0x03, None),
                       (0x123456, x509.ReasonFlags.certificate_hold)):
    entry = (x509.RevokedCertificateBuilder().serial_number(serial)
             .revocation_date(datetime.datetime(2025, 5, 1)))
    if reason is not None:
        entry = entry.add_extension(x509.CRLReason(reason), critical=False)
    builder = builder.add_revoked_certificate(entry.build())
builder = builder.add_extension(x509.CRLNumber(7), critical=False)
save("builder.der", builder.sign(ca_key, hashes.SHA256()).public_bytes(serialization.Encoding.DER))
serials.append("builder.der 77 03 123456")


# ---- an independent DER encoder ---------------------------------------------------
from der_encoder import integer, oid, seq, tlv  # noqa: E402


def time(when):
    if when.year < 2050:
        return tlv(0x17, when.strftime("%y%m%d%H%M%SZ").encode())
    return tlv(0x18, when.strftime("%Y%m%d%H%M%SZ").encode())


def extension(dotted, value, critical=False):
    return seq(oid(dotted), tlv(0x01, b"\xff") if critical else b"", tlv(0x04, value))


SHA256_RSA = seq(oid("1.2.840.113549.1.1.11"), tlv(0x05, b""))
REV_DATE = datetime.datetime(2025, 4, 2, 3, 4, 5)


def entry(serial, reason=None):
    exts = b""
    if reason is not None:
        exts = seq(extension("2.5.29.21", tlv(0x0a, bytes([reason]))))
    return seq(integer(serial), time(REV_DATE), exts)


def tbs(version, entries, next_update, exts):
    parts = [integer(1) if version else b"", SHA256_RSA, name.public_bytes(),
             time(datetime.datetime(2025, 6, 1, 12, 0, 0))]
    if next_update is not None:
        parts.append(time(next_update))
    if entries:
        parts.append(seq(*entries))
    if exts:
        parts.append(tlv(0xa0, seq(*exts)))
    return seq(*parts)


def signed(body, signature=None):
    if signature is None:
        signature = ca_key.sign(body, padding.PKCS1v15(), hashes.SHA256())
    return seq(body, SHA256_RSA, tlv(0x03, b"\x00" + signature)), signature


aki = extension("2.5.29.35", seq(tlv(0x80, x509.SubjectKeyIdentifier.from_public_key(
    ca_key.public_key()).digest)))
v2_entries = {0x1000: entry(0x1000), 0x05: entry(0x05, 1), 0xFF01: entry(0xFF01),
              0x2A: entry(0x2A, 6)}
v2_exts = [extension("2.5.29.20", integer(42)), aki]
late = datetime.datetime(2060, 3, 1, 0, 0, 0)
crl, v2_signature = signed(tbs(True, list(v2_entries.values()), late, v2_exts))
save("v2.der", crl)
serials.append("v2.der 1000 05 FF01 2A")
less = [v2_entries[s] for s in sorted(v2_entries) if s != 0x2A]
save("v2_less.der", signed(tbs(True, less, late, v2_exts), v2_signature)[0])
serials.append("v2_less.der 05 1000 FF01")

v1_entries = [entry(0x0100), entry(0x10), entry(0x0A)]
crl, v1_signature = signed(tbs(False, v1_entries, datetime.datetime(2030, 1, 1), []))
save("v1.der", crl)
serials.append("v1.der 0100 10 0A")
save("v1_empty.der", signed(tbs(False, [], datetime.datetime(2030, 1, 1), []), v1_signature)[0])
serials.append("v1_empty.der")

save("nonext.der", signed(tbs(True, [entry(0x09, 4)], None, v2_exts))[0])
serials.append("nonext.der 09")
save("delta.der", signed(tbs(True, [entry(0x0B)], late,
                             [extension("2.5.29.27", integer(41), True)]))[0])
serials.append("delta.der 0B")
with open(os.path.join(out, "serials.txt"), "w") as f:
    f.write("\n".join(serials) + "\n")

# ---- openssl ca -gencrl -------------------------------------------------------
import subprocess  # noqa: E402

with open(os.path.join(out, "ca.cnf"), "w") as f:
    f.write("[ ca ]\ndefault_ca = CA_default\n[ CA_default ]\ndatabase = index.txt\n"
            "crlnumber = crlnumber\ndefault_md = sha256\ndefault_crl_days = 30\n"
            "crl_extensions = crl_ext\n[ crl_ext ]\nauthorityKeyIdentifier = keyid:always\n")
with open(os.path.join(out, "index.txt"), "w") as f:
    f.write("R\t301231000000Z\t250101000000Z,keyCompromise\t0A1B\tunknown\t/CN=a\n"
            "R\t301231000000Z\t250102000000Z\t03\tunknown\t/CN=b\n"
            "R\t301231000000Z\t250103000000Z,superseded\t7F\tunknown\t/CN=c\n")
with open(os.path.join(out, "crlnumber"), "w") as f:
    f.write("01\n")
subprocess.run(["openssl", "ca", "-gencrl", "-config", "ca.cnf", "-keyfile", "ca.key",
                "-cert", "ca.pem", "-out", "ossl.pem"], cwd=out, check=True,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
subprocess.run(["openssl", "crl", "-in", "ossl.pem", "-outform", "DER", "-out", "ossl.der"],
               cwd=out, check=True)
with open(os.path.join(out, "serials.txt"), "a") as f:
    f.write("ossl.der 0A1B 03 7F\n")
