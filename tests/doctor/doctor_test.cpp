// `doctor` through the real binary in temporary homes: the rows of an empty
// home, and of a damaged one before, during and after --fix.
#include "doctor/doctor.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <map>

#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "store/sync_settings.hpp"
#include "store/tracked.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/store_support.hpp"
#include "support/transport_support.hpp"
#include "transport/spool.hpp"
#include "transport/sqlite.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::write_file;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// One report line, split into its bracketed status, its name and its detail.
struct Row {
  std::string status;
  std::string name;
  std::string detail;
  bool operator==(const Row&) const = default;
  // Lets gmock print a failing row in the report's own form.
  friend std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "[" << r.status << "] " << r.name << ": " << r.detail;
  }
};

// A parsed doctor run: the rows and count line before the "after --fix:" marker, and the
// re-check's rows and count line after it.
struct Report {
  int exit_code = -1;
  std::vector<Row> rows;
  std::string counts;
  bool has_after = false;
  std::vector<Row> after;
  std::string after_counts;
  std::string err;

  // Rows whose name starts with the prefix, in report order; used for grouped names such as perch:
  // and spool:.
  std::vector<Row> named(std::string_view prefix) const {
    std::vector<Row> out;
    for (const Row& r : rows)
      if (r.name.starts_with(prefix)) out.push_back(r);
    return out;
  }
  // The first row whose name matches exactly, or nullopt.
  std::optional<Row> row(std::string_view name) const {
    for (const Row& r : rows)
      if (r.name == name) return r;
    return std::nullopt;
  }
};

// Lines starting with [ become rows; any other line is taken as the count line of the current
// section, so a later such line replaces an earlier one.
Report parse_report(const testing::RunResult& run) {
  Report report{run.exit_code, {}, {}, false, {}, {}, run.err};
  std::istringstream in(run.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "after --fix:") {
      report.has_after = true;
      continue;
    }
    // Once the marker has been seen, every later line belongs to the re-check.
    auto& rows = report.has_after ? report.after : report.rows;
    if (line.starts_with("[")) {
      // The name ends at the first ": " after the status, so a name may contain a lone colon but
      // not ": ". For example, "[warn] perch:stale: stale (pid + parent_pid dead)" gives status
      // warn, name perch:stale and detail stale (pid + parent_pid dead).
      const auto close = line.find("] ");
      const auto colon = line.find(": ", close + 2);
      rows.push_back({line.substr(1, close - 1), line.substr(close + 2, colon - close - 2), line.substr(colon + 2)});
    } else {
      (report.has_after ? report.after_counts : report.counts) = line;
    }
  }
  return report;
}

// Every file under the home with its bytes.
using Snapshot = std::map<std::string, std::string>;
// Maps each regular file's path to its full contents; folders and modification times are not
// captured, which is why FolderState exists.
Snapshot snapshot(const fs::path& root) {
  Snapshot files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files[entry.path().string()] = testing::read_file(entry.path());
  return files;
}
// The files that came, went or changed.
std::vector<std::string> changed(const Snapshot& before, const Snapshot& after) {
  // First the paths that went or whose bytes differ, then the paths new in after.
  std::vector<std::string> out;
  for (const auto& [path, bytes] : before)
    if (auto it = after.find(path); it == after.end() || it->second != bytes) out.push_back(path);
  for (const auto& [path, bytes] : after)
    if (!before.count(path)) out.push_back(path);
  return out;
}

// The home tree as a session leaves it, so that the layout row passes.
void make_layout() {
  // Each accessor is called for its effect of making the folder; an ASSERT in a void helper
  // returns only from the helper, not from the test.
  for (auto folder : {kivery_dir(), status_dir(), pulse_dir(), logs_dir(), psyche_dir()}) ASSERT_TRUE(folder.ok());
}

// Same fixture layout as the cleanup tests: env is declared before the paths so that the home is
// active when they resolve.
class DoctorTest : public ::testing::Test {
 protected:
  testing::KivHome home;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env = home.activate();
  fs::path kivery = kivery_dir().value();
  fs::path status = status_dir().value();
  void SetUp() override { make_layout(); }

  // KIV and LIVE are given placeholder values so that the env vars row passes in every test built
  // on this fixture.
  Report doctor(bool fix = false) {
    std::vector<std::string> args{"doctor"};
    if (fix) args.push_back("--fix");
    return parse_report(home.run(args, {.env = {{"KIV", "/k"}, {"LIVE", "/l"}}}));
  }
  // Backdates a path's modification time; used to move orphan folders past their grace.
  static void age(const fs::path& path, std::chrono::seconds by) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - by);
  }
  // Adds the given number of pending messages from bob, each body being body_bytes x characters;
  // spooling also creates the folder and spool when they are missing.
  static void spool(const fs::path& perch, int rows, std::size_t body_bytes = 1) {
    for (int i = 0; i < rows; ++i) ASSERT_TRUE(spool_message_at(perch, "bob", std::string(body_bytes, 'x')).ok());
  }
  fs::path nested(std::string_view self, std::string_view id) { return kivery / self / "nested" / id; }
};

