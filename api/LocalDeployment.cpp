/*
 * Turns up to three optional environment texts into the hosts and CA file of a local deployment.
 * Each text is checked on its own and replaces its built-in default only when it passes, so a bad
 * port does not disturb good addresses. Lookups go through localSettings, which reads the
 * environment anew on every call and keeps nothing, so hostsFor and trustRoots can see different
 * values if the environment changes between them.
 */
#include "api/LocalDeployment.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/Deployment.h"
#include "http/HttpClient.h"

#ifndef TALVIXID_LOCAL_DEFAULT_PORT
#define TALVIXID_LOCAL_DEFAULT_PORT "18443"
#endif
#ifndef TALVIXID_LOCAL_DEFAULT_CA_FILE
#error "TALVIXID_LOCAL_DEFAULT_CA_FILE must name the build's development CA"
#endif

namespace TalvixId::deployment {
namespace {

// Plain literals: the base URLs are built from these during static initialisation.
constexpr const char* kDefaultAddresses[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 1 to 65535 in decimal, written back without leading zeros; "" when it is not one.
std::string portFrom(const std::string& text) {
  // Five digits bound the sum at 99999, so it cannot overflow before the range check: "00080"
  // gives "80", while "0" and "65536" give "".
  if (text.empty() || text.size() > 5) return {};
  long value = 0;
  for (char c : text) {
    if (!isDigit(c)) return {};
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535 ? std::to_string(value) : std::string();
}

// A host name or IPv4 address, or an IPv6 address in brackets: nothing that could end the
// authority part of the URL it goes into.
bool isHost(const std::string& text) {
  if (text.empty()) return false;
  if (text.front() == '[') {
    if (text.size() < 3 || text.back() != ']') return false;
    for (size_t i = 1; i + 1 < text.size(); ++i) {
      if (!isHexDigit(text[i]) && text[i] != ':' && text[i] != '.') return false;
    }
    return true;
  }
  for (char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !isDigit(c) && c != '.' && c != '-') return false;
  }
  return true;
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Exactly three hosts, or nothing.
std::vector<std::string> addressesFrom(const std::string& text) {
  std::vector<std::string> hosts;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // For the last item comma is npos and the count is huge, which substr cuts to the end of the
    // text. An empty item, as in "a,,b" or after a trailing comma, fails isHost and rejects the
    // whole list.
    std::string host = trimmed(text.substr(start, comma - start));
    if (!isHost(host)) return {};
    hosts.push_back(std::move(host));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (hosts.size() != 3) return {};
  return hosts;
}

// Positions follow the pro, staging, dev order of LocalSettings::addresses; a value other than
// STAGING or DEV gets the pro address.
size_t indexOf(Environment env) {
  if (env == STAGING) return 1;
  if (env == DEV) return 2;
  return 0;
}

}  // namespace

LocalSettings localSettingsFrom(const char* port, const char* addresses, const char* caFile) {
  LocalSettings settings{TALVIXID_LOCAL_DEFAULT_PORT,
                         {kDefaultAddresses[0], kDefaultAddresses[1], kDefaultAddresses[2]},
                         TALVIXID_LOCAL_DEFAULT_CA_FILE};
  if (port != nullptr) {
    std::string given = portFrom(port);
    if (!given.empty()) settings.port = std::move(given);
  }
  if (addresses != nullptr) {
    std::vector<std::string> given = addressesFrom(addresses);
    // A non-empty result holds exactly three hosts, which is what keeps this move inside the
    // three-element array.
    if (!given.empty()) std::move(given.begin(), given.end(), settings.addresses.begin());
  }
  if (caFile != nullptr && *caFile != '\0') settings.caFile = caFile;
  return settings;
}

LocalSettings localSettings() {
  return localSettingsFrom(std::getenv("TALVIXID_LOCAL_PORT"),
                           std::getenv("TALVIXID_LOCAL_ADDRESSES"),
                           std::getenv("TALVIXID_LOCAL_CA_FILE"));
}

Hosts hostsFor(Environment env) {
  const LocalSettings settings = localSettings();
  const std::string host = settings.addresses[indexOf(env)] + ":" + settings.port;
  return {host, host};
}

void trustRoots(HttpClient& client) { client.setCaBundleFile(localSettings().caFile); }

}  // namespace TalvixId::deployment
