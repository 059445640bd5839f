#include "base/event_escape.hpp"

#include <utility>

#include "base/text.hpp"

namespace kiv {
namespace {

using Step = std::pair<std::string_view, std::string_view>;

// "&amp;" is decoded last, so that a literal entity such as "&amp;lt;" comes
// back as the text "&lt;".
constexpr Step BODY_UNESCAPE[] = {{"<br>", "\n"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}};
constexpr Step ATTR_UNESCAPE[] = {{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}};

template <size_t N>
std::string unescape(std::string_view text, const Step (&steps)[N]) {
  std::string out(text);
  for (const auto& [from, to] : steps) out = replace_all(out, from, to);
  return out;
}

// Escaping in one pass. Each character is rewritten at most once, which is
// what replacing "&" first and then the others in turn amounts to.
std::string escape(std::string_view text, bool line_feeds) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (char c : text) {
    switch (c) {
      case '&': out.append("&amp;", 5); break;
      case '<': out.append("&lt;", 4); break;
      case '>': out.append("&gt;", 4); break;
      case '"': out.append("&quot;", 6); break;
      case '\n':
        if (line_feeds) {
          out.append("<br>", 4);
          break;
        }
        [[fallthrough]];
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string event_attr_escape(std::string_view value) { return escape(value, false); }

std::string event_body_escape(std::string_view body) { return escape(body, true); }

std::string event_body_unescape(std::string_view encoded) { return unescape(encoded, BODY_UNESCAPE); }

std::string event_attr_unescape(std::string_view encoded) { return unescape(encoded, ATTR_UNESCAPE); }

}  // namespace kiv