// A fresh home with no layout and neither KIV nor LIVE set: the layout row is the only fail, which
// gives exit code 1, while the env row only warns.
TEST_F(DoctorTest, AnEmptyHomeFailsOnlyOnItsLayout) {
  testing::KivHome fresh;
  auto run = fresh.spec({"doctor"});
  run.env_remove = {"KIV", "LIVE"};
  // Built from a raw spec so that KIV and LIVE can be removed instead of set.
  const Report r = parse_report(testing::finished_run(platform::run_child(run), "kiv"));
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_GE(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[0], (Row{"fail", "qor layout", "missing: kivery, psyches/tracked, pulses, status, logs_latest"}));
  EXPECT_EQ(r.rows[1], (Row{"warn", "env vars",
                            "missing: $KIV, $LIVE (restart Claude Code to re-run the SessionStart hook)"}));
  EXPECT_THAT(r.rows, Contains(Row{"pass", "stale perches", "0 active, 0 stale"}));
  EXPECT_THAT(r.rows, Contains(Row{"pass", "orphan dirs", "no orphan perch directories detected"}));
  EXPECT_THAT(r.rows, Contains(Row{"pass", "registry", "no registry database (normal if never used TCP)"}));
  EXPECT_THAT(r.rows, Contains(Row{"pass", "pid files", "0 wrapper pid files, all alive"}));
  EXPECT_THAT(r.rows, Contains(Row{"pass", "spool capacity", "all spools within limits"}));
  EXPECT_THAT(r.rows, Contains(Row{"pass", "tracked", "not yet initialized (will auto-init on first commune/signoff)"}));
  EXPECT_THAT(r.rows, Contains(Row{"warn", "sync",
                                   "not configured — run /psyche-sync-setup to enable cross-machine sync"}));
  EXPECT_THAT(r.rows, Contains(Row{"pass", "duplicate perches", "no flat+nested duplicates detected"}));
  EXPECT_THAT(r.rows, Contains(Row{"pass", "orphan psyches", "all psyche perches have a present parent Self"}));
  EXPECT_THAT(r.rows, Contains(Row{"pass", "orphan workers", "no orphan worker perches detected"}));
  // Twelve rows, matching the 9 pass, 2 warn and 1 fail of the count line.
  EXPECT_EQ(r.rows.size(), 12u);
  EXPECT_EQ(r.counts, "9 pass, 2 warn, 1 fail");
  EXPECT_FALSE(r.has_after);
}

// A variable that is present but empty counts as set: KIV empty with LIVE set passes.
TEST_F(DoctorTest, EnvironmentVariablesCountAsSetEvenWhenEmpty) {
  struct Case {
    std::optional<std::string> kiv, live;
    Row row;
  };
  const std::string hint = " (restart Claude Code to re-run the SessionStart hook)";
  for (const Case& c : {Case{"", "/l", {"pass", "env vars", "$KIV and $LIVE both set"}},
                        {std::nullopt, "/l", {"warn", "env vars", "missing: $KIV" + hint}},
                        {"/k", std::nullopt, {"warn", "env vars", "missing: $LIVE" + hint}}}) {
    auto spec = home.spec({"doctor"});
    // A value sets the variable in the child; nullopt removes it from the inherited environment.
    for (const auto& [name, value] : {std::pair{"KIV", c.kiv}, std::pair{"LIVE", c.live}}) {
      if (value)
        spec.env.emplace_back(name, *value);
      else
        spec.env_remove.emplace_back(name);
    }
    // The env vars row comes second, after the layout row.
    EXPECT_EQ(parse_report(testing::finished_run(platform::run_child(spec), "kiv")).rows.at(1), c.row);
  }
}

