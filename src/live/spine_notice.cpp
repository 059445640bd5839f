#include "live/spine_notice.hpp"

#include "base/id_validate.hpp"
#include "base/text.hpp"

namespace kiv {

std::optional<std::string_view> extract_psyche_dead_id(std::string_view text) {
  auto at = text.find(PSYCHE_DEAD_PREFIX);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + PSYCHE_DEAD_PREFIX.size());
  // The closing "</EVENT>" of a wrapped notice, or the "<br>" of an escaped
  // line feed, ends the id.
  rest = trim_unicode(rest.substr(0, rest.find_first_of("<\n")));
  if (rest.empty() || rest.size() > MAX_PSYCHE_ID_BYTES || !validate_id_chars(rest)) return std::nullopt;
  return rest;
}

std::string psyche_dead_notice(const PerchId& psyche_id) { return std::string(PSYCHE_DEAD_PREFIX) + psyche_id.str(); }

}  // namespace kiv
