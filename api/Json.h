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
// reader's message in `*errorText` when that is given, and when a ReadBudget of this thread
// refused it. Throws std::bad_alloc when the reader ran out of memory. Under a budget, hold the
// tree only while the budget lives: its frees are counted too.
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
// everything else as is), checked and written in one pass, sixteen bytes at a time where
// nothing needs escaping (api/TextScan.h): jansson walks a text code point by code point, about a
// hundred instructions a byte, and copies it into a value of its own first.
bool appendQuoted(const char* text, size_t size, std::string& out);

// The size of `text` as appendQuoted writes it, quotes included (a control character takes six
// bytes, or two for the five with a short escape, as do '"' and '\\'), whether or not it is
// UTF-8.
size_t quotedSize(const char* text, size_t size);

// What reading one answer may cost: while an instance lives, every block jansson allocates on
// this thread is counted, as the allocator sized it, and every block it frees is taken off, so
// the count is what the reader really holds at each moment. Once the count goes past `limit`
// the budget is refused: parse() stops reading, within a few hundred bytes, and fails cleanly
// (refused() tells it apart from a text that does not parse). Other threads, and this one when
// no instance lives, allocate exactly as they would without it.
//
// jansson's allocation functions are set once, to ones that count for the budget of their
// thread and otherwise call malloc and free. Where jansson is the system's shared library they
// serve the whole process, so they are set only over malloc and free, never over functions
// someone else set: then nothing is counted.
class ReadBudget {
 public:
  explicit ReadBudget(size_t limit);
  ~ReadBudget();
  ReadBudget(const ReadBudget&) = delete;
  ReadBudget& operator=(const ReadBudget&) = delete;

  bool refused() const { return overAt != 0; }
  size_t limit() const { return bytesLimit; }
  size_t live() const { return liveBytes; }
  size_t peak() const { return peakBytes; }
  // What the count came to when it went past the limit (0 while it has not).
  size_t refusedAt() const { return overAt; }

  // Sets jansson's functions now (a constructor does it too): before threads that use jansson
  // start, so that none reads them while they change.
  static void install();

 private:
  friend struct Counting;
  size_t bytesLimit;
  size_t liveBytes = 0;
  size_t peakBytes = 0;
  size_t overAt = 0;
  ReadBudget* outer;
};

}  // namespace TalvixId::json
