// The port of the local flavour's hosts in this test run: TALVIXID_LOCAL_PORT as the test
// runner (talvixid_with_local_port) set it, read the way the library reads it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

namespace TalvixId::testing {

inline uint16_t localPort() {
  const char* text = std::getenv("TALVIXID_LOCAL_PORT");
  if (text == nullptr || *text == '\0') return 18443;
  return static_cast<uint16_t>(std::stoi(text));
}

}  // namespace TalvixId::testing
