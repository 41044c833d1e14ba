// The local-development deployment: the three environments on loopback addresses of one port,
// signed by a development CA. Read from the process environment whenever asked:
//
//   TALVIXID_LOCAL_PORT       port of every host (default 18443)
//   TALVIXID_LOCAL_ADDRESSES  "pro,staging,dev" addresses (default 127.0.0.1,127.0.0.2,127.0.0.3)
//   TALVIXID_LOCAL_CA_FILE    the CA bundle the client trusts (default: the build's local CA)
//
// An unset, empty or malformed value means its default.
#pragma once

#include <array>
#include <string>

namespace TalvixId::deployment {

struct LocalSettings {
  std::string port;
  std::array<std::string, 3> addresses;  // pro, staging, dev
  std::string caFile;
};

// From the texts of the three variables; nullptr stands for an unset one.
LocalSettings localSettingsFrom(const char* port, const char* addresses, const char* caFile);
LocalSettings localSettings();

}  // namespace TalvixId::deployment
