// Linked into the test automation program only: its analytics sender trusts
// the certificate the end-to-end test's stand-in service made for itself (the
// same file the web view is given), so session events reach that service.

#include <cstdlib>

#include "analytics/event_sender.hpp"

namespace {

const bool g_trusted = [] {
  const char* file = std::getenv("TENVAR_AUTOMATION_SERVICE_CERT");
  if (file == nullptr || *file == '\0') return false;
  tenvar::analytics::trust_test_ca_file(file);
  return true;
}();

}  // namespace
