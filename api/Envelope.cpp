#include "api/Envelope.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "api/Json.h"

namespace TalvixId::envelope {

namespace {

// One object written member by member straight into its text: the bytes of jansson's compact
// dump of the same object, without the object (its hash table, a copy of every key and value)
// being built first, and without jansson's string dump (see json::appendQuoted). Keys are our
// own ASCII names.
class ObjectText {
 public:
  explicit ObjectText(size_t expectedSize) {
    text.reserve(expectedSize);
    text += '{';
  }

  // A text that jansson would refuse (not UTF-8) leaves its member out, name and all.
  void bytes(const char* key, const char* value, size_t size) {
    const size_t mark = text.size();
    const bool wasFirst = first;
    name(key);
    if (!json::appendQuoted(value, size, text)) {
      text.resize(mark);
      first = wasFirst;
    }
  }
  void string(const char* key, const std::string& value) { bytes(key, value.data(), value.size()); }
  // Envelope texts stop at the first NUL, as a C string would.
  void stringToNul(const char* key, const std::string& value) {
    const size_t nul = value.find('\0');
    bytes(key, value.data(), nul == std::string::npos ? value.size() : nul);
  }
  void integer(const char* key, long long value) {
    name(key);
    char digits[24];  // jansson's "%lld", written in place
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
    text.append(digits, static_cast<size_t>(end.ptr - digits));
  }
  void boolean(const char* key, bool value) {
    name(key);
    text += value ? "true" : "false";
  }

  std::string finish() {
    text += '}';
    return std::move(text);
  }

 private:
  // The separator, the quoted key and the colon in one append: an envelope has five members.
  void name(const char* key) {
    char piece[64];
    const size_t keySize = std::strlen(key);
    size_t n = 0;
    if (!first) piece[n++] = ',';
    first = false;
    if (keySize > sizeof piece - 4) {  // no key of ours is near that long
      text.append(piece, n).append(1, '"').append(key, keySize).append("\":");
      return;
    }
    piece[n++] = '"';
    std::memcpy(piece + n, key, keySize);
    n += keySize;
    piece[n++] = '"';
    piece[n++] = ':';
    text.append(piece, n);
  }

  std::string text;
  bool first = true;
};

// Room for the members' texts, their names and a few escapes: one allocation for most answers.
size_t expectedSize(size_t textBytes) { return textBytes + textBytes / 16 + 96; }

// Room for a member's text up to its first NUL. A short text gets an eighth more than its bytes
// for escapes, without a look at them: one pass writes it, and only a text full of escapes
// grows the buffer. A long one gets its exact quoted size, so that an answer near the limit is
// written once into a buffer of its final size, however many escapes it needs (a control
// character takes six bytes).
size_t roomFor(const std::string& text) {
  constexpr size_t kShort = 64 * 1024;
  const void* nul = std::memchr(text.data(), '\0', text.size());
  const size_t size =
      nul ? static_cast<size_t>(static_cast<const char*>(nul) - text.data()) : text.size();
  if (size <= kShort) return size + size / 8 + 2;
  return json::quotedSize(text.data(), size);
}

using Member = std::pair<const char*, const std::string&>;

std::string stringObject(std::initializer_list<Member> members) {
  size_t bytes = 0;
  for (const Member& m : members) bytes += m.second.size();
  ObjectText object(expectedSize(bytes));
  for (const Member& m : members) object.string(m.first, m.second);
  return object.finish();
}

struct AddErrorCode {
  ObjectText& object;
  void operator()(std::monostate) const {}
  void operator()(long long code) const { object.integer("errorCode", code); }
  void operator()(const std::string& code) const { object.stringToNul("errorCode", code); }
};

}  // namespace

std::string build(long long statusCode, bool success, const std::string& data,
                  const std::string& error, const ErrorCode& errorCode) {
  const std::string* code = std::get_if<std::string>(&errorCode);
  ObjectText object(roomFor(data) + roomFor(error) + (code ? roomFor(*code) : 0) + 128);
  object.integer("statusCode", statusCode);
  object.boolean("success", success);
  object.stringToNul("data", data);
  object.stringToNul("error", error);
  std::visit(AddErrorCode{object}, errorCode);
  return object.finish();
}

// Room for what an envelope carries around an answer's body and error: member names, status,
// flags and codes.
constexpr size_t kEnvelopeRoom = 256;

std::string answerOverLimit(const std::string& body, const std::string& error,
                            size_t maxResponseBytes) {
  // Escapes can make a text six times as long (and two quotes); only an answer that could be too
  // long is measured.
  const size_t bytes = body.size() + error.size();
  const bool mayNotFit =
      maxResponseBytes < kEnvelopeRoom + 4 || bytes > (maxResponseBytes - kEnvelopeRoom - 4) / 6;
  if (mayNotFit && json::quotedSize(body.data(), body.size()) +
                           json::quotedSize(error.data(), error.size()) + kEnvelopeRoom >
                       maxResponseBytes) {
    return "Response body as JSON text exceeds the limit of " + std::to_string(maxResponseBytes) +
           " bytes";
  }
  return "";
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
  ObjectText object(512);
  for (const Member& m : std::initializer_list<Member>{{"fullName", fullName},
                                                       {"email", email},
                                                       {"phone", phone},
                                                       {"birthDay", birthDay},
                                                       {"birthMonth", birthMonth},
                                                       {"birthYear", birthYear},
                                                       {"password", password},
                                                       {"RePassword", rePassword},
                                                       {"verificationType", verificationType}}) {
    object.string(m.first, m.second);
  }
  if (!otp.empty()) object.string("otp", otp);
  return object.finish();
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
  ObjectText object(expectedSize(message.size() + clientIp.size()));
  object.boolean("ip_found", ipFound);
  object.boolean("is_under_maintenance", underMaintenance);
  object.string("maintenance_message", message);
  object.string("client_ip", clientIp);
  return object.finish();
}

}  // namespace TalvixId::envelope