// Checks which perch folders count as stale or orphaned, that a look without --fix writes nothing,
// and what --fix removes or keeps.
TEST_F(DoctorTest, PerchFoldersAreJudgedAndOnlyFixRepairsThem) {
  // A stale perch (dead pid, dead parent), one whose pid is the text "BUSY",
  // corrupt and binary records with `ready`, and a live one.
  testing::write_perch(kivery / "stale", {.pid = testing::dead_pid()});
  testing::write_perch(kivery / "busy", {.pid = PidValue::text("BUSY")});
  write_file(kivery / "corrupt" / "info.json", "{\"kiv_id\":");
  write_file(kivery / "corrupt" / "ready", "");
  write_file(kivery / "binary" / "info.json", std::string("\xff\x00\x01", 3));
  write_file(kivery / "binary" / "ready", "");
  testing::write_perch(kivery / "alive", {.pid = platform::current_pid()});
  // Orphans without a record: inside and past the grace, one a wrapper
  // vouches for, one holding messages that wait for an id not yet
  // listening, a nested one.
  fs::create_directories(kivery / "fresh-orphan");
  fs::create_directories(kivery / "old-orphan");
  // Backdating by 61 s moves old-orphan past the orphan grace, while fresh-orphan, just made,
  // stays inside it.
  age(kivery / "old-orphan", 61s);
  fs::create_directories(kivery / "ward");
  age(kivery / "ward", 3600s);
  // The wrapper pid file names this test process, which is alive, so ward is not an orphan despite
  // its age.
  write_file(status / ".psyche-wrapper-ward.pid", std::to_string(platform::current_pid()) + "\n");
  // waiting has no record, but its pending messages keep it from being an orphan.
  spool(kivery / "waiting", 2);
  age(kivery / "waiting", 3600s);
  testing::write_perch(kivery / "ada", {.pid = platform::current_pid()});
  // ada-w3 has a ready marker but no info.json, under an ada that has a live record.
  write_file(nested("ada", "ada-w3") / "ready", "");
  age(nested("ada", "ada-w3"), 3600s);
  // Snapshot of every file, to prove that a look without --fix writes nothing.
  const auto before = snapshot(home.home());

  const Report look = doctor();
  EXPECT_THAT(changed(before, snapshot(home.home())), IsEmpty()) << "a run without --fix changed the home";
  // An unreadable record, a text pid and a missing record all count as stale. stale gets a second
  // row as an offline self perch that is kept, and ada-w3 appears both as stale and as a nested
  // orphan.
  EXPECT_THAT(look.named("perch:"),
              AllOf(Contains(Row{"warn", "perch:stale", "stale (pid + parent_pid dead)"}),
                    Contains(Row{"warn", "perch:busy", "stale (pid + parent_pid dead)"}),
                    Contains(Row{"warn", "perch:corrupt", "stale (pid + parent_pid dead)"}),
                    Contains(Row{"warn", "perch:binary", "stale (pid + parent_pid dead)"}),
                    Contains(Row{"warn", "perch:ada-w3", "stale (pid + parent_pid dead)"}),
                    Contains(Row{"warn", "perch:old-orphan", "orphan top-level dir (pass --fix to GC)"}),
                    Contains(Row{"warn", "perch:ada-w3", "orphan nested perch (pass --fix to GC)"}),
                    Contains(Row{"warn", "perch:stale", "OFFLINE self perch (persists per D-05)"})));
  // None of the protected folders may be called an orphan in any of its rows.
  for (const char* kept : {"perch:alive", "perch:fresh-orphan", "perch:ward", "perch:waiting"})
    for (const Row& r : look.named(kept)) EXPECT_THAT(r.detail, Not(HasSubstr("orphan"))) << r;
  // When there are individual orphan rows, the summary orphan dirs row is left out.
  EXPECT_THAT(look.rows, Not(Contains(::testing::Field(&Row::name, "orphan dirs"))));

  // --fix removes stale ready markers and deletes the old top-level orphan, naming it on stderr.
  const Report fixed = doctor(true);
  EXPECT_THAT(fixed.rows, AllOf(Contains(Row{"warn", "perch:stale", "stale -- removed ready file"}),
                                Contains(Row{"warn", "perch:ada-w3", "stale -- removed ready file"}),
                                Contains(Row{"warn", "perch:old-orphan", "cleaned (top-level orphan removed)"})));
  EXPECT_THAT(fixed.err, HasSubstr("CLEANED:old-orphan (orphan top-level — dir removed)"));
  // Check 3 took the nested worker's `ready` away just now, so check 4 of
  // the same run finds it within the grace; once past it, it is an orphan.
  age(nested("ada", "ada-w3"), 3600s);
  const Report later = doctor(true);
  EXPECT_THAT(later.rows, Contains(Row{"warn", "perch:ada-w3", "soft-cleaned (nested — preserved info.json/spool.db)"}));
  EXPECT_THAT(later.err, HasSubstr("SOFT-CLEANED:ada-w3 (nested orphan — data preserved)"));
  // A stale perch keeps info.json; only its ready marker goes.
  EXPECT_FALSE(fs::exists(kivery / "stale" / "ready"));
  EXPECT_TRUE(fs::exists(kivery / "stale" / "info.json"));
  EXPECT_TRUE(fs::exists(kivery / "alive" / "ready"));
  EXPECT_FALSE(fs::exists(kivery / "old-orphan"));
  EXPECT_FALSE(fs::exists(nested("ada", "ada-w3") / "ready"));
  EXPECT_TRUE(fs::exists(nested("ada", "ada-w3")));
  // The protected folders survive both --fix runs, and waiting's two messages are still pending.
  for (const char* kept : {"fresh-orphan", "ward", "waiting"}) EXPECT_TRUE(fs::exists(kivery / kept)) << kept;
  EXPECT_THAT(testing::pending_rows(kivery / "waiting"), ElementsAre("bob|x", "bob|x"));
  // The re-check no longer shows what was repaired.
  ASSERT_TRUE(fixed.has_after);
  EXPECT_THAT(fixed.after, Not(Contains(::testing::Field(&Row::detail, HasSubstr("stale")))));
  EXPECT_THAT(fixed.after, Not(Contains(::testing::Field(&Row::name, "perch:old-orphan"))));
}

