#!/usr/bin/env python3
"""OCSP and CRL fixtures: python3 make_revocation.py <directory>

Certificates (PEM, with their keys) made by the openssl command:
  ca         the root CA
  good, revoked, removed, withdrawn, unknown
             leaves of the CA (authority key identifier, authorityInfoAccess
             with an OCSP URI); "unknown" is not in the responder's index
  noaki      a leaf without authority key identifier
  responder  a delegated responder of the CA (extendedKeyUsage OCSPSigning)
  leaf2      a leaf of the CA without OCSPSigning
  other      a second CA with the same name as ca, other key
  tls, tlsother
             TLS servers of the CA: subjectAltName IP 127.0.0.1 and localhost,
             and only other.example
Requests made by `openssl ocsp -issuer ca.pem -cert X.pem -no_nonce -reqout`:
  req_<leaf>_sha1.der, req_<leaf>_sha256.der
Responses made by `openssl ocsp -index index.txt -reqin ... -respout`:
  resp_<leaf>_<signer>.der for signer ca, responder and leaf2, with the
  variants resp_good_ca_keyid.der (-resp_key_id), resp_good_responder_nocerts.der
  (-resp_no_certs), resp_good_ca_nonext.der (no -ndays); resp_withdrawn_ca.der
  is made by Python's cryptography (openssl's index has no privilegeWithdrawn).
  Each response's `openssl ocsp -respin X.der -resp_text -noverify` text in
  X.txt.
Forgeries of the CA's voice, made from public data only (the CA's name and
key identifier) with keys of their own, and responders that must not be
believed:
  forged_ca          self-signed, the CA's name and subject key identifier
  forged_responder   OCSPSigning, issued by forged_ca: its authority key
                     identifier is the CA's key identifier
  rogue_responder    OCSPSigning, issued by "other" (the CA's name, another key)
  revoked_responder  OCSPSigning, issued by the CA, revoked in forged_index.txt
  expired_responder  OCSPSigning, issued by the CA, expired (Python's
                     cryptography: the openssl command sets no past dates)
  answer_<signer>.der  `openssl ocsp` answers about "revoked", valid ten
                     years: "good" from each of the above (an index where
                     "revoked" is valid; the chain the signer needs sent
                     along), "revoked" from the CA and from "responder"
CRLs (DER) of the CA for the CRL validator, made by Python's cryptography
unless said otherwise:
  crl_gen.der     `openssl ca -gencrl` (revoked keyCompromise)
  crl_t1.der      thisUpdate 2024-01-01, nextUpdate 2060, lists "removed"
  crl_t2.der      thisUpdate 2025-01-01, nextUpdate 2060, lists "revoked"
                  (reason keyCompromise)
  crl_t2b.der     thisUpdate 2025-01-01 as crl_t2, lists nothing
  crl_old.der     thisUpdate 2020-01-01, nextUpdate 2021-01-01
  crl_nonext.der  thisUpdate 2024-01-01, no nextUpdate
  crl_delta.der   a delta CRL
  crl_foreign.der signed by other.key under the CA's name
  crl_2040.der, crl_2045.der  thisUpdates 2040 and 2045, nextUpdates 2041
                  and 2050; the first lists "good", the second nothing
  crl_negative.der  lists the leaf "negative" (made by the openssl command
                  with the serial -0x1B), encoded here
"""
import datetime
import os
import shutil
import subprocess
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509 import ocsp
from cryptography.x509.oid import NameOID

out = sys.argv[1]
os.chdir(out)


def run(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def text(*args):
    return subprocess.run(["openssl", *args], check=True, capture_output=True).stdout


def write(name, data):
    with open(name, "w" if isinstance(data, str) else "wb") as f:
        f.write(data)


LEAF_EXT = ("basicConstraints=CA:FALSE\nauthorityKeyIdentifier=keyid\n"
            "subjectKeyIdentifier=hash\nauthorityInfoAccess=OCSP;URI:http://127.0.0.1:1/\n")
EXTENSIONS = {
    "leaf": LEAF_EXT,
    "noaki": "basicConstraints=CA:FALSE\nsubjectKeyIdentifier=none\nauthorityKeyIdentifier=none\n",
    "responder": LEAF_EXT + "extendedKeyUsage=OCSPSigning\n",
    "tls": "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
           "subjectAltName=IP:127.0.0.1,DNS:localhost\n",
    "tlsother": "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                "subjectAltName=DNS:other.example\n",
}

run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
    "-subj", "/O=Acme/CN=OCSP Test CA", "-days", "3650",
    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign,cRLSign")
run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "other.key", "-out", "other.pem",
    "-subj", "/O=Acme/CN=OCSP Test CA", "-days", "3650")

