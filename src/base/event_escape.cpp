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

constexpr bool is_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

// The lead byte of every C1 control character in UTF-8 (U+0080..U+009F
// are C2 80..C2 9F).
constexpr unsigned char C1_LEAD = 0xC2;

// "&#<n>;" of a control character back to the character; any other
// reference stays as it is.
std::string decode_control_references(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "&#") == 0) {
      const size_t semi = text.find(';', i + 2);
      if (semi != std::string_view::npos && semi - i - 2 <= 3) {
        auto code = parse_decimal(text.substr(i + 2, semi - i - 2), 0x9f);
        if (code && (*code < 0x20 || *code == 0x7f)) {
          out.push_back(static_cast<char>(*code));
          i = semi + 1;
          continue;
        }
        if (code && *code >= 0x80) {
          out.push_back(static_cast<char>(C1_LEAD));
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

// What one character becomes: a body (`body` true) also has its line breaks
// and control characters rewritten; an attribute value keeps them. Empty
// for a character that stays as it is.
std::string_view entity_of(char c, bool body) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\n':
    case '\r': return body ? "<br>" : "";
    default: return "";
  }
}

// What is escaped: an attribute value as it is, an attribute value of a
// line (its control characters too), a body, or a plain text's control
// characters alone.
enum class Escaped { Attr, LineAttr, Body, Controls };

// Which bytes escaping rewrites: in an attribute value the four that have
// entities, in a line's attribute value and in a body also every control
// character but the tab, in a plain text only those. The controls include
// the C1 ones, whose lead byte is looked at with the byte after it.
struct Rewritten {
  bool in_attr[256] = {};
  bool in_line[256] = {};
  bool controls[256] = {};
};

constexpr Rewritten make_rewritten() {
  Rewritten table;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    table.controls[b] = is_control(c) || b == C1_LEAD;
    table.in_attr[b] = c == '&' || c == '<' || c == '>' || c == '"';
    table.in_line[b] = table.in_attr[b] || table.controls[b];
  }
  return table;
}

constexpr Rewritten REWRITTEN = make_rewritten();

const bool* rewritten_in(Escaped what) {
  switch (what) {
    case Escaped::Attr: return REWRITTEN.in_attr;
    case Escaped::Controls: return REWRITTEN.controls;
    case Escaped::LineAttr:
    case Escaped::Body: break;
  }
  return REWRITTEN.in_line;
}



// Counts the bytes appended to it instead of keeping them.
struct ByteCount {
  std::size_t bytes = 0;
  void append(std::string_view text) { bytes += text.size(); }
};

// Escaping in one pass from `pos`, taking at least `most` bytes of the
// text (or all that is left), into `out` (a string, or a ByteCount);
// returns where it stopped. Each character is rewritten at most once, which
// is what replacing "&" first and then the others in turn amounts to. Runs
// of characters that stay go out whole; a long body is escaped several
// times over when it is printed, so the scan for them is a table look per
// byte.
template <class Out>
std::size_t escape_range(Out& out, std::string_view text, std::size_t pos, std::size_t most, Escaped what) {
  const bool body = what == Escaped::Body;
  const bool* rewritten = rewritten_in(what);
  const char* data = text.data();
  const std::size_t end = most >= text.size() - pos ? text.size() : pos + most;
  std::size_t i = pos;
  while (i < end) {
    std::size_t plain = i;
    while (plain < end && !rewritten[static_cast<unsigned char>(data[plain])]) ++plain;
    out.append(std::string_view(data + i, plain - i));
    i = plain;
    if (i == end) break;
    if (const auto c1 = c1_control_at(text, i)) {
      // Its two bytes together, never split between two pieces.
      out.append(character_reference(*c1));
      i += 2;
      continue;
    }
    const char c = data[i++];
    const std::string_view entity = entity_of(c, body);
    if (!entity.empty()) {
      // One break for CR LF, as for a lone CR or LF; the pair is never
      // split between two pieces.
      if (c == '\r' && i < text.size() && data[i] == '\n') ++i;
      out.append(entity);
    } else if (static_cast<unsigned char>(c) == C1_LEAD) {
      out.append(std::string_view(&c, 1));  // a character of U+00A0..U+00BF
    } else {
      out.append(control_reference(c));
    }
  }
  return i;
}

std::string escape(std::string_view text, Escaped what) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  escape_range(out, text, 0, text.size(), what);
  return out;
}

}  // namespace

std::string event_attr_escape(std::string_view value) { return escape(value, Escaped::Attr); }

std::string line_attr_escape(std::string_view value) { return escape(value, Escaped::LineAttr); }

std::string control_characters_escape(std::string_view text) { return escape(text, Escaped::Controls); }

std::string event_body_escape(std::string_view body) { return escape(body, Escaped::Body); }

std::size_t event_body_escape_into(std::string& out, std::string_view body, std::size_t pos, std::size_t most) {
  return escape_range(out, body, pos, most, Escaped::Body);
}

std::size_t event_body_escaped_size(std::string_view body) {
  ByteCount count;
  escape_range(count, body, 0, body.size(), Escaped::Body);
  return count.bytes;
}

std::string event_body_unescape(std::string_view encoded) { return unescape(encoded, BODY_UNESCAPE); }

std::string event_attr_unescape(std::string_view encoded) { return unescape(encoded, ATTR_UNESCAPE); }

bool holds_control_characters(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (is_control(text[i]) || c1_control_at(text, i)) return true;
  return false;
}

std::string character_reference(unsigned code) { return "&#" + std::to_string(code) + ";"; }

std::string control_reference(char c) { return character_reference(static_cast<unsigned char>(c)); }

}  // namespace kiv
