#pragma once
// The escaping of text inside `<EVENT ...>` lines: attribute values and
// bodies. Pure functions of their arguments.

#include <string>
#include <string_view>

namespace kiv {

// "&" first, then "<", ">" and the double quote become entities. A line feed
// is left as it is.
std::string event_attr_escape(std::string_view value);
// As event_attr_escape, then every line feed becomes "<br>", so the escaped
// body holds neither a raw "<" nor a line feed.
std::string event_body_escape(std::string_view body);
// The inverse of event_body_escape, "&amp;" decoded last so that literal
// entities and a literal "<br>" come back unchanged. Decode a body once only.
std::string event_body_unescape(std::string_view encoded);
// The inverse of event_attr_escape.
std::string event_attr_unescape(std::string_view encoded);

}  // namespace kiv
