// The file-drop arm, driven through its seam, and the checks of a drop's
// path.
#include "live/wrapper/file_drop_arm.hpp"

#include <gmock/gmock.h>

#include "support/harness.hpp"
#include "support/ids.hpp"

namespace kiv::wrapper {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::StartsWith;

// Returns a fixed outcome from dispatch_drop and records every kind|path pair and every log line,
// so a case sees exactly what the arm passed on and logged.
class Recorder final : public FileDropDispatcher {
 public:
  explicit Recorder(FileDropOutcome answer) : answer_(answer) {}
  FileDropOutcome dispatch_drop(std::string_view kind, std::string_view path) override {
    dispatched.emplace_back(std::string(kind) + "|" + std::string(path));
    return answer_;
  }
  void log_line(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> dispatched;
  std::vector<std::string> lines;

 private:
  FileDropOutcome answer_;
};

// Builds an upper-case file_drop envelope with a sender; kind and path go in unescaped.
std::string event(std::string_view kind, std::string_view path) {
  return "<EVENT type=\"file_drop\" kind=\"" + std::string(kind) + "\" path=\"" + std::string(path) +
         "\" from=\"alice\"></EVENT>";
}

TEST(FileDropArmTest, AFileDropEventIsDispatchedAndItsOutcomeGivenBack) {
  const std::string path = "/home/a/proj/.claude/alice-commune.md";
  // Whatever the dispatcher answers, Miss included, the arm hands back unchanged, after logging
  // the receipt and the dispatch in that order.
  for (FileDropOutcome answer : {FileDropOutcome::Continue, FileDropOutcome::BreakLoop, FileDropOutcome::Miss}) {
    Recorder r(answer);
    EXPECT_EQ(handle_file_drop_arm(r, event("commune", path)), answer) << outcome_name(answer);
    EXPECT_THAT(r.dispatched, ElementsAre("commune|" + path));
    EXPECT_THAT(r.lines, ElementsAre("[FILE-DROP] received file_drop control message",
                                     "[FILE-DROP] dispatching: kind=commune path=" + path));
  }
  // Lower case, and without a sender.
  Recorder r(FileDropOutcome::Continue);
  // Tag and attribute names match in lower case too, and the from attribute is optional.
  EXPECT_EQ(handle_file_drop_arm(r, "<event type=\"file_drop\" kind=\"signoff\" path=\"/p/.claude/a-signoff.md\"></event>"),
            FileDropOutcome::Continue);
  EXPECT_THAT(r.dispatched, ElementsAre("signoff|/p/.claude/a-signoff.md"));
}

TEST(FileDropArmTest, WhatIsNoFileDropGoesOnAsAMessage) {
  // Messages that are not a file_drop, including one that quotes the tag in escaped form, give
  // Miss without any log line.
  for (const std::string& msg : {std::string("<EVENT type=\"msg\" from=\"bob\">hi</EVENT>"),
                                // Quoted in a message's body, the tag is escaped.
                                std::string("<EVENT type=\"msg\" from=\"bob\">&lt;EVENT type=&quot;file_drop&quot; "
                                            "kind=&quot;commune&quot;&gt;</EVENT>")}) {
    Recorder r(FileDropOutcome::Continue);
    EXPECT_EQ(handle_file_drop_arm(r, msg), FileDropOutcome::Miss);
    EXPECT_THAT(r.lines, IsEmpty());
  }
  // A file_drop whose path fails the checks or whose kind is unknown is logged with the whole
  // message's byte length and given back as Miss, nothing dispatched, so the message goes on to
  // ordinary message handling.
  for (const std::string& msg : {event("commune", "/etc/passwd"), event("rogue", "/p/.claude/a-rogue.md"),
                                event("commune", "/p/notes/a-commune.md")}) {
    Recorder r(FileDropOutcome::Continue);
    EXPECT_EQ(handle_file_drop_arm(r, msg), FileDropOutcome::Miss) << msg;
    EXPECT_THAT(r.dispatched, IsEmpty());
    EXPECT_THAT(r.lines, ElementsAre("[FILE-DROP] received file_drop control message",
                                     "[FILE-DROP] payload parse failed (body_len=" + std::to_string(msg.size()) +
                                         "); falling through to MSG dispatch"));
  }
}

TEST(FileDropArmTest, OnlyTheSelfsOwnCanonicalDropPathIsAccepted) {
  TempDir dir;
  // The temporary folder is canonicalised first, because a good path must itself be canonical to
  // be accepted.
  const fs::path project = fs::canonical(dir.path()) / "proj";
  fs::create_directories(project / ".claude");
  fs::create_directories(project / "notes");
  fs::create_directories(project / "linked-parent");
  // A link back to the project gives a second, non-canonical route to the same drop file.
  fs::create_symlink(project, project / "linked-parent" / "proj");
  const std::string good = (project / ".claude" / "alice-commune.md").string();
  // drop_path_refusal gives nullopt for an accepted path and otherwise a reason starting with a
  // fixed phrase. The file name must be the Self's id, a dash, the kind and .md, in a folder named
  // .claude.
  EXPECT_EQ(drop_path_refusal("alice", "commune", good), std::nullopt);
  EXPECT_EQ(drop_path_refusal("alice", "signoff", (project / ".claude" / "alice-signoff.md").string()), std::nullopt);

  struct Case {
    std::string path;
    std::string reason;
  };
  // The reasons show which check wins: dot components are refused as such, a Windows-style path is
  // refused for its backslashes rather than for being relative, and a doubled slash is refused as
  // not canonical.
  const Case cases[] = {
      {(project / ".claude" / ".." / ".claude" / "alice-commune.md").string(), "dot component"},
      {(project / "." / ".claude" / "alice-commune.md").string(), "dot component"},
      {(project / "linked-parent" / "proj" / ".claude" / "alice-commune.md").string(), "not canonical"},
      {(project / ".claude" / "bob-commune.md").string(), "not this Self's drop file"},
      {(project / ".claude" / "alice-signoff.md").string(), "not this Self's drop file"},
      {(project / "notes" / "alice-commune.md").string(), "folder not named .claude"},
      {"/etc/passwd", "folder not named .claude"},
      {"C:\\proj\\.claude\\alice-commune.md", "backslash in path"},
      {project.string() + "/.claude\\alice-commune.md", "backslash in path"},
      {"proj/.claude/alice-commune.md", "not absolute"},
      {project.string() + "//.claude/alice-commune.md", "not canonical"},
  };
  for (const Case& c : cases)
    EXPECT_THAT(drop_path_refusal("alice", "commune", c.path), Optional(StartsWith(c.reason))) << c.path;

  // The folder itself a link to a .claude folder.
  fs::create_directories(project / "other" / ".claude");
  fs::create_directories(project / "via");
  // Even a folder that is really named .claude is refused when it is reached through a link.
  fs::create_symlink(project / "other" / ".claude", project / "via" / ".claude");
  EXPECT_THAT(drop_path_refusal("alice", "commune", (project / "via" / ".claude" / "alice-commune.md").string()),
              Optional(StartsWith("not canonical")));
}

TEST(FileDropArmTest, TheSubjectOfARoutedCommune) {
  // The subject is the first line that is not blank, trimmed. A blank or empty body gives
  // "commune-inbound". The cut is 80 characters, not bytes: 100 two-byte characters (200 bytes)
  // keep 80 characters, 160 bytes, and 200 'a' keep 80.
  EXPECT_EQ(commune_subject("\n   \n  Shipped the parser  \nmore"), "Shipped the parser");
  EXPECT_EQ(commune_subject(" \n\t\n"), "commune-inbound");
  EXPECT_EQ(commune_subject(""), "commune-inbound");
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\u00e9";
  EXPECT_EQ(commune_subject(wide), wide.substr(0, 160));
  EXPECT_EQ(commune_subject(std::string(200, 'a')), std::string(80, 'a'));
}

TEST(FileDropArmTest, AnUntaggedCommuneIsNotRouted) {
  // A body with no complete slice, whether plain prose or an opener without its closer, routes
  // nothing.
  EXPECT_EQ(route_inbound_commune_body(testing::agent_id("alice"), "just prose, no slices", "direct"), std::nullopt);
  EXPECT_EQ(route_inbound_commune_body(testing::agent_id("alice"), "<live-context>\nopen only", "direct"),
            std::nullopt);
}

}  // namespace
}  // namespace kiv::wrapper
