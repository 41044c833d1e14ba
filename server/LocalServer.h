// The local identity server's HTTP face: the SSO routes under kSsoBase, the account gateway
// under kGatewayBase and the maintenance list, installed on any httplib::Server (the program
// and the tests use a BoundedServer, which bounds the connections underneath). Every answer,
// refusals included, is a JSON object; refusals carry the string members "error_code" and
// "message". Request bodies are read here, as they arrive, and refused with 413 once they pass
// kMaxBodyBytes whatever their framing; failed passwords and client secrets are throttled per
// account and per client address and answered with 429 while locked out.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "server/IdentityStore.h"
#include "server/Json.h"
#include "server/Throttle.h"

namespace TalvixId::local {

inline constexpr const char* kSsoBase = "/realms/talvixgame/protocol/openid-connect/";
inline constexpr const char* kGatewayBase = "/user.api/";
inline constexpr const char* kMaintenancePath = "/maintenance.json";
// On the maintenance list's answers: "memory" when the accounts go with the server, "data-file"
// when it keeps them (--data).
inline constexpr const char* kAccountsHeader = "Local-Server-Accounts";
inline constexpr size_t kMaxBodyBytes = 64 * 1024;
inline constexpr size_t kMaxFieldBytes = 1024;  // any string member; names and addresses less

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
  // Failed passwords and client secrets, counted per account (the username as sent, or the
  // client id) and per client address. A password's failures count for its account in two
  // parts: those from the account's usual address (where it last signed in, or was registered
  // from) and those from anywhere else. The first do not count for the address either, and an
  // address locked out can still sign in to the accounts whose usual address it is.
  ThrottleSettings perAccount{5};
  ThrottleSettings perAddress{20};
};

class LocalServer {
 public:
  // Console lines: one per request (method, path, status; never headers or bodies), one per
  // one-time password issued and one per lockout that starts.
  using Log = std::function<void(const std::string& line)>;

  LocalServer(ServerSettings settings, Log log, IdentityStore::Now now = Clock::now);

  // Installs the routes, the JSON error answers and the body limit on `http`; may be called
  // for several servers, which then share one store.
  void install(httplib::Server& http);

  StoreCounts counts() { return store.counts(); }
  std::string checkpoint() { return store.checkpoint(); }

 private:
  // One try at a secret: `accountKey` is what the account's throttle counts it under,
  // `account` what the console names.
  struct Attempt {
    std::string accountKey;
    std::string account;
    std::string address;
    bool countsForAddress = true;
  };
  // Failed attempts at one kind of secret.
  struct SecretGuard {
    const char* what;  // for the console: "passwords", "client secrets"
    Throttle byAccount;
    Throttle byAddress;
  };

  void routeGets(httplib::Server& http);
  void routePosts();
  bool admitted(SecretGuard& guard, const Attempt& attempt, httplib::Response& res);
  void failed(SecretGuard& guard, const Attempt& attempt);
  // A console line for `what` (a new account, a one-time password) refused because the store
  // is full.
  void noteFull(const Refusal& refusal, const std::string& address, const char* what);
  Attempt passwordAttempt(const std::string& account, const std::string& address);
  bool clientSecretOk(const httplib::Request& req, httplib::Response& res,
                      const std::string& secret);
  std::string maintenanceList() const;

  const ServerSettings settings;
  const Log log;
  const IdentityStore::Now now;
  IdentityStore store;
  SecretGuard passwords;
  SecretGuard clientSecrets;
  // The POST routes by path: served from one handler that reads the body first.
  std::map<std::string, httplib::Server::Handler> posts;
};

// The maintenance file's list; nothing (and the reason in `error`) unless the file holds a
// JSON array.
JsonRef readMaintenanceFile(const std::string& path, std::string* error);

}  // namespace TalvixId::local
