// The identity service facade: one blocking operation per native method, each answering with a
// JSON result envelope and never throwing to its caller.
#pragma once

#include <jni.h>

#include <map>
#include <memory>
#include <string>

#include "api/APIConstants.h"

namespace TalvixId {

// Users of client() include http/HttpClient.h; the rest of the service's users (the bridge
// among them) never see libcurl's header.
class HttpClient;

class ApiService {
 public:
  explicit ApiService(Environment env);
  ApiService(std::string baseUrlAuth, std::string baseUrlAPI);
  ~ApiService();
  ApiService(const ApiService&) = delete;
  ApiService& operator=(const ApiService&) = delete;

  void setEnvironment(Environment env);
  Environment getEnvironment() const;

  static std::string urlEncode(const std::string& value);
  static std::string encodeFormData(const std::map<std::string, std::string>& form);

  std::string login(const std::string& username, const std::string& password, const std::string& ip,
                    JNIEnv* env, const std::string& gameCode);
  std::string getUserInfo(const std::string& accessToken);
  std::string logout(const std::string& clientId, const std::string& refreshToken, JNIEnv* env);
  std::string registerUser(const std::string& fullName, const std::string& email,
                           const std::string& phone, const std::string& birthDay,
                           const std::string& birthMonth, const std::string& birthYear,
                           const std::string& otp, const std::string& password,
                           const std::string& rePassword, const std::string& verificationType,
                           const std::string& captchaToken, const std::string& platform,
                           const std::string& gameCode);
  std::string forgotPassword(const std::string& phoneOrEmail);
  std::string changePassword(const std::string& accessToken, const std::string& newPassword,
                             const std::string& reNewPassword);
  std::string requestOtp(const std::string& phoneOrEmail, JNIEnv* env);
  std::string requestOtpRegister(const std::string& phoneOrEmail, JNIEnv* env);
  std::string verifyOtp(const std::string& phoneOrEmail, const std::string& otp, JNIEnv* env);
  std::string guestLogin(const std::string& deviceId, const std::string& signature,
                         const std::string& ip, JNIEnv* env);
  std::string checkMaintenance(const std::string& clientIp, const std::string& maintenanceUrl);

  // The transport, for an app that tunes it (timeouts, roots) and for tests.
  HttpClient& client() { return *httpClient; }

 private:
  // The login's header map, made again only when its game changes: the same from one login to
  // the next, as is its URL (set with the bases).
  const std::map<std::string, std::string>& loginHeadersFor(const std::string& gameCode);

  std::unique_ptr<HttpClient> httpClient;
  std::string baseUrlAuth;
  std::string baseUrlAPI;
  std::string loginUrl;
  std::map<std::string, std::string> loginHeaders;
  Environment environment;
};

}  // namespace TalvixId