// A flat copy of a nested perch is removed under --fix only when its pid is dead and it has no
// non-empty nested folder.
TEST_F(DoctorTest, FlatDuplicatesGoOnlyWhenOfflineAndChildless) {
  testing::write_perch(kivery / "ada", {.pid = platform::current_pid()});
  testing::write_perch(nested("ada", "ada-psyche"), {.pid = platform::current_pid(), .state = PerchState::Dazeza});
  // ada-psyche exists both nested under live ada and flat with a dead pid; the flat copy holds one
  // message.
  testing::write_perch(kivery / "ada-psyche", {.pid = testing::dead_pid(), .ready = false});
  spool(kivery / "ada-psyche", 1);
  // A flat copy hosting nested perches of its own is never removed.
  testing::write_perch(kivery / "bo", {.pid = platform::current_pid()});
  testing::write_perch(nested("bo", "cy"), {.pid = platform::current_pid()});
  // The flat cy is dead but hosts the nested cy-w1, itself dead; the orphan workers row counts
  // one.
  testing::write_perch(kivery / "cy", {.pid = testing::dead_pid(), .ready = false});
  testing::write_perch(nested("cy", "cy-w1"), {.pid = testing::dead_pid(), .ready = false});
  // A Dazeza whose Self has no record.
  fs::create_directories(kivery / "gone");
  testing::write_perch(nested("gone", "gone-psyche"), {.pid = testing::dead_pid(), .state = PerchState::Dazeza,
                                                       .ready = false});

  const std::string leftover = "stale-leftover: flat duplicate of nested perch (hint: rm -rf)";
  const Report look = doctor();
  EXPECT_THAT(look.rows, AllOf(Contains(Row{"warn", "perch:ada-psyche", leftover + " (pid dead — pass --fix to auto-clean)"}),
                               Contains(Row{"warn", "perch:cy", leftover + " (pid dead — pass --fix to auto-clean)"}),
                               Contains(Row{"warn", "perch:gone-psyche", "orphan psyche gone-psyche under missing parent gone"}),
                               Contains(Row{"warn", "orphan workers",
                                            "1 orphan worker perches detected (cleaned at next $LIVE start or signoff)"})));
  const Report fixed = doctor(true);
  // Before the flat duplicate goes, its spool is moved to quarantine under a name containing the
  // perch id, and the detail names that place.
  EXPECT_THAT(fixed.named("perch:ada-psyche"),
              Contains(::testing::Field(&Row::detail, AllOf(StartsWith(leftover + " (auto-cleaned) -- spool moved to "
                                                                                  "quarantine/"),
                                                            HasSubstr("-ada-psyche")))));
  EXPECT_THAT(fixed.rows, Contains(Row{"warn", "perch:cy", leftover + " (pid dead but flat path hosts non-empty "
                                                                     "nested/ — refused hard delete to preserve children)"}));
  // Removing the flat duplicate leaves the nested original and its ready marker untouched.
  EXPECT_FALSE(fs::exists(kivery / "ada-psyche"));
  EXPECT_TRUE(fs::exists(nested("ada", "ada-psyche") / "ready"));
  EXPECT_TRUE(fs::exists(kivery / "cy"));
  // The flat copy's waiting message is kept, whole, in quarantine.
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(home.home() / "quarantine")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_THAT(testing::pending_rows(kept[0]), ElementsAre("bob|x"));
  // The re-check no longer reports ada-psyche as a leftover.
  EXPECT_THAT(fixed.after, Not(Contains(AllOf(::testing::Field(&Row::name, "perch:ada-psyche"),
                                              ::testing::Field(&Row::detail, StartsWith("stale-leftover"))))));
}

// A .registry that is not a database fails the check and gives exit 1; --fix quarantines it, after
// which the re-check passes and the exit code is 0.
TEST_F(DoctorTest, RegistryRowsOfDeadAndUnreachableListeners) {
  // A registry that is no database: no listener can register until it goes.
  write_file(kivery / ".registry", "not a database, not at all; just text that goes on for a while......");
  Report r = doctor();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.row("registry")->detail, StartsWith("cannot open registry: "));
  EXPECT_EQ(r.row("registry")->status, "fail");
  r = doctor(true);
  EXPECT_THAT(r.row("registry")->detail, HasSubstr(" -- moved to quarantine/"));
  EXPECT_EQ(r.exit_code, 0) << r.after_counts;
  EXPECT_FALSE(fs::exists(kivery / ".registry"));

  // Three rows: a dead pid, a live pid whose address does not answer, and a live pid with an
  // address that does not parse; all three count as stale.
  testing::insert_registry_row(kivery, "dead", "127.0.0.1:9", testing::dead_pid());
  testing::insert_registry_row(kivery, "deaf", "127.0.0.1:1", platform::current_pid());
  testing::insert_registry_row(kivery, "odd", "not an address", platform::current_pid());
  r = doctor();
  EXPECT_EQ(*r.row("registry"), (Row{"warn", "registry", "0 alive, 3 stale"}));
  r = doctor(true);
  EXPECT_EQ(*r.row("registry"), (Row{"warn", "registry", "0 alive, 3 stale -- cleaned"}));
  // Only the row of the dead process went.
  r = doctor();
  // From 3 stale to 2: rows whose pid is alive stay after --fix, even when unreachable or
  // unparsable.
  EXPECT_EQ(*r.row("registry"), (Row{"warn", "registry", "0 alive, 2 stale"}));
}

// Only files named like .psyche-wrapper-*.pid make pid rows; dead.json makes none, and a file
// holding letters is neither reported nor removed.
TEST_F(DoctorTest, WrapperPidFiles) {
  write_file(status / ".psyche-wrapper-live.pid", std::to_string(platform::current_pid()) + "\n");
  // With every pid file alive, there is one summary pass row.
  EXPECT_EQ(doctor().named("pid"), (std::vector<Row>{{"pass", "pid files", "1 wrapper pid files, all alive"}}));
  const std::uint32_t dead = testing::dead_pid();
  write_file(status / ".psyche-wrapper-dead.pid", std::to_string(dead));
  write_file(status / ".psyche-wrapper-letters.pid", "abc");
  write_file(status / "dead.json", "{}");
  // Once a pid file names a dead process, the summary row gives way to a warning for each dead
  // file.
  EXPECT_EQ(doctor().named("pid"),
            (std::vector<Row>{{"warn", "pid:.psyche-wrapper-dead.pid", "dead pid " + std::to_string(dead)}}));
  EXPECT_EQ(doctor(true).named("pid"), (std::vector<Row>{{"warn", "pid:.psyche-wrapper-dead.pid",
                                                         "dead pid " + std::to_string(dead) + " -- removed"}}));
  EXPECT_FALSE(fs::exists(status / ".psyche-wrapper-dead.pid"));
  EXPECT_TRUE(fs::exists(status / ".psyche-wrapper-letters.pid"));
}

