// Maintenance check against a list the host names by URL; the service's bases play no part.
#include <exception>

#include "api/ApiService.h"
#include "api/Envelope.h"
#include "api/Operations.h"

namespace TalvixId {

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
