#pragma once
// The escaping of text inside `<EVENT ...>` lines: attribute values and
// bodies. Pure functions of their arguments.

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv {

// "&" first, then "<", ">" and the double quote become entities. A line feed
// is left as it is.
std::string event_attr_escape(std::string_view value);
// As event_attr_escape, and every control character but the tab (C1 ones
// too) a numeric character reference, as in a body: the value of an attribute of a line
// that is printed or handed to a model, which must stay one line of text
// whatever another program's files gave it (a commit's subject, a sender
// id, a path). event_attr_unescape decodes it.
std::string line_attr_escape(std::string_view value);
// Only the control characters but the tab (C1 ones too) of a plain text,
// each a numeric character reference: another program's text on its way into a text of
// the program's own that a terminal may show (a commit message).
std::string control_characters_escape(std::string_view text);
// As event_attr_escape, then every line break (a line feed, a carriage
// return and line feed, or a lone carriage return) becomes "<br>", and every
// other control character but the tab (C0, DEL and C1) a numeric character
// reference such as "&#27;" or "&#155;". The escaped body holds no raw "<" and no
// control character but tabs: a reader that splits lines on a carriage
// return, or a terminal that obeys escape sequences, sees text only.
std::string event_body_escape(std::string_view body);
// event_body_escape a piece at a time, for a body too long to be escaped
// whole in memory: appends to `out` the escaped form of `body` from `pos`,
// taking about `most` bytes of it (a carriage return and line feed, one
// break, are taken together), and returns where the next piece begins.
// The pieces, appended in order, are event_body_escape of the whole body.
std::size_t event_body_escape_into(std::string& out, std::string_view body, std::size_t pos, std::size_t most);
// The length of event_body_escape(body), counted without building it.
std::size_t event_body_escaped_size(std::string_view body);
// The inverse of event_body_escape (a carriage return comes back as the
// line feed it was printed as), "&amp;" decoded last so that literal
// entities, a literal "<br>" and a literal "&#27;" come back unchanged.
// Decode a body once only.
std::string event_body_unescape(std::string_view encoded);
// The inverse of event_attr_escape; numeric references of control
// characters are decoded as well.
std::string event_attr_unescape(std::string_view encoded);

// The text holds a character that a line printed for a reader must not hold
// raw: a control character (C0) other than the tab, DEL, or a C1 control
// (U+0080..U+009F, some of which terminals act on: U+009B is a CSI).
bool holds_control_characters(std::string_view text);

// The numeric character reference of a character code: "&#<code>;".
std::string character_reference(unsigned code);
// The same of a control character (C0 or DEL).
std::string control_reference(char c);

}  // namespace kiv