// Limits traced from the cases: 100 messages pass and 101 warn; a 512000-byte body passes and
// 512001 warns, shown as 500KB by dividing by 1024, while 101 one-byte bodies show 0KB.
TEST_F(DoctorTest, SpoolsOverTheirLimitsAndSpoolsThatDoNotRead) {
  const auto perch = [&](const char* id) { return testing::write_perch(kivery / id, {.pid = platform::current_pid()}); };
  spool(perch("at-rows"), 100);
  spool(perch("over-rows"), 101);
  spool(perch("at-size"), 1, 512000);
  spool(perch("over-size"), 1, 512001);
  spool(perch("unicode"), 1, 0);
  // unicode holds an empty body and one of 3000 x's plus a non-ASCII character, well under the
  // size limit, so it makes no row.
  ASSERT_TRUE(spool_message_at(kivery / "unicode", "bob", std::string(3000, 'x') + "é").ok());
  // A spool.db that is not a database gets a cannot read spool row instead of counts.
  write_file(perch("broken") / "spool.db", "this is no database, and it goes on for more than a header's length");
  perch("none");
  const Report r = doctor();
  EXPECT_THAT(r.named("spool:"),
              ::testing::UnorderedElementsAre(Row{"warn", "spool:over-rows", "101 messages, 0KB -- consider draining"},
                                              Row{"warn", "spool:over-size", "1 messages, 500KB -- consider draining"},
                                              ::testing::Field(&Row::name, "spool:broken")));
  EXPECT_THAT(r.row("spool:broken")->detail, StartsWith("cannot read spool: "));
  // Counting must open existing spools only; none never had one.
  EXPECT_FALSE(fs::exists(kivery / "none" / "spool.db")) << "counting created a spool";
  const Report fixed = doctor(true);
  EXPECT_THAT(fixed.row("spool:broken")->detail, HasSubstr(" -- moved to quarantine/"));
  EXPECT_FALSE(fs::exists(kivery / "broken" / "spool.db"));
  EXPECT_THAT(fixed.after, Not(Contains(::testing::Field(&Row::name, "spool:broken"))));
  // --fix only reports an over-limit spool; its messages stay.
  EXPECT_EQ(testing::pending_rows(kivery / "over-rows").size(), 101u);
}

// The names in a folder and the folder's modification time, which a read
// that made a file there would change (and with it an orphan's grace).
struct FolderState {
  std::vector<std::string> names;
  fs::file_time_type modified;
  bool operator==(const FolderState&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const FolderState& s) {
    return os << ::testing::PrintToString(s.names) << " modified at " << s.modified.time_since_epoch().count();
  }
};
// Names are sorted because directory iteration order is unspecified.
FolderState folder_state(const fs::path& folder) {
  FolderState state{{}, fs::last_write_time(folder)};
  for (const auto& e : fs::directory_iterator(folder)) state.names.push_back(e.path().filename().string());
  std::sort(state.names.begin(), state.names.end());
  return state;
}

// A spool whose last writer left its WAL but not the WAL's shared-memory
// file (a writer killed as it ended): every row of `bodies` is only in the
// WAL, each pending, or delivered when `delivered`.
void spool_in_wal_only(const fs::path& perch, const std::vector<std::string>& bodies, bool delivered) {
  {
    // The inner block closes the spool before the shm file is removed.
    auto db = open_spool_at(perch).value();
    // A threshold of 1 << 30 bytes, 1 GiB, keeps the WAL from being checkpointed into spool.db, so
    // the rows stay only in the WAL.
    db.defer_checkpoint_below(std::uintmax_t{1} << 30);
    for (const std::string& body : bodies)
      ASSERT_TRUE(db.execute(fmt::format("INSERT INTO messages (from_id, body, created_at, delivered) VALUES "
                                         "('bob', '{}', 1, {})",
                                         body, delivered ? 1 : 0)));
  }
  // Removing spool.db-shm leaves the state a killed writer would; the size check confirms the WAL
  // still holds the rows.
  fs::remove(perch / "spool.db-shm");
  ASSERT_GT(fs::file_size(perch / "spool.db-wal"), 0u);
}

