/*
 * Splits a payload into live and project slices by finding each tag's first opener and the first
 * closer after it, then trimming the body between them.
 */
#include "base/two_slice.hpp"

#include "base/text.hpp"

namespace kiv {

std::optional<std::string> extract_tag(const std::string& text, const std::string& tag) {
  const std::string opener = "<" + tag + ">";
  const std::string closer = "</" + tag + ">";
  size_t open = text.find(opener);
  if (open == std::string::npos) return std::nullopt;
  size_t body = open + opener.size();
  size_t close = text.find(closer, body);
  if (close == std::string::npos) return std::nullopt;
  return std::string(trim_unicode(std::string_view(text).substr(body, close - body)));
}

TwoSlice parse_two_slice(const std::string& payload) {
  TwoSlice slices{extract_tag(payload, "live-context"), extract_tag(payload, "project-context")};
  // The whole payload becomes the live slice only when both tags are missing; if one tag is
  // present, the other stays absent.
  if (!slices.live && !slices.project) slices.live = std::string(trim_unicode(payload));
  return slices;
}

}  // namespace kiv