LEAVES = [("good", 0x11, "leaf"), ("revoked", 0x12, "leaf"), ("removed", 0x13, "leaf"),
          ("withdrawn", 0x14, "leaf"), ("unknown", 0x15, "leaf"), ("noaki", 0x16, "noaki"),
          ("responder", 0x17, "responder"), ("leaf2", 0x18, "leaf"),
          ("tls", 0x19, "tls"), ("tlsother", 0x1A, "tlsother")]
for name, serial, kind in LEAVES:
    write(name + ".ext", EXTENSIONS[kind])
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
        "-subj", "/O=Acme/CN=" + name)
    run("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial",
        str(serial), "-days", "3000", "-extfile", name + ".ext", "-out", name + ".pem")

INDEX = {"good": ("V", ""), "revoked": ("R", "240101000000Z,keyCompromise"),
         "removed": ("R", "240101000000Z,removeFromCRL"), "withdrawn": ("V", ""),
         "responder": ("V", ""), "leaf2": ("V", "")}
with open("index.txt", "w") as f:
    for name, serial, _ in LEAVES:
        if name in INDEX:
            state, revoked = INDEX[name]
            f.write(f"{state}\t341231000000Z\t{revoked}\t{serial:02X}\tunknown\t/O=Acme/CN={name}\n")

for name, _, _ in LEAVES[:8]:
    run("ocsp", "-issuer", "ca.pem", "-cert", name + ".pem", "-no_nonce",
        "-reqout", f"req_{name}_sha1.der")
    run("ocsp", "-sha256", "-issuer", "ca.pem", "-cert", name + ".pem", "-no_nonce",
        "-reqout", f"req_{name}_sha256.der")


def respond(name, request, signer, *extra):
    run("ocsp", "-index", "index.txt", "-CA", "ca.pem", "-rsigner", signer + ".pem", "-rkey",
        signer + ".key", "-reqin", request, "-respout", name + ".der", *extra)


for leaf in ("good", "revoked", "removed", "unknown"):
    for signer in ("ca", "responder", "leaf2"):
        respond(f"resp_{leaf}_{signer}", f"req_{leaf}_sha1.der", signer, "-ndays", "1")
respond("resp_good_ca_keyid", "req_good_sha1.der", "ca", "-ndays", "1", "-resp_key_id")
respond("resp_good_responder_nocerts", "req_good_sha1.der", "responder", "-ndays", "1",
        "-resp_no_certs")
respond("resp_good_ca_nonext", "req_good_sha1.der", "ca")
respond("resp_good_ca_sha256", "req_good_sha256.der", "ca", "-ndays", "1")


def load(name):
    with open(name + ".pem", "rb") as f:
        return x509.load_pem_x509_certificate(f.read())


def key(name):
    with open(name + ".key", "rb") as f:
        return serialization.load_pem_private_key(f.read(), None)


ca, ca_key = load("ca"), key("ca")
now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
builder = ocsp.OCSPResponseBuilder().add_response(
    cert=load("withdrawn"), issuer=ca, algorithm=hashes.SHA1(),
    cert_status=ocsp.OCSPCertStatus.REVOKED, this_update=now,
    next_update=now + datetime.timedelta(days=1),
    revocation_time=datetime.datetime(2024, 1, 1),
    revocation_reason=x509.ReasonFlags.privilege_withdrawn).responder_id(
    ocsp.OCSPResponderEncoding.NAME, ca).certificates([ca])
write("resp_withdrawn_ca.der",
      builder.sign(ca_key, hashes.SHA256()).public_bytes(serialization.Encoding.DER))


def good_answer(name, this_update, next_update, nonce=None):
    # "good" answers for the validator's freshness and nonce checks, served
    # by a scripted peer (their times do not come from a live responder).
    b = ocsp.OCSPResponseBuilder().add_response(
        cert=load("good"), issuer=ca, algorithm=hashes.SHA1(),
        cert_status=ocsp.OCSPCertStatus.GOOD, this_update=this_update,
        next_update=next_update, revocation_time=None, revocation_reason=None).responder_id(
        ocsp.OCSPResponderEncoding.HASH, ca).certificates([ca])
    if nonce is not None:
        b = b.add_extension(x509.OCSPNonce(nonce), critical=False)
    write(name, b.sign(ca_key, hashes.SHA256()).public_bytes(serialization.Encoding.DER))