// Orphans whose spool does not open: the top-level one is removed and its spool moved whole to
// quarantine, while the nested one is only soft-cleaned and keeps its spool in place.
TEST_F(DoctorTest, AnOrphanWhoseSpoolDoesNotOpenIsReportedAndItsSpoolKept) {
  const std::string junk = "not a database";
  write_file(kivery / "junk" / "spool.db", junk);
  age(kivery / "junk", 3600s);
  // A nested one, under a Self that is there.
  testing::write_perch(kivery / "ada", {.pid = platform::current_pid()});
  write_file(nested("ada", "ada-w4") / "spool.db", junk);
  age(nested("ada", "ada-w4"), 3600s);

  const Report look = doctor();
  EXPECT_THAT(look.rows, AllOf(Contains(Row{"warn", "perch:junk", "orphan top-level dir (pass --fix to GC)"}),
                               Contains(Row{"warn", "spool:junk", "cannot read spool: file is not a database"}),
                               Contains(Row{"warn", "perch:ada-w4", "orphan nested perch (pass --fix to GC)"}),
                               Contains(Row{"warn", "spool:ada-w4", "cannot read spool: file is not a database"})));
  EXPECT_THAT(look.rows, Not(Contains(::testing::Field(&Row::name, "orphan dirs"))));

  const Report fixed = doctor(true);
  EXPECT_THAT(fixed.rows, AllOf(Contains(Row{"warn", "perch:junk", "cleaned (top-level orphan removed)"}),
                                Contains(Row{"warn", "perch:ada-w4",
                                             "soft-cleaned (nested — preserved info.json/spool.db)"})));
  auto row = fixed.row("spool:junk");
  ASSERT_TRUE(row);
  EXPECT_THAT(row->detail, AllOf(StartsWith("cannot read spool: file is not a database -- moved to quarantine/"),
                                 ::testing::EndsWith("-junk")));
  // Kept whole, as it was.
  const fs::path kept = home.home() / row->detail.substr(row->detail.find("quarantine/")) / "spool.db";
  EXPECT_EQ(testing::read_file(kept), junk);
  EXPECT_FALSE(fs::exists(kivery / "junk"));
  // A nested orphan keeps what it holds, its spool too: only named.
  EXPECT_THAT(fixed.rows, Contains(Row{"warn", "spool:ada-w4", "cannot read spool: file is not a database"}));
  // The nested orphan's spool bytes are unchanged after --fix.
  EXPECT_EQ(testing::read_file(nested("ada", "ada-w4") / "spool.db"), junk);
  EXPECT_THAT(fixed.after, Not(Contains(::testing::Field(&Row::name, "spool:junk"))));
}

// Reading a spool held only in a WAL must not create files in its folder or change the folder's
// time, which would restart an orphan's grace.
TEST_F(DoctorTest, ALookWithoutFixChangesNoFolderNorRestartsAGrace) {
  // Spools whose rows are only in a WAL left without its shared-memory
  // file: one holds a waiting message, the other only delivered ones.
  spool_in_wal_only(kivery / "waiting", {"hello"}, false);
  spool_in_wal_only(kivery / "drained", {"old", "older"}, true);
  testing::write_perch(kivery / "rec", {.pid = platform::current_pid()});
  // rec has a live record and 101 pending rows held only in the WAL, so its count must include
  // them.
  spool_in_wal_only(kivery / "rec", std::vector<std::string>(101, "x"), false);
  for (const char* id : {"waiting", "drained", "rec"}) age(kivery / id, 3600s);
  const std::map<std::string, FolderState> before = {{"waiting", folder_state(kivery / "waiting")},
                                                    {"drained", folder_state(kivery / "drained")},
                                                    {"rec", folder_state(kivery / "rec")}};
  const auto files_before = snapshot(home.home());

  // Two runs show that the first left nothing that changes the second's verdict.
  for (int run = 0; run < 2; ++run) {
    const Report r = doctor();
    // What waits in the WAL is seen: the folder is no orphan, and the other
    // one stays an orphan from one run to the next.
    EXPECT_THAT(r.rows, Contains(Row{"warn", "perch:drained", "orphan top-level dir (pass --fix to GC)"}));
    EXPECT_THAT(r.rows, Contains(Row{"warn", "spool:rec", "101 messages, 0KB -- consider draining"}));
    // waiting's one pending message, held only in the WAL, keeps it from being an orphan.
    EXPECT_THAT(r.named("perch:waiting"), IsEmpty());
    for (const auto& [id, state] : before) EXPECT_EQ(folder_state(kivery / id), state) << id;
    EXPECT_THAT(changed(files_before, snapshot(home.home())), IsEmpty());
  }
}

