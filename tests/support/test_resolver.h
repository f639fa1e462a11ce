// Points the resolver (vexo/resolver.h) at a configuration of the test's own for its lifetime: a resolv.conf that
// names a FakeDnsServer and a hosts file that the test writes. The machine's resolver files are never read. One
// at a time: every instance writes the same hosts file.
//
//   testsupport::TestResolver resolver("192.0.2.7 hosts.test\n");
//   resolver.Dns().Add("db.test", {"127.0.0.1"});
#pragma once

#include <string>

#include "tests/support/fake_dns_server.h"
#include "vexo/resolver.h"

namespace testsupport {

class TestResolver {
 public:
  // The hosts file holds "127.0.0.1 localhost" and the lines given.
  explicit TestResolver(const std::string& hostsLines = "");
  // Restores the configuration in force before.
  ~TestResolver();
  TestResolver(const TestResolver&) = delete;
  TestResolver& operator=(const TestResolver&) = delete;

  // Empty when the configuration is in force; otherwise why it is not.
  const std::string& Error() const { return error_; }
  FakeDnsServer& Dns() { return dns_; }
  void SetHosts(const std::string& lines);

 private:
  FakeDnsServer dns_;
  std::string dir_;
  std::string error_;
  vexo::ResolverConfig previous_;
  bool installed_ = false;
};

}  // namespace testsupport