day = datetime.timedelta(days=1)
good_answer("answer_fresh.der", now - datetime.timedelta(minutes=1), now + 3650 * day)
good_answer("answer_other_nonce.der", now - datetime.timedelta(minutes=1), now + 3650 * day,
            nonce=os.urandom(16))
good_answer("answer_expired.der", now - 3 * day, now - 2 * day)
good_answer("answer_old_no_next.der", now - 2 * day, None)

# Forgeries and responders not to believe (see above). Their keys are the
# keys of leaves made above (a key made costs more than all the rest).
KEY_OF = {"forged_responder": "noaki", "rogue_responder": "tlsother",
          "revoked_responder": "removed", "expired_responder": "withdrawn",
          "sub": "unknown", "subleaf": "tls", "sub_responder": "leaf2"}
for name, owner in KEY_OF.items():
    shutil.copyfile(owner + ".key", name + ".key")
ca_key_id = ca.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value.digest
run("req", "-x509", "-key", "other.key", "-out", "forged_ca.pem", "-subj", "/O=Acme/CN=OCSP Test CA",
    "-days", "3650", "-addext", "subjectKeyIdentifier=" + ca_key_id.hex(":"))
RESPONDER_EXT = ("basicConstraints=CA:FALSE\nauthorityKeyIdentifier=keyid\n"
                 "extendedKeyUsage=OCSPSigning\n")
write("responder_only.ext", RESPONDER_EXT)
for name, issuer, serial in (("forged_responder", "forged_ca", 0x31),
                             ("rogue_responder", "other", 0x32),
                             ("revoked_responder", "ca", 0x33)):
    issuer_key = "other.key" if issuer == "forged_ca" else issuer + ".key"
    run("req", "-new", "-key", name + ".key", "-out", name + ".csr", "-subj", "/O=Acme/CN=" + name)
    run("x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem", "-CAkey", issuer_key,
        "-set_serial", str(serial), "-days", "3000", "-extfile", "responder_only.ext",
        "-out", name + ".pem")
expired = x509.CertificateBuilder().subject_name(x509.Name([
    x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Acme"),
    x509.NameAttribute(NameOID.COMMON_NAME, "expired_responder")])).issuer_name(
    ca.subject).public_key(key("expired_responder").public_key()).serial_number(0x34).not_valid_before(
    now - 30 * datetime.timedelta(days=1)).not_valid_after(now - datetime.timedelta(days=1)).add_extension(
    x509.AuthorityKeyIdentifier.from_issuer_public_key(ca.public_key()), critical=False).add_extension(
    x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.OCSP_SIGNING]), critical=False).sign(
    ca_key, hashes.SHA256())
write("expired_responder.pem", expired.public_bytes(serialization.Encoding.PEM).decode())
with open("forged_index.txt", "w") as f:
    f.write("V\t341231000000Z\t\t12\tunknown\t/O=Acme/CN=revoked\n")
    f.write("R\t341231000000Z\t240101000000Z,keyCompromise\t33\tunknown\t"
            "/O=Acme/CN=revoked_responder\n")
for signer, chain in (("forged_ca", None), ("forged_responder", "forged_ca.pem"),
                      ("rogue_responder", "other.pem"), ("revoked_responder", None),
                      ("expired_responder", None)):
    run("ocsp", "-index", "forged_index.txt", "-CA", "ca.pem", "-rsigner", signer + ".pem", "-rkey",
        "other.key" if signer == "forged_ca" else signer + ".key", "-reqin",
        "req_revoked_sha1.der", "-respout", "answer_" + signer + ".der", "-ndays", "3650",
        *(("-rother", chain) if chain else ()))
for signer in ("ca", "responder"):
    run("ocsp", "-index", "index.txt", "-CA", "ca.pem", "-rsigner", signer + ".pem", "-rkey",
        signer + ".key", "-reqin", "req_revoked_sha1.der", "-respout", "answer_" + signer + ".der",
        "-ndays", "3650")
# An intermediate CA "sub" of the CA, its revoked leaf "subleaf" and its
# delegated responder "sub_responder", whose answer carries its own
# certificate only.
write("sub.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n")
for name, issuer, serial, ext in (("sub", "ca", 0x41, "sub.ext"),
                                  ("subleaf", "sub", 0x42, "good.ext"),
                                  ("sub_responder", "sub", 0x43, "responder_only.ext")):
    run("req", "-new", "-key", name + ".key", "-out", name + ".csr", "-subj", "/O=Acme/CN=" + name)
    run("x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem", "-CAkey", issuer + ".key",
        "-set_serial", str(serial), "-days", "3000", "-extfile", ext, "-out", name + ".pem")
