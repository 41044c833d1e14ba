// liblog takes a plain function pointer as its logger, so the captured lines live in static
// storage; the mutex covers lines written from worker threads while a test reads them.
#include "testing/LogCapture.h"

#include <android/log.h>

#include <mutex>
#include <utility>

namespace TalvixId::testing {
namespace {

std::mutex gCaptureMutex;
std::vector<LogLine> gCapturedLines;
int gPreviousMinimumPriority = ANDROID_LOG_DEFAULT;

void captureLine(const struct __android_logger_data* data, const char* message) {
  LogLine line{data != nullptr ? data->priority : ANDROID_LOG_UNKNOWN,
               data != nullptr && data->tag != nullptr ? data->tag : "",
               message != nullptr ? message : ""};
  std::lock_guard<std::mutex> lock(gCaptureMutex);
  gCapturedLines.push_back(std::move(line));
}

}  // namespace

LogCapture::LogCapture() {
  clear();
  __android_log_set_logger(captureLine);
  gPreviousMinimumPriority = __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
}

LogCapture::~LogCapture() {
  __android_log_set_logger(__android_log_stderr_logger);
  __android_log_set_minimum_priority(gPreviousMinimumPriority);
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(gCaptureMutex);
  return gCapturedLines;
}

std::vector<std::string> LogCapture::messages(int priority) const {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(gCaptureMutex);
  for (const LogLine& line : gCapturedLines) {
    if (priority < 0 || line.priority == priority) out.push_back(line.message);
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(gCaptureMutex);
  gCapturedLines.clear();
}

}  // namespace TalvixId::testing
