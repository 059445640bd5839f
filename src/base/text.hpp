#pragma once
// Small text helpers shared by every module.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

bool is_valid_utf8(std::string_view bytes);

// is_valid_utf8 over bytes that arrive in pieces, a sequence possibly cut
// between two of them: a text too long to hold whole can still be judged.
class Utf8Checker {
 public:
  void feed(std::string_view bytes);
  // Every byte fed so far forms valid UTF-8, no sequence left open.
  bool valid() const { return !bad_ && need_ == 0; }

 private:
  int need_ = 0;               // continuation bytes still to come
  unsigned char low_ = 0x80;   // the range of the next continuation byte,
  unsigned char high_ = 0xBF;  // narrowed after some lead bytes
  bool bad_ = false;
};

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The text with each control character (C0, DEL and C1) and each bidirectional
// override (U+202A..U+202E, U+2066..U+2069) shown as '?', for text from
// outside that is echoed to a terminal or into a line of output: a line feed
// would make one line pass for two, an escape sequence would drive the
// terminal, an override would show the text around it in another order.
std::string printable(std::string_view text);
// printable's text appended to `out`.
void append_printable(std::string& out, std::string_view text);

// The code of the C1 control character (U+0080..U+009F) whose UTF-8 form
// begins at byte `i` of the text, if one does.
std::optional<unsigned> c1_control_at(std::string_view text, std::size_t i);

// The longest prefix of `text` of at most `max` bytes that ends on a
// character boundary of valid UTF-8.
std::size_t utf8_cut(std::string_view text, std::size_t max);

// Text from outside as a log line quotes it: printable, and when longer than
// `max` bytes, its first bytes to a character boundary and "… (<n> bytes)",
// so that a sender cannot make a line of a log as long as what it sent.
inline constexpr std::size_t LOG_QUOTE_MAX_BYTES = 200;
std::string log_quote(std::string_view text, std::size_t max = LOG_QUOTE_MAX_BYTES);

// White space at both ends removed (ASCII blanks, tabs, line breaks, and the
// other ASCII white-space characters).
std::string_view trim(std::string_view text);

// White space at both ends removed, in the Unicode sense: the ASCII white
// space above plus NEL, NO-BREAK SPACE, the Ogham and typographic spaces, the
// line and paragraph separators and IDEOGRAPHIC SPACE. Text written by people
// and models carries these; an ASCII-only trim would leave them in place.
std::string_view trim_unicode(std::string_view text);
std::string_view trim_start_unicode(std::string_view text);
std::string_view trim_end_unicode(std::string_view text);

// Every occurrence of `from` replaced by `to`, scanning left to right over
// the original text only, so that a replacement is never matched again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// The text with its ASCII letters in lower case; every other byte, and so
// every position, unchanged.
std::string ascii_lower(std::string_view text);

// A number written in decimal digits only (no sign, no blanks, no other
// base) whose value is not above `max`; absent for anything else.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

// Whether every byte of the text is a digit or a lower-case letter a..f.
bool is_lower_hex(std::string_view text);

// Backslashes to "/", a leading verbatim prefix "//?/" removed, invalid
// UTF-8 replaced.
std::string to_forward_slash(std::string_view path);

}  // namespace kiv
