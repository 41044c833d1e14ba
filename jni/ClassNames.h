// The Java classes the bridge names, each spelled once. Macros as well as constants, because
// method signatures are put together from them by string-literal concatenation.
#pragma once

#define TALVIXID_AUTHENTICATION_CLASS "vn/talvix/sdk/auth/TalvixIdAuthentication"
#define TALVIXID_CONTROLLER_CLASS "vn/talvix/sdk/auth/controller/TalvixIdController"
#define TALVIXID_CONFIG_CLASS "vn/talvix/sdk/auth/config/TalvixIdConfig"
#define TALVIXID_ENVIRONMENT_CLASS "vn/talvix/sdk/auth/entities/enums/Environment"

namespace TalvixId::jni {

constexpr const char* kAuthenticationClass = TALVIXID_AUTHENTICATION_CLASS;
constexpr const char* kControllerClass = TALVIXID_CONTROLLER_CLASS;
constexpr const char* kConfigClass = TALVIXID_CONFIG_CLASS;
constexpr const char* kEnvironmentClass = TALVIXID_ENVIRONMENT_CLASS;

// The Android framework classes that must exist at load.
constexpr const char* kContextClass = "android/content/Context";
constexpr const char* kTelephonyManagerClass = "android/telephony/TelephonyManager";
constexpr const char* kBuildClass = "android/os/Build";
constexpr const char* kBuildVersionClass = "android/os/Build$VERSION";
constexpr const char* kSettingsSecureClass = "android/provider/Settings$Secure";

}  // namespace TalvixId::jni
