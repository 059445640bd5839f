/*
 * Classifies a perch id by its suffix and maps it to a folder: Self, spine and touch ids go to the
 * flat kivery/<id>, Dazeza and worker ids to kivery/<parent>/nested/<id>. resolve takes the parent
 * from the hint or infers it from the id, and falls back to the flat folder with a line on stderr
 * when neither gives one. resolve_checked first turns raw text into an IdName, then splits
 * failures into an invalid id or a Stop passed on from resolve.
 */
#include "registry/perch_path.hpp"

#include <cstdio>
#include <fmt/format.h>

#include "base/id_validate.hpp"
#include "base/text.hpp"
#include "registry/perch_files.hpp"

namespace kiv {

std::string_view perch_kind_name(PerchKind kind) {
  switch (kind) {
    case PerchKind::Self_: return "Self_";
    case PerchKind::Dazeza: return "Dazeza";
    case PerchKind::Worker: return "Worker";
    case PerchKind::Spine: return "Spine";
    case PerchKind::Touch: return "Touch";
  }
  // Reached only for a value outside the listed enumerators.
  return "Self_";
}

bool nests_under_parent(PerchKind kind) { return kind == PerchKind::Dazeza || kind == PerchKind::Worker; }

namespace perch_path {

PerchKind classify(std::string_view id) {
  // The worker test runs first, so "ab-psyche-w2" is a Worker, not a Dazeza perch.
  if (is_worker_perch(id)) return PerchKind::Worker;
  // The size tests keep the bare suffixes out: "-psyche" alone is a Self_ id.
  if (id.size() > 7 && id.ends_with("-psyche")) return PerchKind::Dazeza;
  if (id.size() > 6 && id.ends_with("-spine")) return PerchKind::Spine;
  if (id.size() > 6 && id.ends_with("-touch")) return PerchKind::Touch;
  return PerchKind::Self_;
}

std::optional<std::string> infer_parent(std::string_view id, PerchKind kind) {
  switch (kind) {
    case PerchKind::Dazeza:
      // Example: "ab-psyche" gives parent "ab".
      if (id.ends_with("-psyche")) return std::string(id.substr(0, id.size() - 7));
      return std::nullopt;
    case PerchKind::Worker:
      // Cuts at the last "-w", matching is_worker_perch: "ab-w3-w12" gives "ab-w3".
      if (is_worker_perch(id)) return std::string(id.substr(0, id.rfind("-w")));
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

PathResult resolve(const IdName& id, const ParentHint& hint) {
  PerchKind kind = classify(id);
  if (!nests_under_parent(kind)) return perch_dir(id);
  const auto inferred = [&]() -> std::optional<IdName> {
    auto parent = infer_parent(id, kind);
    // The parent is the first parent->size() characters of id, taken through leading_part, which
    // may still give absent.
    return parent ? leading_part(id, parent->size()) : std::nullopt;
  };
  // An explicit parent wins and is not checked against the id.
  const std::optional<IdName> parent = hint.explicit_parent ? hint.explicit_parent : inferred();
  if (!parent) {
    // The fallback writes one line to stderr and returns the flat folder, so the caller gets a
    // path rather than an error.
    std::fputs(fmt::format("perch_path: inference failed for id={} kind={}, falling back to flat\n", id,
                           perch_kind_name(kind))
                   .c_str(),
               stderr);
    return perch_dir(id);
  }
  return nested_perch_dir(*parent, id);
}

Result<std::filesystem::path, ResolveError> resolve_checked(std::string_view id, const ParentHint& hint) {
  const auto refuse = [](std::string_view bad) {
    return Err{ResolveError{ResolveError::Kind::InvalidId, "invalid perch id '" + printable(bad) + "'"}};
  };
  auto name = validate_id_chars(id);
  if (!name) return refuse(id);
  auto perch = resolve(*name, hint);
  // A failure from resolve becomes a Stop carrying its message, which is_stop separates from a
  // refused id.
  if (!perch) return Err{ResolveError{ResolveError::Kind::Stop, perch.error().message}};
  return std::move(*perch);
}

PathResult resolve_perch_root(const IdName& id, const ParentHint& hint) { return resolve(id, hint); }
PathResult resolve_info_file(const IdName& id, const ParentHint& hint) {
  // Each of these appends one name to the same resolved folder.
  return joined(resolve(id, hint), "info.json");
}
PathResult resolve_ready_file(const IdName& id, const ParentHint& hint) { return joined(resolve(id, hint), "ready"); }
PathResult resolve_inbox_dir(const IdName& id, const ParentHint& hint) { return joined(resolve(id, hint), "inbox"); }

}  // namespace perch_path

std::optional<InfoJson> read_perch_record_of(const PerchId& perch_id) {
  // The parent comes from the id alone, so a nested perch is found only when it sits under the
  // parent its id names.
  auto folder = perch_path::resolve(perch_id, ParentHint::Infer);
  if (!folder) return std::nullopt;
  return read_perch_record_at(*folder);
}
}  // namespace kiv
