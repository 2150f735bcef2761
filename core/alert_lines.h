// What the user is told through the alert list and the status box: the
// alert lines of the senders, and the record of the workers' request results
// that turns a failing server into one status text and one alert line per
// cause, until the server answers again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The current local time as the alert lines begin: the user's short date, a
// blank and the long time.
std::string AlertTimeText();
// Adds "<date and time>: <text>" to AlertList under AlertLock (dropped when
// the list has been freed).
void AddAlertLine(std::string_view text);
// The same, unless the list already holds a line with this text (a change
// sent again after a failed request tells the user once).
void AddAlertLineOnce(std::string_view text);

// Why a worker's request failed, as the user is told.
enum class TRequestFailure {
  None,            // an answer the server gave, or no request made
  Authentication,  // 401: the server refused the user name or password
  Connection,      // the server was not reached or its answer did not come
  Server,          // 5xx: the server failed on the request
};

// The cause of a request result: a status of TWininet (an HTTP status or its
// negative results). 401 is Authentication; NotSent, BodyNotWritten,
// AuthAnswerNotRead and AnswerIncomplete (no connection, an unknown host, a
// refused secure connection, a connection that broke off) are Connection;
// 500 to 599 is Server; everything else None.
TRequestFailure ClassifyRequestResult(int status);

// The short text the status box shows for a cause, and the tool tip (also
// the alert line's text) naming the cause, the status and the server address;
// both in the user's language.
std::string RequestFailureStatusText(TRequestFailure cause);
std::string RequestFailureDetail(TRequestFailure cause, int status, std::string_view server);

// A cause told is told again after the server answered, but the same alert
// line not sooner than this after it was added.
inline constexpr int64_t kRetellAfterMs = 60 * 60 * 1000;

// Records the result of one worker request to server (the address as the
// settings hold it). A failure shows its cause in the status box; the first
// failure of a cause since the server last answered adds one alert line, a
// further one adds none. An answer of 200 to 299 clears the status box and
// forgets the causes, so that a later failure is told again (the same line
// kRetellAfterMs after it was added at the soonest). Other results (NoRequest, a
// 4xx other than 401) change nothing. Safe from any thread.
void RecordRequestResult(int status, std::string_view server);
// Forgets the causes told so far (tests; a new start of the add-in).
void ResetRequestFailures();
