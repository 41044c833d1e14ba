#include "api/Deployment.h"

// The production hosts; a local-development flavour overrides them at compile time.
#ifndef TALVIXID_PRO_AUTH_HOST
#define TALVIXID_PRO_AUTH_HOST "sso.talvix.vn"
#endif
#ifndef TALVIXID_PRO_API_HOST
#define TALVIXID_PRO_API_HOST "gateway.talvix.vn"
#endif
#ifndef TALVIXID_STAGING_AUTH_HOST
#define TALVIXID_STAGING_AUTH_HOST "sso-staging.talvix.vn"
#endif
#ifndef TALVIXID_STAGING_API_HOST
#define TALVIXID_STAGING_API_HOST "gateway-staging.talvix.vn"
#endif
#ifndef TALVIXID_DEV_AUTH_HOST
#define TALVIXID_DEV_AUTH_HOST "sso-dev.talvix.vn"
#endif
#ifndef TALVIXID_DEV_API_HOST
#define TALVIXID_DEV_API_HOST "gateway-dev.talvix.vn"
#endif
#ifndef TALVIXID_CA_BUNDLE_FILE
#define TALVIXID_CA_BUNDLE_FILE ""
#endif

namespace TalvixId::deployment {

// Constant-initialised, so the base-URL strings built during static initialisation of other
// translation units can read them safely.
const char* const kProAuthHost = TALVIXID_PRO_AUTH_HOST;
const char* const kProApiHost = TALVIXID_PRO_API_HOST;
const char* const kStagingAuthHost = TALVIXID_STAGING_AUTH_HOST;
const char* const kStagingApiHost = TALVIXID_STAGING_API_HOST;
const char* const kDevAuthHost = TALVIXID_DEV_AUTH_HOST;
const char* const kDevApiHost = TALVIXID_DEV_API_HOST;
const char* const kCaBundleFile = TALVIXID_CA_BUNDLE_FILE;

}  // namespace TalvixId::deployment
