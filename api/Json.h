// The owner of jansson values, and the few checked calls every JSON user needs.
//
// Ownership passes to jansson only through the `_new` calls, with `.release()` written in the
// argument: jansson consumes the value even when the call fails, so it is never decref'd after.
// Allocation failures surface as std::bad_alloc, so an operation's guard can answer for them.
#pragma once

#include <jansson.h>

#include <memory>
#include <optional>
#include <string>

namespace TalvixId::json {

struct Decref {
  void operator()(json_t* value) const noexcept { json_decref(value); }
};
using Ref = std::unique_ptr<json_t, Decref>;

// A fresh empty object; throws std::bad_alloc when jansson cannot allocate one.
Ref makeObject();

// Compact text (JSON_COMPACT alone: insertion order, UTF-8 as is, "/" unescaped), written in one
// pass; `expectedSize` is reserved up front so that a typical answer needs one allocation.
// Throws std::bad_alloc when memory runs out while dumping.
std::string dump(const json_t* value, size_t expectedSize = 128);
void dumpInto(const json_t* value, std::string& out);

// Parses `text` up to its first NUL with no flags. Empty when it does not parse, with the
// reader's message in `*errorText` when that is given. Throws std::bad_alloc when the reader
// ran out of memory.
Ref parse(const std::string& text, std::string* errorText = nullptr);

// The text of a string member; nothing when the member is absent, is not a string, or `object`
// is not an object.
std::optional<std::string> stringMember(const json_t* object, const char* key);

// Whether jansson would accept `text` as a string value (standard UTF-8, NUL allowed).
bool isValidUtf8(const std::string& text);
bool isValidUtf8(const char* text, size_t size);

// Appends `text` as a JSON string when jansson would accept it as a string value, and tells
// whether it did; an ill-formed text leaves `out` as it was. The bytes are those of jansson's
// dump of that string with JSON_COMPACT alone (quote, backslash and control characters escaped,
// everything else as is), checked and written in one pass, eight bytes at a time where nothing
// needs escaping: jansson walks a text code point by code point, about a hundred instructions a
// byte, and copies it into a value of its own first.
bool appendQuoted(const char* text, size_t size, std::string& out);

// The size of `text` as appendQuoted writes it, quotes included (a control character takes six
// bytes, or two for the five with a short escape, as do '"' and '\\'), whether or not it is
// UTF-8.
size_t quotedSize(const char* text, size_t size);

// At most what parse(text) may allocate, and what a reader of its tree may copy out of it (a
// string member, an index entry for each object): jansson takes about 80 bytes for a tiny value,
// so a text of a few megabytes can cost hundreds. Counted up to the first NUL, as parse reads,
// and to the end of the first value, or to the depth at which the reader gives up; the count
// stops once it is past `stopAbove`.
size_t readCost(const std::string& text, size_t stopAbove);

}  // namespace TalvixId::json
