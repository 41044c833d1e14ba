// The local identity server's HTTP face: the SSO routes under kSsoBase, the account gateway
// under kGatewayBase and the maintenance list, installed on any httplib::Server (the program
// uses an SSLServer; tests use their own). Every answer, refusals included, is a JSON object;
// refusals carry the string members "error_code" and "message".
#pragma once

#include <httplib.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "server/IdentityStore.h"
#include "server/Json.h"

namespace TalvixId::local {

inline constexpr const char* kSsoBase = "/realms/talvixgame/protocol/openid-connect/";
inline constexpr const char* kGatewayBase = "/user.api/";
inline constexpr const char* kMaintenancePath = "/maintenance.json";
inline constexpr size_t kMaxBodyBytes = 64 * 1024;

struct MaintenanceEntry {
  std::string ip;
  std::string message;
};

struct ServerSettings {
  std::string clientId = "talvixid-sample";
  std::string clientSecret;  // required; never logged
  std::string gameCode = "kzrn4";
  std::vector<std::string> platforms{"android"};
  StoreSettings store;
  std::vector<MaintenanceEntry> maintenance;  // listed as under maintenance
  std::string maintenanceFile;                // a JSON array, read on every request when set
};

class LocalServer {
 public:
  // Console lines: one per request (method, path, status; never headers or bodies) and one per
  // one-time password issued.
  using Log = std::function<void(const std::string& line)>;

  LocalServer(ServerSettings settings, Log log, IdentityStore::Now now = Clock::now);

  // Installs the routes, the JSON error answers and the body limit on `http`.
  void install(httplib::Server& http);

 private:
  void route(httplib::Server& http);
  std::string maintenanceList() const;

  const ServerSettings settings;
  const Log log;
  IdentityStore store;
};

// The maintenance file's list; nothing (and the reason in `error`) unless the file holds a
// JSON array.
JsonRef readMaintenanceFile(const std::string& path, std::string* error);

}  // namespace TalvixId::local
