// Outside text (a sender's names and subject, addresses, what a server or a package says) as it may be
// put before a person, in an alert or a run-time log line. Every insertion of such text goes through
// here, so that it can never read as the program's own words: control characters (C0, DEL, C1), the
// bidirectional controls (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) and the line and
// paragraph separators (U+2028, U+2029) are shown escaped ("\n", "\r", "\t", "\x1b", "\u202e"), and so
// is every byte that is not part of well-formed UTF-8 ("\xff"). Stored texts stay as they arrived;
// only what is shown is escaped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// How many characters of one outside text an alert or a log line shows.
constexpr size_t kShownTextChars = 200;

// text escaped and cut to at most maxChars characters: a longer one keeps its first maxChars - 1
// characters (never half an escape or a UTF-8 sequence) and ends in an ellipsis (U+2026).
std::string KXShownText(std::string_view text, size_t maxChars = kShownTextChars);
// The same for a C text; null is shown as "".
std::string KXShownText(const char* text, size_t maxChars = kShownTextChars);

// A whole message the program wrote around outside texts: escaped like KXShownText but uncut, and its
// line feeds, the program's own, stay.
std::string KXShownLines(std::string_view text);

// For the log writer: text (len bytes) escaped into out (size bytes, NUL-terminated, never more than
// size - 1 bytes, cut only between whole escapes or characters); a final line feed, the line's own end,
// stays when it fits. Returns the length written.
size_t KXShownInto(char* out, size_t size, const char* text, size_t len);
