#include "log_capture.h"

#include <cerrno>

namespace spoolchunk::test {

LogCapture::LogCapture()
    : previous_fatal_mask_(g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK))) {
  previous_handler_ = g_log_set_default_handler(record, this);
}

LogCapture::~LogCapture() {
  // GLib does not hand back the previous handler's data; the handlers in use here take none.
  g_log_set_default_handler(previous_handler_, nullptr);
  g_log_set_always_fatal(previous_fatal_mask_);
}

void LogCapture::record(const gchar *domain, GLogLevelFlags level, const gchar *text,
                        gpointer self) {
  auto *capture = static_cast<LogCapture *>(self);
  capture->messages_.push_back({domain ? std::optional<std::string>(domain) : std::nullopt,
                                static_cast<GLogLevelFlags>(level & G_LOG_LEVEL_MASK), text});
  // As GLib's default handler may, through the stdio calls it makes: the code that logged must
  // not rely on errno surviving its message.
  errno = EIO;
}

static std::string describe(const std::vector<LogMessage> &messages) {
  std::string out;
  for (const LogMessage &m : messages)
    out += "\n  [" + m.domain.value_or("(NULL)") + ", level " + std::to_string(m.level) + "] " +
           m.text;
  return out;
}

testing::AssertionResult is_one_critical(const std::vector<LogMessage> &messages,
                                         const std::string &expected_text,
                                         const std::optional<std::string> &domain) {
  if (messages.size() == 1 && messages[0].domain == domain &&
      messages[0].level == G_LOG_LEVEL_CRITICAL && messages[0].text == expected_text)
    return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << "expected one critical in the " << domain.value_or("NULL") << " domain: \""
         << expected_text << "\"; got " << messages.size() << " message(s):" << describe(messages);
}

testing::AssertionResult is_silent(const std::vector<LogMessage> &messages) {
  if (messages.empty())
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << "expected no message; got" << describe(messages);
}

} // namespace spoolchunk::test
