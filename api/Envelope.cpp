#include "api/Envelope.h"

#include <initializer_list>
#include <new>
#include <utility>

#include "api/Json.h"

namespace TalvixId::envelope {

namespace {

// Adds `value` under `key`; jansson consumes it even when the call fails. Our keys are valid,
// so a failure here is an allocation failure.
void add(json_t* object, const char* key, json_t* value) {
  if (value == nullptr || json_object_set_new(object, key, value) != 0) throw std::bad_alloc();
}

// A NULL string from jansson is either a text it refuses (left out on purpose) or an
// allocation failure (thrown), told apart by checking the text ourselves (only then).
void addBytes(json_t* object, const char* key, const char* text, size_t size) {
  json_t* value = json_stringn(text, size);
  if (value == nullptr) {
    if (!json::isValidUtf8(std::string(text, size))) return;
    throw std::bad_alloc();
  }
  add(object, key, value);
}

void addText(json_t* object, const char* key, const std::string& text) {
  addBytes(object, key, text.data(), text.size());
}

// Envelope texts stop at the first NUL, as a C string would.
size_t lengthToNul(const std::string& text) {
  const size_t nul = text.find('\0');
  return nul == std::string::npos ? text.size() : nul;
}

void addTextToNul(json_t* object, const char* key, const std::string& text) {
  addBytes(object, key, text.data(), lengthToNul(text));
}

// Room for the members' texts, their names and a few escapes: one allocation for most answers.
size_t expectedSize(size_t textBytes) { return textBytes + textBytes / 16 + 96; }

using Member = std::pair<const char*, const std::string&>;

void addTexts(json_t* object, std::initializer_list<Member> members) {
  for (const Member& m : members) addText(object, m.first, m.second);
}

std::string stringObject(std::initializer_list<Member> members) {
  json::Ref object = json::makeObject();
  addTexts(object.get(), members);
  size_t bytes = 0;
  for (const Member& m : members) bytes += m.second.size();
  return json::dump(object.get(), expectedSize(bytes));
}

struct AddErrorCode {
  json_t* object;
  void operator()(std::monostate) const {}
  void operator()(long long code) const { add(object, "errorCode", json_integer(code)); }
  void operator()(const std::string& code) const { addTextToNul(object, "errorCode", code); }
};

}  // namespace

std::string build(long long statusCode, bool success, const std::string& data,
                  const std::string& error, const ErrorCode& errorCode) {
  json::Ref object = json::makeObject();
  add(object.get(), "statusCode", json_integer(statusCode));
  add(object.get(), "success", json_boolean(success));
  addTextToNul(object.get(), "data", data);
  addTextToNul(object.get(), "error", error);
  std::visit(AddErrorCode{object.get()}, errorCode);
  const std::string* code = std::get_if<std::string>(&errorCode);
  return json::dump(object.get(),
                    expectedSize(data.size() + error.size() + (code ? code->size() : 0)));
}

std::string passThrough(const HttpResponse& response) {
  const bool success = response.statusCode >= 200 && response.statusCode <= 299;
  return build(response.statusCode, success, response.body, response.error, std::monostate{});
}

std::string loginBody(const std::string& username, const std::string& password,
                      const std::string& ip) {
  return stringObject({{"username", username}, {"password", password}, {"ip", ip}});
}

std::string registrationBody(const std::string& fullName, const std::string& email,
                             const std::string& phone, const std::string& birthDay,
                             const std::string& birthMonth, const std::string& birthYear,
                             const std::string& password, const std::string& rePassword,
                             const std::string& verificationType, const std::string& otp) {
  json::Ref object = json::makeObject();
  addTexts(object.get(), {{"fullName", fullName},
                          {"email", email},
                          {"phone", phone},
                          {"birthDay", birthDay},
                          {"birthMonth", birthMonth},
                          {"birthYear", birthYear},
                          {"password", password},
                          {"RePassword", rePassword},
                          {"verificationType", verificationType}});
  if (!otp.empty()) addText(object.get(), "otp", otp);
  return json::dump(object.get(), 512);
}

std::string phoneOrEmailBody(const std::string& phoneOrEmail) {
  return stringObject({{"PhoneOrEmail", phoneOrEmail}});
}

std::string registerOtpBody(const std::string& phoneOrEmail) {
  return stringObject({{"phoneOrEmail", phoneOrEmail}});
}

std::string newPasswordBody(const std::string& newPassword, const std::string& reNewPassword) {
  return stringObject({{"NewPassword", newPassword}, {"ReNewPassword", reNewPassword}});
}

std::string verifyOtpBody(const std::string& phoneOrEmail, const std::string& otp) {
  return stringObject({{"PhoneOrEmail", phoneOrEmail}, {"Otp", otp}});
}

std::string guestLoginBody(const std::string& deviceId, const std::string& signature,
                           const std::string& ip) {
  return stringObject({{"DeviceId", deviceId}, {"signature", signature}, {"ip", ip}});
}

std::string maintenanceStatus(bool ipFound, bool underMaintenance, const std::string& message,
                              const std::string& clientIp) {
  json::Ref object = json::makeObject();
  add(object.get(), "ip_found", json_boolean(ipFound));
  add(object.get(), "is_under_maintenance", json_boolean(underMaintenance));
  addText(object.get(), "maintenance_message", message);
  addText(object.get(), "client_ip", clientIp);
  return json::dump(object.get(), expectedSize(message.size() + clientIp.size()));
}

}  // namespace TalvixId::envelope
