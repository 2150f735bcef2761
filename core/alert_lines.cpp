#include "core/alert_lines.h"

#include <array>
#include <map>

#include "core/TWininet.h"
#include "core/Unit_GLOBALVARIABLE.h"
#include "core/Unit_TimeZone.h"
#include "core/Unit_debugging.h"
#include "platform/common/clock.h"
#include "platform/i18n/i18n.h"

std::string AlertTimeText() { return LocalDateTimeText(); }

void AddAlertLine(std::string_view text) {
  std::string line = AlertTimeText();
  line.append(": ").append(text);
  TLockGuard lock(AlertLock);
  AlertList.Add(std::move(line));
}

void AddAlertLineOnce(std::string_view text) {
  TLockGuard lock(AlertLock);
  for (const std::string& line : AlertList.Lines()) {
    // "<date and time>: <text>"
    if (line.size() > text.size() + 2 && line.ends_with(text) &&
        std::string_view(line).substr(line.size() - text.size() - 2, 2) == ": ")
      return;
  }
  AddAlertLine(text);
}

TRequestFailure ClassifyRequestResult(int status) {
  switch (status) {
    case 401:
      return TRequestFailure::Authentication;
    case TWininet::NotSent:
    case TWininet::BodyNotWritten:
    case TWininet::AuthAnswerNotRead:
    case TWininet::AnswerIncomplete:
      return TRequestFailure::Connection;
    default:
      return status >= 500 && status <= 599 ? TRequestFailure::Server : TRequestFailure::None;
  }
}

namespace {

// Fills "%1" and "%2" of a translated text.
std::string Fill(std::string text, std::string_view first, std::string_view second = {}) {
  for (auto [mark, value] : {std::pair{std::string_view("%1"), first}, std::pair{std::string_view("%2"), second}}) {
    if (auto at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), value);
  }
  return text;
}

// The causes told since the server last answered, and when each alert
// line's text was last added (wall clock, ms); under StatusLock.
std::array<bool, 4> told{};
std::map<std::string, int64_t, std::less<>> told_at;

}  // namespace

std::string RequestFailureStatusText(TRequestFailure cause) {
  using cvplatform::i18n::Translate;
  switch (cause) {
    case TRequestFailure::Authentication:
      return Translate("Login refused by the server");
    case TRequestFailure::Connection:
      return Translate("No connection to the server");
    case TRequestFailure::Server:
      return Translate("The server reports an error");
    case TRequestFailure::None:
      break;
  }
  return {};
}

std::string RequestFailureDetail(TRequestFailure cause, int status, std::string_view server) {
  using cvplatform::i18n::Translate;
  switch (cause) {
    case TRequestFailure::Authentication:
      return Fill(Translate("The server %1 refused the user name or password (HTTP 401). "
                            "Check the password in the settings."),
                  server);
    case TRequestFailure::Connection:
      return Fill(Translate("The server %1 could not be reached (result %2): no answer, an unknown host, "
                            "a refused connection or a failed secure connection."),
                  server, std::to_string(status));
    case TRequestFailure::Server:
      return Fill(Translate("The server %1 failed on a request (HTTP %2)."), server, std::to_string(status));
    case TRequestFailure::None:
      break;
  }
  return {};
}

void RecordRequestResult(int status, std::string_view server) {
  const TRequestFailure cause = ClassifyRequestResult(status);
  const bool answered = status >= 200 && status <= 299;
  if (cause == TRequestFailure::None && !answered) return;
  // StatusLock keeps the told causes, the alert line and the status box in
  // step when several workers fail or succeed at once; AlertLock nests inside.
  TLockGuard lock(StatusLock);
  if (answered) {
    told.fill(false);
    clear_status_failure();
    return;
  }
  const std::string detail = RequestFailureDetail(cause, status, server);
  const auto c = static_cast<size_t>(cause);
  const int64_t now = cvplatform::WallClockUnixMs();
  // A cause that comes back after an answer is told again, but the same
  // line not sooner than kRetellAfterMs after it was added, so that one item
  // the server keeps failing on between other items' answers does not fill
  // the list.
  auto last = told_at.find(detail);
  if (!told[c] && (last == told_at.end() || now - last->second >= kRetellAfterMs)) {
    told_at[detail] = now;
    AddAlertLine(detail);
  }
  told[c] = true;
  show_status_failure(RequestFailureStatusText(cause), detail);
}

void ResetRequestFailures() {
  TLockGuard lock(StatusLock);
  told.fill(false);
  told_at.clear();
  clear_status_failure();
}
