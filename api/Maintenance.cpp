// Maintenance check against a list the host names by URL; the service's bases play no part.
//
// Apps call this often, for their own address, and the list rarely changes, so the last list is
// kept with what it said for the addresses asked about: a body byte-identical to the last one
// (a memcmp) is answered for a known address without being parsed again. A changed body, or an
// address not asked about yet, is parsed as before; so is a malformed body's outcome, and a
// refused one's, kept with the body.
//
// Reading a list is held to its read limit (json::ReadBudget): the tree, and the one entry's
// notice copied out of it, at most that much.
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "api/ApiService.h"
#include "api/Envelope.h"
#include "api/Json.h"
#include "api/Operations.h"

namespace TalvixId {
namespace {

// What a list says for one address.
struct Verdict {
  std::string ip;
  bool found = false;
  bool underMaintenance = false;
  std::string message;
};

Verdict unlisted(const std::string& ip) {
  Verdict verdict;
  verdict.ip = ip;
  return verdict;
}

// What reading a body gave: unless it is a list, the same for every address.
struct Reading {
  enum class Outcome { list, malformed, notArray, refused };
  Outcome outcome = Outcome::list;
  std::string parseError;
  Verdict verdict;
};

// The first element whose string "ip" is `ip` decides; elements without one are skipped.
Reading readList(const std::string& body, const std::string& ip, size_t readLimit) {
  Reading reading;
  reading.verdict = unlisted(ip);
  json::ReadBudget budget(readLimit);
  json::Ref root = json::parse(body, &reading.parseError);
  if (!root) {
    reading.outcome = budget.refused() ? Reading::Outcome::refused : Reading::Outcome::malformed;
    return reading;
  }
  if (!json_is_array(root.get())) {
    reading.outcome = Reading::Outcome::notArray;
    return reading;
  }
  const size_t count = json_array_size(root.get());
  for (size_t i = 0; i < count; ++i) {
    const json_t* element = json_array_get(root.get(), i);
    const json_t* given = json_object_get(element, "ip");  // NULL for a non-object
    if (!json_is_string(given) || json_string_length(given) != ip.size() ||
        ip.compare(0, ip.size(), json_string_value(given), ip.size()) != 0) {
      continue;
    }
    reading.verdict.found = true;
    const json_t* flag = json_object_get(element, "bao_tri");
    reading.verdict.underMaintenance = json_is_true(flag);
    const json_t* notice = json_object_get(element, "thong_bao");
    if (json_is_string(notice)) {
      reading.verdict.message.assign(json_string_value(notice), json_string_length(notice));
    }
    break;
  }
  return reading;
}

// The last body, with the outcome of reading it (and, for a list, the verdicts so far).
struct LastBody {
  std::string body;
  size_t readLimit;
  Reading::Outcome outcome;
  std::string parseError;
  std::vector<Verdict> verdicts;  // at most kAddressesKept
};

// An app asks for its own address, rarely for a few: beyond these, a new address is read anew.
constexpr size_t kAddressesKept = 16;

// The last list seen by any check of this process. Never destroyed: a check may still run on
// another thread while the process exits.
class LastList {
 public:
  Reading readingFor(std::string&& body, const std::string& ip, size_t readLimit) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (sameBody(body, readLimit)) {
        if (last->outcome != Reading::Outcome::list) return reading(*last, unlisted(ip));
        for (const Verdict& verdict : last->verdicts) {
          if (verdict.ip == ip) return reading(*last, verdict);
        }
      }
    }
    // Read outside the lock: other checks go on meanwhile.
    Reading fresh = readList(body, ip, readLimit);
    std::lock_guard<std::mutex> lock(mutex);
    if (sameBody(body, readLimit)) {
      if (last->verdicts.size() < kAddressesKept) last->verdicts.push_back(fresh.verdict);
    } else {
      last = std::make_unique<LastBody>(
          LastBody{std::move(body), readLimit, fresh.outcome, fresh.parseError, {}});
      if (fresh.outcome == Reading::Outcome::list) last->verdicts.push_back(fresh.verdict);
    }
    return fresh;
  }

 private:
  bool sameBody(const std::string& body, size_t readLimit) const {
    return last && last->readLimit == readLimit && last->body == body;
  }
  static Reading reading(const LastBody& kept, const Verdict& verdict) {
    return Reading{kept.outcome, kept.parseError, verdict};
  }

  std::mutex mutex;
  std::unique_ptr<LastBody> last;
};

LastList& lastList() {
  static LastList* instance = new LastList;
  return *instance;
}

std::string fetchFailure(int32_t statusCode) {
  return envelope::build(statusCode, false, "", "Failed to fetch maintenance status",
                         static_cast<long long>(statusCode));
}

}  // namespace

std::string ops::maintenanceAnswer(const HttpResponse& response, const std::string& clientIp,
                                   size_t readLimit) {
  return maintenanceAnswer(HttpResponse(response), clientIp, readLimit);
}

std::string ops::maintenanceAnswer(HttpResponse&& response, const std::string& clientIp,
                                   size_t readLimit) {
  if (response.statusCode != 200) return fetchFailure(response.statusCode);
  const Reading reading = lastList().readingFor(std::move(response.body), clientIp, readLimit);
  switch (reading.outcome) {
    case Reading::Outcome::refused:
      // As the transport answers an answer over its limit: a failed fetch.
      return fetchFailure(refusedRead(readLimit).statusCode);
    case Reading::Outcome::malformed:
      return envelope::build(500, false, "",
                             "Failed to parse maintenance response: " + reading.parseError, 500LL);
    case Reading::Outcome::notArray:
      return envelope::build(500, false, "", "Invalid maintenance response format", 500LL);
    case Reading::Outcome::list:
      break;
  }
  const Verdict& verdict = reading.verdict;
  return envelope::build(200, true,
                         envelope::maintenanceStatus(verdict.found, verdict.underMaintenance,
                                                     verdict.message, clientIp),
                         "", 0LL);
}

std::string ApiService::checkMaintenance(const std::string& clientIp,
                                         const std::string& maintenanceUrl) {
  try {
    const HeaderMap headers = {{"Accept", ops::kJson}, {ops::kContentType, ops::kJson}};
    return ops::maintenanceAnswer(httpClient->get(maintenanceUrl, headers), clientIp,
                                  ops::readLimit(*httpClient));
  } catch (const std::exception& e) {
    return envelope::build(500, false, "",
                           "Exception during maintenance check: " + std::string(e.what()), 500LL);
  }
}

}  // namespace TalvixId
