#include "base/event_escape.hpp"

#include <utility>

#include "base/text.hpp"

namespace kiv {
namespace {

using Step = std::pair<std::string_view, std::string_view>;

// "&amp;" is decoded last, so that a literal entity such as "&amp;lt;" comes
// back as the text "&lt;".
constexpr Step BODY_UNESCAPE[] = {{"<br>", "\n"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}};
constexpr Step ATTR_UNESCAPE[] = {{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}};

bool is_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

// "&#<n>;" of a control character back to the character; any other
// reference stays as it is.
std::string decode_control_references(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "&#") == 0) {
      const size_t semi = text.find(';', i + 2);
      if (semi != std::string_view::npos && semi - i - 2 <= 3) {
        auto code = parse_decimal(text.substr(i + 2, semi - i - 2), 127);
        if (code && (*code < 0x20 || *code == 0x7f)) {
          out.push_back(static_cast<char>(*code));
          i = semi + 1;
          continue;
        }
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

// The steps in order, then the control references, then "&amp;" last: none
// of the earlier steps can make an "&#", and a literal "&#27;" travels as
// "&amp;#27;", which only the last step turns back into text.
template <size_t N>
std::string unescape(std::string_view text, const Step (&steps)[N]) {
  std::string out(text);
  for (const auto& [from, to] : steps) out = replace_all(out, from, to);
  return replace_all(decode_control_references(out), "&amp;", "&");
}

// Escaping in one pass. Each character is rewritten at most once, which is
// what replacing "&" first and then the others in turn amounts to.
// A body (`body` true) also has its line breaks and control characters
// rewritten; an attribute value keeps them.
std::string escape(std::string_view text, bool body) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '&': out.append("&amp;", 5); break;
      case '<': out.append("&lt;", 4); break;
      case '>': out.append("&gt;", 4); break;
      case '"': out.append("&quot;", 6); break;
      default:
        if (!body || !is_control(c)) {
          out.push_back(c);
        } else if (c == '\n' || c == '\r') {
          // One break for CR LF, as for a lone CR or LF.
          if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
          out.append("<br>", 4);
        } else {
          out += control_reference(c);
        }
    }
  }
  return out;
}

}  // namespace

std::string event_attr_escape(std::string_view value) { return escape(value, false); }

std::string event_body_escape(std::string_view body) { return escape(body, true); }

std::string event_body_unescape(std::string_view encoded) { return unescape(encoded, BODY_UNESCAPE); }

std::string event_attr_unescape(std::string_view encoded) { return unescape(encoded, ATTR_UNESCAPE); }

bool holds_control_characters(std::string_view text) {
  for (char c : text)
    if (is_control(c)) return true;
  return false;
}

std::string control_reference(char c) { return "&#" + std::to_string(static_cast<unsigned char>(c)) + ";"; }

}  // namespace kiv