// A spool damaged in its pending-messages index still gives counts but fails the quick check, and
// each such spool gets its own row.
TEST_F(DoctorTest, ASpoolThatFailsTheQuickCheckIsARowOfItsOwn) {
  const auto perch = [&](const char* id) { return testing::write_perch(kivery / id, {.pid = platform::current_pid()}); };
  // Damaged in the index of pending rows, which the counts of a sound
  // spool do not read: with two pending messages that still read, and with
  // only delivered ones.
  spool(perch("holding"), 2);
  testing::damage_spool_page(kivery / "holding", "messages_pending");
  spool(perch("spent"), 2);
  // After draining, spent has no pending messages, only delivered ones.
  ASSERT_TRUE(drain_all_at(kivery / "spent"));
  testing::damage_spool_page(kivery / "spent", "messages_pending");
  // And an old orphan folder whose damaged spool holds waiting messages:
  // the folder is kept for them, the damage named all the same.
  spool(kivery / "stray", 2);
  testing::damage_spool_page(kivery / "stray", "messages_pending");
  age(kivery / "stray", 3600s);
  const std::string holding_bytes = testing::read_file(kivery / "holding" / "spool.db");
  const std::string spent_bytes = testing::read_file(kivery / "spent" / "spool.db");

  const Report look = doctor();
  for (const char* id : {"spool:holding", "spool:spent", "spool:stray"}) {
    auto row = look.row(id);
    ASSERT_TRUE(row) << id << "\n" << ::testing::PrintToString(look.rows);
    EXPECT_EQ(row->status, "warn");
    EXPECT_THAT(row->detail, StartsWith("quick check failed: "));
    EXPECT_THAT(row->detail, Not(HasSubstr(" -- "))) << "nothing is done without --fix";
  }
  // While any spool fails the quick check, the summary spool capacity row is absent.
  EXPECT_THAT(look.rows, Not(Contains(::testing::Field(&Row::name, "spool capacity"))));

  const Report fixed = doctor(true);
  // --fix keeps a damaged spool whose pending messages still read, with its bytes unchanged, and
  // quarantines the one with none pending.
  for (const char* id : {"spool:holding", "spool:stray"})
    EXPECT_THAT(fixed.row(id)->detail, ::testing::EndsWith(" -- kept: 2 pending messages still readable")) << id;
  EXPECT_TRUE(fs::exists(kivery / "stray" / "spool.db"));
  EXPECT_THAT(fixed.row("spool:spent")->detail, HasSubstr(" -- moved to quarantine/"));
  EXPECT_EQ(testing::read_file(kivery / "holding" / "spool.db"), holding_bytes);
  EXPECT_FALSE(fs::exists(kivery / "spent" / "spool.db"));
  const std::string detail = fixed.row("spool:spent")->detail;
  // The quarantined spool holds the same bytes as before the move.
  EXPECT_EQ(testing::read_file(home.home() / detail.substr(detail.find("quarantine/")) / "spool.db"), spent_bytes);
  // The one kept is still reported: its user is to drain it.
  EXPECT_THAT(fixed.after, Contains(::testing::Field(&Row::name, "spool:holding")));
  EXPECT_THAT(fixed.after, Not(Contains(::testing::Field(&Row::name, "spool:spent"))));
}

// Store-backed variant; doctor runs with the fixture's folder as working directory.
class DoctorStoreTest : public testing::StoreTest {
 protected:
  void SetUp() override { make_layout(); }
  // Run in this home, or in `other` when given.
  Report doctor(bool fix = false, const std::optional<fs::path>& other = std::nullopt) {
    std::vector<std::string> args{"doctor"};
    if (fix) args.push_back("--fix");
    auto spec = home_.spec(args, {.cwd = dir_.path()});
    // When other is given, QOR_HOME in the child's environment is replaced, pointing doctor at
    // that home.
    if (other)
      for (auto& [name, value] : spec.env)
        if (name == "QOR_HOME") value = other->string();
    return parse_report(testing::finished_run(platform::run_child(spec), "kiv"));
  }
};

// A worktree folder deleted by hand leaves an orphan entry in the seed; doctor only reports it,
// without changing any file, until --fix prunes it.
TEST_F(DoctorStoreTest, AWorktreeRemovedByHandIsPrunedWithFix) {
  ASSERT_TRUE(ensure_agent_worktree(testing::agent_id("ada")).ok());
  ASSERT_TRUE(ensure_project_worktree("web").ok());
  Report r = doctor();
  EXPECT_THAT(r.rows, AllOf(Contains(Row{"pass", "tracked", "seed initialized at " + seed_path().value().string()}),
                            Contains(Row{"pass", "tracked:agent:ada", "ada → a-ada → clean"}),
                            Contains(Row{"pass", "tracked:project:web", "web → p-web → clean"})));
  // Adding one file turns the agent worktree's row into dirty (1 modified).
  write_file(agent_worktree_path(testing::id_name("ada")).value() / "note.md", "draft");
  EXPECT_THAT(doctor().rows, Contains(Row{"warn", "tracked:agent:ada", "ada → a-ada → dirty (1 modified)"}));

  fs::remove_all(agent_worktree_path(testing::id_name("ada")).value());
  const auto before = snapshot(home_.home());
  r = doctor();
  EXPECT_THAT(changed(before, snapshot(home_.home())), IsEmpty());
  EXPECT_THAT(r.rows, Contains(Row{"warn", "tracked", "orphan worktree at seed/worktrees/ada (run --fix to prune)"}));
  // The per-agent row disappears once its worktree folder is gone.
  EXPECT_THAT(r.rows, Not(Contains(::testing::Field(&Row::name, "tracked:agent:ada"))));
  r = doctor(true);
  EXPECT_THAT(r.rows, Contains(Row{"pass", "tracked", "pruned 1 orphan worktree(s)"}));
  EXPECT_THAT(r.after, Not(Contains(::testing::Field(&Row::detail, HasSubstr("orphan worktree")))));
  EXPECT_THAT(doctor().rows, Not(Contains(::testing::Field(&Row::detail, HasSubstr("orphan worktree")))));
}

