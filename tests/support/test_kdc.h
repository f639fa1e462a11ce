// A real MIT Kerberos KDC on loopback for the tests, started once per test process by scripts/test-kdc in a
// temporary directory and stopped (the directory removed) when the process exits.
#pragma once

#include <string>

namespace testsupport {

struct TestKdc {
  // False only when the KDC programs are not installed; tests then skip with SkipReason.
  bool Installed = false;
  std::string SkipReason;
  // Set when the programs are there but the KDC could not be started: tests must fail with it.
  std::string Error;

  std::string Dir;
  std::string Realm;  // "TEST.LOCAL"
  std::string ClientPrincipal;  // "agent@TEST.LOCAL", whose ticket is in the cache of KRB5CCNAME
  std::string ClientKeytab;
  // The service principals are quarndb/localhost and quarndb/127.0.0.1, in the keytab of KRB5_KTNAME.
};

// Starts the KDC on the first call (call it from the test's main thread, before any worker uses Kerberos) and
// sets KRB5_CONFIG, KRB5CCNAME, KRB5_KTNAME and KRB5RCACHETYPE in this process's environment.
const TestKdc& GetTestKdc();

}  // namespace testsupport
