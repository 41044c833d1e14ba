// Maintenance check against a list the host names by URL; the service's bases play no part.
//
// Apps call this often and the list rarely changes, so the last list's verdicts are kept: a
// body byte-identical to the last one (a memcmp) is answered from its index, address -> first
// entry, instead of being parsed into a tree again. A changed body is parsed as before, and so
// is the outcome of a malformed one.
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "api/ApiService.h"
#include "api/Envelope.h"
#include "api/Json.h"
#include "api/Operations.h"

namespace TalvixId {
namespace {

struct Entry {
  bool underMaintenance = false;
  std::string message;
};

// What one list body says, for every address at once.
struct ListIndex {
  std::string body;
  std::optional<std::string> parseError;  // set: the body is not JSON
  bool isArray = false;
  std::unordered_map<std::string, Entry> entries;  // the first entry of each address
};

// The index keeps the body itself rather than a copy: a call holds the list once.
std::shared_ptr<const ListIndex> indexList(std::string&& body) {
  auto index = std::make_shared<ListIndex>();
  index->body = std::move(body);
  std::string parseError;
  json::Ref root = json::parse(index->body, &parseError);
  if (!root) {
    index->parseError = std::move(parseError);
    return index;
  }
  index->isArray = json_is_array(root.get());
  const size_t count = index->isArray ? json_array_size(root.get()) : 0;
  index->entries.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const json_t* element = json_array_get(root.get(), i);
    std::optional<std::string> ip = json::stringMember(element, "ip");
    // Elements without a string "ip" are skipped; a later entry for an address never counts.
    if (!ip || index->entries.count(*ip) != 0) continue;
    Entry entry;
    const json_t* flag = json_object_get(element, "bao_tri");
    if (json_is_boolean(flag)) entry.underMaintenance = json_is_true(flag);
    if (std::optional<std::string> notice = json::stringMember(element, "thong_bao")) {
      entry.message = std::move(*notice);
    }
    index->entries.emplace(std::move(*ip), std::move(entry));
  }
  return index;
}

// The last list seen by any check of this process. Never destroyed: a check may still run on
// another thread while the process exits.
class LastList {
 public:
  std::shared_ptr<const ListIndex> indexFor(std::string&& body) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (last && last->body == body) return last;
    }
    // Parsed outside the lock: other checks go on meanwhile.
    std::shared_ptr<const ListIndex> fresh = indexList(std::move(body));
    std::lock_guard<std::mutex> lock(mutex);
    last = fresh;
    return fresh;
  }

 private:
  std::mutex mutex;
  std::shared_ptr<const ListIndex> last;
};

LastList& lastList() {
  static LastList* instance = new LastList;
  return *instance;
}

}  // namespace

std::string ops::maintenanceAnswer(const HttpResponse& response, const std::string& clientIp) {
  return maintenanceAnswer(HttpResponse(response), clientIp);
}

std::string ops::maintenanceAnswer(HttpResponse&& response, const std::string& clientIp) {
  if (response.statusCode != 200) {
    return envelope::build(response.statusCode, false, "", "Failed to fetch maintenance status",
                           static_cast<long long>(response.statusCode));
  }
  const std::shared_ptr<const ListIndex> index = lastList().indexFor(std::move(response.body));
  if (index->parseError) {
    return envelope::build(500, false, "",
                           "Failed to parse maintenance response: " + *index->parseError, 500LL);
  }
  if (!index->isArray) {
    return envelope::build(500, false, "", "Invalid maintenance response format", 500LL);
  }
  const auto entry = index->entries.find(clientIp);
  const bool found = entry != index->entries.end();
  const std::string noMessage;  // a local: a static one would be destroyed at exit
  return envelope::build(
      200, true,
      envelope::maintenanceStatus(found, found && entry->second.underMaintenance,
                                  found ? entry->second.message : noMessage, clientIp),
      "", 0LL);
}

std::string ApiService::checkMaintenance(const std::string& clientIp,
                                         const std::string& maintenanceUrl) {
  try {
    const HeaderMap headers = {{"Accept", ops::kJson}, {ops::kContentType, ops::kJson}};
    return ops::maintenanceAnswer(httpClient->get(maintenanceUrl, headers), clientIp);
  } catch (const std::exception& e) {
    return envelope::build(500, false, "",
                           "Exception during maintenance check: " + std::string(e.what()), 500LL);
  }
}

}  // namespace TalvixId
