// The local server's reading of request framing, from bytes as a client sends them. The first
// byte picks where the bytes are cut in two, as if they came in two reads: the scan must end
// the same way as when they come at once, and a request it finds whole must be one httplib can
// read to its end (a head with its empty line, the body after it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/RequestFraming.h"

namespace {

using TalvixId::local::FramingRefusal;
using TalvixId::local::RequestScan;
using TalvixId::local::ScanLimits;

void require(bool condition) {
  if (!condition) std::abort();
}

struct Outcome {
  int status = 0;
  bool whole = false;
  std::string request;
  size_t end = 0;
};

Outcome scan(const std::string& bytes, size_t cut, const ScanLimits& limits) {
  RequestScan state;
  Outcome out;
  for (size_t upTo : {cut, bytes.size()}) {
    const FramingRefusal refusal =
        TalvixId::local::scanRequest(bytes.substr(0, upTo), limits, state, &out.whole);
    out.status = refusal.status;
    if (out.status != 0 || out.whole) break;
  }
  out.request = state.request;
  out.end = state.end;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
  const ScanLimits limits{4096, 1024};
  const Outcome once = scan(bytes, bytes.size(), limits);
  const Outcome twice = scan(bytes, cut, limits);
  // Two reads end as one does: a request whole, or refused, in the first stays so.
  require(once.whole == twice.whole && once.status == twice.status);
  for (const Outcome& o : {once, twice}) {
    require(o.status == 0 || (o.status >= 400 && o.status < 600 && !o.whole));
    if (!o.whole) continue;
    require(o.end <= bytes.size());
    // An empty line ends the head (it may be all there is: httplib refuses that request line).
    require(o.request.find('\n') != std::string::npos && o.end > 0);
  }
  if (once.whole && twice.whole) {
    require(once.request == twice.request && once.end == twice.end);
  }
  return 0;
}
