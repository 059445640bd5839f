/*
 * Tests how perch ids are classified into kinds and how an id plus a parent hint resolves to its
 * folder and files under the kivery directory. Classification rows cover the accepted suffixes and
 * many near misses. Resolution rows show which kinds nest under a parent and when an explicit
 * parent overrides the inferred one.
 */
#include <gmock/gmock.h>

#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "registry/perch_path.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"

namespace kiv {
namespace {

TEST(PerchPathTest, Classify) {
  struct Row {
    const char* id;
    PerchKind kind;
  };
  // Suffixes are case-sensitive and need a non-empty prefix; "-w" must be followed by digits only,
  // leading zeros allowed, and the last suffix decides, so "ada-w1-wz" is a Self_.
  const Row rows[] = {
      {"ada", PerchKind::Self_},        {"ada-psyche", PerchKind::Dazeza}, {"ada-spine", PerchKind::Spine},
      {"ada-touch", PerchKind::Touch},  {"ada-w0", PerchKind::Worker},     {"ada-w1", PerchKind::Worker},
      {"ada-w42", PerchKind::Worker},   {"ada-w07", PerchKind::Worker},    {"ada-psyche-w1", PerchKind::Worker},
      {"-w1", PerchKind::Self_},        {"ada-w", PerchKind::Self_},       {"ada-wx", PerchKind::Self_},
      {"ada-w1-wz", PerchKind::Self_},  {"-psyche", PerchKind::Self_},     {"-spine", PerchKind::Self_},
      {"ada-PSYCHE", PerchKind::Self_}, {"ada-W1", PerchKind::Self_},      {"", PerchKind::Self_},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(perch_path::classify(row.id), row.kind) << row.id;
    // is_worker_perch must agree with classify on every row.
    EXPECT_EQ(perch_path::classify(row.id) == PerchKind::Worker, is_worker_perch(row.id)) << row.id;
  }
  EXPECT_TRUE(nests_under_parent(PerchKind::Dazeza));
  EXPECT_TRUE(nests_under_parent(PerchKind::Worker));
  EXPECT_FALSE(nests_under_parent(PerchKind::Self_));
  EXPECT_FALSE(nests_under_parent(PerchKind::Spine));
  EXPECT_FALSE(nests_under_parent(PerchKind::Touch));
  EXPECT_EQ(perch_kind_name(PerchKind::Self_), "Self_");
  EXPECT_EQ(perch_kind_name(PerchKind::Dazeza), "Dazeza");
}

TEST(PerchPathTest, Resolve) {
  testing::KivHome home;
  auto env = home.activate();
  const auto k = kivery_dir().value();
  struct Row {
    const char* id;
    ParentHint hint;
    std::filesystem::path expected;
  };
  // Only Dazeza and Worker ids nest under a parent; an explicit parent replaces the inferred one
  // for them and is ignored for Self_, Spine and Touch.
  const Row rows[] = {
      {"ada", ParentHint::Infer, "ada"},
      {"ada-spine", ParentHint::Infer, "ada-spine"},
      {"ada-touch", ParentHint::Infer, "ada-touch"},
      {"ada-psyche", ParentHint::Infer, "ada/nested/ada-psyche"},
      {"ada-w42", ParentHint::Infer, "ada/nested/ada-w42"},
      {"ada-psyche-w1", ParentHint::Infer, "ada-psyche/nested/ada-psyche-w1"},
      {"ada-psyche", ParentHint::Explicit(testing::id_name("ada")), "ada/nested/ada-psyche"},
      {"ada-w42", ParentHint::Explicit(testing::id_name("ada")), "ada/nested/ada-w42"},
      {"ada-psyche", ParentHint::Explicit(testing::id_name("mira")), "mira/nested/ada-psyche"},
      {"ada", ParentHint::Explicit(testing::id_name("mira")), "ada"},
      {"ada-spine", ParentHint::Explicit(testing::id_name("mira")), "ada-spine"},
      {"ada-touch", ParentHint::Explicit(testing::id_name("mira")), "ada-touch"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(perch_path::resolve(testing::id_name(row.id), row.hint).value(), k / row.expected) << row.id;
  EXPECT_EQ(perch_path::resolve_info_file(testing::id_name("ada"), ParentHint::Infer).value(), k / "ada" / "info.json");
  EXPECT_EQ(perch_path::resolve_perch_root(testing::id_name("ada-touch"), ParentHint::Infer).value(), k / "ada-touch");
  EXPECT_EQ(
      perch_path::resolve_inbox_dir(testing::id_name("ada-w7"), ParentHint::Explicit(testing::id_name("ada"))).value(),
      k / "ada/nested/ada-w7/inbox");
  EXPECT_EQ(
      perch_path::resolve_ready_file(testing::id_name("ada-psyche"), ParentHint::Explicit(testing::id_name("ada")))
          .value(),
      k / "ada/nested/ada-psyche/ready");
  // The kivery directory sits directly under the activated home.
  EXPECT_EQ(k, home.home() / "kivery");
  // Resolving paths creates no folders.
  EXPECT_FALSE(std::filesystem::exists(k / "ada"));
  EXPECT_EQ(perch_path::infer_parent("ada-psyche", PerchKind::Dazeza), "ada");
  EXPECT_EQ(perch_path::infer_parent("ada-w3", PerchKind::Worker), "ada");
  EXPECT_EQ(perch_path::infer_parent("ada", PerchKind::Self_), std::nullopt);
}

}  // namespace
}  // namespace kiv
