#!/usr/bin/env python3
"""Certificates for the certificate module's tests, made with Python's
cryptography package: python3 make_certs.py <directory>

Writes key.der (PKCS#8, RSA-2048) and
  utf8.der   version 3, a 20-byte serial, notAfter 2049-12-31 (UTCTime),
             a subject with UTF-8, escaped characters, an e-mail address and
             an attribute OpenSSL does not know, another issuer name, a
             subject key identifier and basic constraints
  late.der   notAfter 2060-01-01 (GeneralizedTime)
"""
import datetime
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

out = sys.argv[1]
key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
with open(os.path.join(out, "key.der"), "wb") as f:
    f.write(key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                              serialization.NoEncryption()))


def attr(oid, value):
    return x509.NameAttribute(oid, value)


subject = x509.Name([
    x509.RelativeDistinguishedName([attr(NameOID.COUNTRY_NAME, "FR")]),
    x509.RelativeDistinguishedName([attr(NameOID.ORGANIZATION_NAME, "Société, \"Générale\"")]),
    x509.RelativeDistinguishedName([attr(NameOID.ORGANIZATIONAL_UNIT_NAME, "a+b;c<d>e#"),
                                    attr(NameOID.LOCALITY_NAME, "Zürich")]),
    x509.RelativeDistinguishedName([attr(x509.ObjectIdentifier("1.2.3.4.5"), "odd")]),
    x509.RelativeDistinguishedName([attr(NameOID.EMAIL_ADDRESS, "a.b@example.org")]),
    x509.RelativeDistinguishedName([attr(NameOID.COMMON_NAME, " José \\ 日本 ")]),
])
issuer = x509.Name([attr(NameOID.COUNTRY_NAME, "DE"), attr(NameOID.COMMON_NAME, "Issuer CA")])


def build(name, serial, not_after, with_extensions):
    builder = (x509.CertificateBuilder()
               .subject_name(subject).issuer_name(issuer).public_key(key.public_key())
               .serial_number(serial)
               .not_valid_before(datetime.datetime(2020, 1, 2, 3, 4, 5))
               .not_valid_after(not_after))
    if with_extensions:
        builder = builder.add_extension(
            x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        builder = builder.add_extension(x509.BasicConstraints(ca=True, path_length=None),
                                        critical=True)
    cert = builder.sign(key, hashes.SHA256())
    with open(os.path.join(out, name), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.DER))


build("utf8.der", int("7F" + "0123456789ABCDEF0123456789ABCDEF012345", 16),
      datetime.datetime(2049, 12, 31, 23, 59, 59), True)
build("late.der", 7, datetime.datetime(2060, 1, 1), False)
