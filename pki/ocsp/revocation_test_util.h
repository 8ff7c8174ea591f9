// Test support for the OCSP module and the CRL validator: the certificates,
// requests, responses and CRLs of testdata/make_revocation.py (made by the
// openssl command and Python's cryptography), made once and shared by the
// test processes of one build, and library objects of them.
#pragma once

#include <string>
#include <vector>

#include "mvpki_interface.h"

namespace revocationtest {

// The fixture directory, with a trailing '/'.
const std::string& fixtureDir();
// The bytes of a fixture file.
std::string fixture(const std::string& name);
// The certificate `<name>.pem` and the key `<name>.key` (the test releases
// them).
Zrpki_Cert* certNamed(const std::string& name);
Zrpki_Key* keyNamed(const std::string& name);
// A database of the certificates `<name>.pem`.
Zrpki_CertDB* dbNamed(const std::vector<std::string>& names);

}  // namespace revocationtest
