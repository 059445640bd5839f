/*
 * Checks that ids hold only ASCII letters, digits, '_' and '-' within a per-type byte bound, and
 * the error texts for ids that fail. Every check goes through in_alphabet, which refuses an empty
 * id. Derived ids append a fixed suffix to an id that has already passed a check. When the suffix
 * provably keeps the result within a perch id's 200 bytes, the derived id is unwrapped without a
 * further test. psyche_perch_id_of returns absent instead, because a perch id plus the suffix can
 * pass that bound.
 */
#include "base/id_validate.hpp"

#include <ostream>

#include "base/text.hpp"

namespace kiv {

std::string InvalidAgentId::display() const {
  // The id comes from outside and is echoed to a terminal.
  return "invalid agent_id '" + printable(id) + "': must match [A-Za-z0-9_-]{1,64}";
}

std::string InvalidPerchId::display() const {
  return "invalid perch id '" + printable(id) + "': must match [A-Za-z0-9_-]{1," +
         std::to_string(MAX_PERCH_ID_BYTES) + "}";
}

std::string InvalidSessionId::display() const {
  return "invalid session id '" + printable(id) + "': must match [A-Za-z0-9_-]{1," +
         std::to_string(MAX_SESSION_ID_BYTES) + "}";
}

namespace {

bool in_alphabet(std::string_view text) {
  // An empty id fails here, so every checked id holds at least one byte.
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<IdName> validate_id_chars(std::string_view text) {
  if (!in_alphabet(text)) return std::nullopt;
  return IdName(std::string(text));
}

std::ostream& operator<<(std::ostream& out, const IdName& id) { return out << id.str(); }

Result<AgentId, InvalidAgentId> validate_agent_id(std::string_view id) {
  // The length is tested before the characters. A 65-letter id fails even though each of its
  // characters is allowed.
  if (id.size() > MAX_AGENT_ID_BYTES || !in_alphabet(id)) return Err{InvalidAgentId{std::string(id)}};
  return AgentId(std::string(id));
}

Result<PerchId, InvalidPerchId> validate_perch_id(std::string_view id) {
  if (id.size() > MAX_PERCH_ID_BYTES || !in_alphabet(id)) return Err{InvalidPerchId{std::string(id)}};
  return PerchId(std::string(id));
}

// The suffix keeps the alphabet, and 64 + 7 bytes stay within a perch id's.
static_assert(MAX_AGENT_ID_BYTES + std::string_view("-psyche").size() <= MAX_PERCH_ID_BYTES);
// At most 64 + 7 bytes, within 200 (as the static_assert above states), so value() always finds a
// perch id.
PerchId psyche_id_of(const AgentId& self) { return psyche_perch_id_of(self).value(); }
IdName psyche_id_of(const IdName& self) { return IdName(self.str() + "-psyche"); }
// At most 64 + 6 bytes, so the checks here and in touch_id_of always pass.
PerchId spine_id_of(const AgentId& self) { return validate_perch_id(self.str() + "-spine").value(); }
PerchId touch_id_of(const AgentId& self) { return validate_perch_id(self.str() + "-touch").value(); }

std::optional<PerchId> psyche_perch_id_of(const PerchId& self) {
  // A perch id may hold up to 200 bytes. A 195-byte id gives 202 bytes here, fails the check and
  // yields absent.
  auto psyche = validate_perch_id(self.str() + "-psyche");
  if (!psyche) return std::nullopt;
  return std::move(*psyche);
}

std::optional<IdName> leading_part(const IdName& id, std::size_t length) {
  // For "ab-psyche", length 2 gives "ab". Length 0 or 9 gives absent.
  if (length == 0 || length >= id.str().size()) return std::nullopt;
  return IdName(id.str().substr(0, length));
}

Result<void, InvalidSessionId> validate_session_id(std::string_view id) {
  if (id.size() > MAX_SESSION_ID_BYTES || !in_alphabet(id)) return Err{InvalidSessionId{std::string(id)}};
  return {};
}

}  // namespace kiv
