// Captures Android log lines written through liblog while an instance lives.
#pragma once

#include <string>
#include <vector>

namespace TalvixId::testing {

struct LogLine {
  int priority;
  std::string tag;
  std::string message;
};

// Installs a logger with __android_log_set_logger and lowers the minimum priority so that debug
// lines are kept; the destructor restores the stderr logger. One instance at a time.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  std::vector<std::string> messages(int priority = -1) const;  // -1: every priority
  void clear();
};

}  // namespace TalvixId::testing