// Each sync state maps to one row; only the failing rows fail and give exit code 1, and a
// sync:branches row appears only when sync is enabled.
TEST_F(DoctorStoreTest, EachSyncStateHasItsRow) {
  struct Case {
    SyncState state;
    std::optional<std::string> reason;
    Row row;
  };
  for (const Case& c : {
           Case{SyncState::Enabled, std::nullopt, {"pass", "sync", "enabled; remote=git@example.invalid:me/ctx"}},
           {SyncState::Declined, std::nullopt,
            {"pass", "sync", "declined — user opted out (re-run /psyche-sync-setup to override)"}},
           {SyncState::RemindLater, std::nullopt, {"pass", "sync", "remind-later; next prompt after (unset)"}},
           {SyncState::Failing, "remote-404",
            {"fail", "sync",
             "FAILING (remote-404 — repo gone or never created); run /psyche-sync-setup to re-create remote"}},
           {SyncState::Failing, "user-disabled",
            {"fail", "sync", "disabled by user (re-run /psyche-sync-setup without --disable to re-enable)"}},
           {SyncState::Failing, "timeout",
            {"fail", "sync", "FAILING (timeout); re-run /psyche-sync-setup if persistent"}},
       }) {
    SyncSettings s;
    s.state = c.state;
    s.remote_url = "git@example.invalid:me/ctx";
    // Failing rows differ by reason: remote-404 and user-disabled have their own texts, while
    // another reason such as timeout is shown as given.
    s.last_failure_reason = c.reason;
    ASSERT_TRUE(write_sync_settings(s).ok());
    const Report r = doctor();
    EXPECT_EQ(r.named("sync").at(0), c.row);
    EXPECT_EQ(r.exit_code, c.row.status == "fail" ? 1 : 0) << c.row << "\n" << ::testing::PrintToString(r.rows);
    EXPECT_EQ(r.named("sync:branches").size(), c.state == SyncState::Enabled ? 1u : 0u) << c.row;
  }
}

// A settings file the program cannot read is not the user's "not
// configured": what the user chose may stand in it. A --disable then
// records the choice anew, readably.
TEST_F(DoctorStoreTest, ASettingsFileThatGivesNoRecordIsUnreadableNotUnconfigured) {
  // Both depths are far over the 64-level limit named in the row, and the declined state inside is
  // not taken as read.
  const fs::path settings = sync_settings_path().value();
  for (std::size_t depth : {std::size_t{3000}, std::size_t{300000}}) {
    SCOPED_TRACE(depth);
    write_file(settings, "{\"sync\":{\"state\":\"declined\"},\"d\":" + std::string(depth, '[') +
                             std::string(depth, ']') + "}");
    EXPECT_EQ(doctor().named("sync").at(0),
              (Row{"warn", "sync",
                   "settings.json unreadable (nested deeper than 64 levels) — run /psyche-sync-setup to record sync "
                   "anew"}));
    // --disable must succeed over the unreadable file and replace it; the size bound of under 4096
    // bytes shows the deep array was not kept.
    auto disabled = testing::finished_run(platform::run_child(home_.spec({"psyche-sync-setup", "--disable"}, {.cwd = dir_.path()})), "kiv");
    EXPECT_EQ(disabled.exit_code, 0) << disabled.err;
    EXPECT_LT(fs::file_size(settings), 4096u);
    EXPECT_EQ(doctor().named("sync").at(0),
              (Row{"fail", "sync", "disabled by user (re-run /psyche-sync-setup without --disable to re-enable)"}));
  }
  // An unknown state value makes the sync record unreadable, a reason distinct from depth.
  write_file(settings, R"({"sync":{"state":"maybe"}})");
  EXPECT_EQ(doctor().named("sync").at(0),
            (Row{"warn", "sync",
                 "settings.json unreadable (its \"sync\" record does not read) — run /psyche-sync-setup to record "
                 "sync anew"}));
}

// The home sits below a folder named agents, so the row names must come from the folder under
// tracked, not from the outer path.
TEST_F(DoctorStoreTest, FailingBranchesAreNamedByTheFolderTheyStandIn) {
  // A home below a folder named "agents": its project worktrees are still
  // projects.
  const fs::path qor = dir_.path() / "agents" / "home";
  const fs::path tracked = qor / "psyches" / "tracked";
  // Each fake worktree holds only a .git file, which is enough for it to be listed among the
  // branches.
  write_file(tracked / "agents" / "ada" / ".git", "gitdir: x");
  write_file(tracked / "projects" / "web" / ".git", "gitdir: x");
  SyncSettings s;
  s.state = SyncState::Enabled;
  s.consecutive_failures = 2;
  s.recovered_aborts = 3;
  s.last_failure_reason = "nonzero: push rejected";
  s.next_retry_after_ts = "2000-01-01T00:00:00Z";
  {
    // The settings must land in the other home, so QOR_HOME is overridden only for this write.
    testing::ScopedEnv other("QOR_HOME", qor.string());
    ASSERT_TRUE(write_sync_settings(s).ok());
  }
  const Report r = doctor(false, qor);
  const std::string detail = "last-ok=- last-err=nonzero: push rejected retry-after=2000-01-01T00:00:00Z";
  // Branch names carry a kind prefix, a- for agents and p- for projects, decided by the folder
  // under tracked; last-ok shows - because no success time was set.
  EXPECT_THAT(r.named("sync"),
              ElementsAre(Row{"pass", "sync", "enabled; remote=-"},
                          Row{"warn", "sync:recovered-aborts",
                              "3 stale rebase state(s) auto-recovered since last enable — persistent breakage may "
                              "indicate disk/permissions issue"},
                          Row{"warn", "sync:agent:a-ada", detail}, Row{"warn", "sync:project:p-web", detail}));
}

}  // namespace
}  // namespace kiv
