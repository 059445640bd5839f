#pragma once
// Perch kinds read from an id, and the one mapping of an id to its flat or
// nested perch folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/id_validate.hpp"
#include "registry/home.hpp"
#include "registry/records.hpp"

namespace kiv {

// Self_ (a plain id), Dazeza (<self>-psyche), Worker (<self>-w<N>), Spine
// (<id>-spine), Touch (<id>-touch).
enum class PerchKind { Self_, Dazeza, Worker, Spine, Touch };

std::string_view perch_kind_name(PerchKind kind);
// Dazeza and worker perches live in their parent's `nested` folder.
bool nests_under_parent(PerchKind kind);

// How a nesting perch finds its parent: inferred from its id, or given.
struct ParentHint {
  std::optional<IdName> explicit_parent;

  static const ParentHint Infer;
  static ParentHint Explicit(IdName parent) { return ParentHint{std::move(parent)}; }
};
inline const ParentHint ParentHint::Infer{};

namespace perch_path {

PerchKind classify(std::string_view id);
std::optional<std::string> infer_parent(std::string_view id, PerchKind kind);
// kivery/<id> for Self, spine and touch perches; kivery/<parent>/nested/<id>
// for Dazeza and worker perches. Creates no perch folder.
PathResult resolve(const IdName& id, const ParentHint& hint);

// Why an id from outside has no perch folder.
struct ResolveError {
  enum class Kind { InvalidId, Stop };
  Kind kind = Kind::InvalidId;
  std::string message;  // "invalid perch id '<id>'", or the Stop's message

  bool is_stop() const { return kind == Kind::Stop; }
};

// The same for an id from outside that is still text (the transport's): refused
// unless it is a name of the id alphabet, of any length, so that no text can
// lead outside the kivery folder.
Result<std::filesystem::path, ResolveError> resolve_checked(std::string_view id, const ParentHint& hint);
PathResult resolve_perch_root(const IdName& id, const ParentHint& hint);
PathResult resolve_info_file(const IdName& id, const ParentHint& hint);
PathResult resolve_ready_file(const IdName& id, const ParentHint& hint);
PathResult resolve_inbox_dir(const IdName& id, const ParentHint& hint);

}  // namespace perch_path

// The record of a perch id, read afresh (`read_perch_record_at`) (its folder
// inferred from the id).
std::optional<InfoJson> read_perch_record_of(const PerchId& perch_id);

}  // namespace kiv