with open("sub_index.txt", "w") as f:
    f.write("R\t341231000000Z\t240101000000Z,keyCompromise\t42\tunknown\t/O=Acme/CN=subleaf\n")
run("ocsp", "-issuer", "sub.pem", "-cert", "subleaf.pem", "-no_nonce", "-reqout", "req_subleaf.der")
run("ocsp", "-index", "sub_index.txt", "-CA", "sub.pem", "-rsigner", "sub_responder.pem", "-rkey",
    "sub_responder.key", "-reqin", "req_subleaf.der", "-respout", "answer_sub_responder.der",
    "-ndays", "3650")

for name in os.listdir("."):
    if name.startswith("resp_") and name.endswith(".der"):
        write(name[:-4] + ".txt", text("ocsp", "-respin", name, "-resp_text", "-noverify"))

# CRLs.
write("ca.cnf", """[ca]
default_ca = own
[own]
database = crl_index.txt
crlnumber = crlnumber
default_md = sha256
default_crl_days = 30
""")
with open("crl_index.txt", "w") as f:
    f.write("R\t341231000000Z\t240101000000Z,keyCompromise\t12\tunknown\t/O=Acme/CN=revoked\n")
write("crlnumber", "01\n")
run("ca", "-config", "ca.cnf", "-gencrl", "-keyfile", "ca.key", "-cert", "ca.pem",
    "-out", "crl_gen.pem")
run("crl", "-in", "crl_gen.pem", "-outform", "DER", "-out", "crl_gen.der")


def when(year, month=1, day=1):
    return datetime.datetime(year, month, day, tzinfo=datetime.timezone.utc)


def crl(name, this_update, next_update, revoked=(), signer=ca_key, delta=False):
    b = x509.CertificateRevocationListBuilder().issuer_name(ca.subject).last_update(this_update)
    b = b.next_update(next_update)
    for leaf, reason in revoked:
        entry = x509.RevokedCertificateBuilder().serial_number(
            load(leaf).serial_number).revocation_date(when(2023))
        if reason is not None:
            entry = entry.add_extension(x509.CRLReason(reason), critical=False)
        b = b.add_revoked_certificate(entry.build())
    b = b.add_extension(x509.CRLNumber(1), critical=False)
    if delta:
        b = b.add_extension(x509.DeltaCRLIndicator(1), critical=True)
    write(name, b.sign(signer, hashes.SHA256()).public_bytes(serialization.Encoding.DER))


crl("crl_t1.der", when(2024), when(2060), [("removed", x509.ReasonFlags.remove_from_crl)])
crl("crl_t2.der", when(2025), when(2060), [("revoked", x509.ReasonFlags.key_compromise)])
crl("crl_t2b.der", when(2025), when(2060))
crl("crl_old.der", when(2020), when(2021), [("good", None)])


def der(tag, content):
    n = len(content)
    length = bytes([n]) if n < 0x80 else bytes([0x80 | ((n.bit_length() + 7) // 8)]) + \
        n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag]) + length + content


def hand_crl(name, this_update, next_update, serial):
    # cryptography's builder insists on a nextUpdate and a positive serial:
    # encoded and signed here.
    from cryptography.hazmat.primitives.asymmetric import padding
    algorithm = bytes.fromhex("300d06092a864886f70d01010b0500")  # sha256WithRSAEncryption
    utc = lambda t: der(0x17, t.strftime("%y%m%d%H%M%SZ").encode())
    number = serial.to_bytes((serial.bit_length() + 8) // 8, "big", signed=True)
    entry = der(0x30, der(0x02, number) + utc(when(2023)))
    tbs = der(0x30, der(0x02, b"\x01") + algorithm + ca.subject.public_bytes() + utc(this_update) +
              (utc(next_update) if next_update else b"") + der(0x30, entry))
    signature = ca_key.sign(tbs, padding.PKCS1v15(), hashes.SHA256())
    write(name, der(0x30, tbs + algorithm + der(0x03, b"\0" + signature)))


hand_crl("crl_nonext.der", when(2024), None, load("good").serial_number)
# A leaf with the negative serial -0x1B (`openssl x509 -set_serial -27`) and
# a CRL that lists it.
run("x509", "-req", "-in", "good.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "-27",
    "-days", "3000", "-extfile", "good.ext", "-out", "negative.pem")
hand_crl("crl_negative.der", when(2024), when(2049), -27)
crl("crl_delta.der", when(2024), when(2060), delta=True)
crl("crl_foreign.der", when(2024), when(2060), signer=key("other"))
crl("crl_2040.der", when(2040), when(2041), [("good", x509.ReasonFlags.superseded)])
crl("crl_2045.der", when(2045), when(2050))
