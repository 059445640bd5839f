/*
 * Tests how "live pick-spec" chooses what to ask when an agent is launched in a repository folder.
 * It covers the small builders for age labels, ordering, starter labels, repo prefixes and folder
 * names, then build_spec run with the repo as current folder, then the binary's output byte for
 * byte. The kind depends on the repo's .claude/LIVE_AGENT_IDS.json history and on which flat
 * perches under kivery have a ready file. A history with no valid ids gives prompt-new with
 * starters, one offline agent gives auto, several give pick, none offline gives all-live with fork
 * offers, and a typed name gives resolve. A name that is no id still gets one line of valid JSON
 * carrying an error.
 */
#include "live/pick_spec.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "base/id_validate.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "platform/clock.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "registry/records.hpp"
#include "support/harness.hpp"
#include "support/store_support.hpp"
#include "transport/agent_ids.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::write_file;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Time units in seconds, for the ages passed to ago.
constexpr std::int64_t MINUTE = 60;
constexpr std::int64_t HOUR = 3600;
constexpr std::int64_t DAY = 86400;

// A flat perch of `id` whose record carries `kiv_id` and `cwd`; online
// (its listener stopped, "BUSY") unless `online` is false.
void write_perch_record(const fs::path& kivery, const std::string& folder, const std::string& kiv_id,
                        const std::optional<fs::path>& cwd, bool online = true) {
  InfoJson info = InfoJson::create(kiv_id, "listen", 1, "sess", PerchState::Live, std::nullopt,
                                   cwd ? std::optional<std::string>(cwd->string()) : std::nullopt);
  info.pid = PidValue::text("BUSY");
  write_file(kivery / folder / "info.json", info.to_json());
  // Whether a perch is online is decided by this file; TheWorkedExamples removes it to turn agents
  // offline.
  if (online) write_file(kivery / folder / "ready", "");
}

// Entries are written as given, so invalid ids and unparseable times reach the code under test.
void write_history(const fs::path& project, const std::vector<std::pair<std::string, std::string>>& entries) {
  LiveAgentIds list;
  for (const auto& [id, last_active] : entries) list.ids.push_back({id, last_active});
  ASSERT_TRUE(agent_ids::write_to(project / ".claude" / "LIVE_AGENT_IDS.json", list));
}

// The timestamp secs seconds before the wall clock; a label such as "1m ago" holds as long as the
// test finishes within that unit.
std::string ago(std::int64_t secs) { return iso_utc(platform::unix_now() - secs); }

TEST(PickBuildersTest, OptionsAndLines) {
  // A fixed now keeps these labels independent of the clock.
  const std::int64_t now = 1800000000;
  const HistoryItem item{"atlas", now - 3 * HOUR};
  EXPECT_EQ(pick_option(item, now), (PickOption{"atlas", "3h ago"}));
  EXPECT_EQ(pick_line(item, now), "- atlas \u2014 3h ago");
  // A time in the future is shown as "0s ago" rather than a negative age.
  EXPECT_EQ(pick_option({"later", now + 50}, now), (PickOption{"later", "0s ago"}));
  // Time 0 is 1800000000 seconds before now, which is shown as 57 years.
  EXPECT_EQ(pick_line({"never", 0}, now), "- never \u2014 57y ago");
  const Starter runner = STARTER_POOL.back();
  EXPECT_EQ(starter_label("repo", "bug-handler"), "repo-bug-handler");
  EXPECT_EQ(starter_label(std::nullopt, "bug-handler"), "bug-handler");
  EXPECT_EQ(starter_option("repo", runner), (PickOption{"repo-runner", "starter: build/CI runs"}));
  EXPECT_EQ(starter_line("repo", runner), "- repo-runner \u2014 starter: build/CI runs");
  EXPECT_EQ(starter_line(std::nullopt, runner), "- runner \u2014 starter: build/CI runs");
  for (const Starter& starter : STARTER_POOL) {
    EXPECT_TRUE(starter.description.starts_with("starter: ")) << starter.id;
    // A 52-character prefix plus "-" plus any starter id must still be a valid id; with
    // "bug-handler" (11 characters) that is 52 + 1 + 11 = 64, the limit.
    EXPECT_TRUE(validate_agent_id(starter_label(std::string(52, 'a'), starter.id))) << starter.id;
  }
  EXPECT_EQ(starter_label(std::string(52, 'a'), "bug-handler").size(), 64u);
}

TEST(PickBuildersTest, RecencyOrder) {
  std::vector<HistoryItem> items{{"b", 5}, {"unparsed", 0}, {"a", 5}, {"newest", 9}, {"ab", 5}, {"\xc3\xa4", 5}};
  // Newest first; equal times fall back to byte order of the id, and time 0 sorts last.
  sort_by_recency(items);
  std::vector<std::string> ids;
  for (const HistoryItem& item : items) ids.push_back(item.id);
  // Equal times by byte: "a" before its extension "ab", ASCII before 0xC3.
  EXPECT_THAT(ids, ElementsAre("newest", "a", "ab", "b", "\xc3\xa4", "unparsed"));
}

TEST(PickBuildersTest, RepoPrefixes) {
  struct Row {
    std::string name;
    std::optional<std::string> prefix;
  };
  const Row rows[] = {
      {"shop-front", "shop-front"}, {"my.project", "myproject"}, {"foo bar", "foobar"},   {"repo(1)", "repo1"},
      {"web.app", "webapp"},        {"data (copy)", "datacopy"}, {"a.b-c_d", "ab-c_d"},  {".", std::nullopt},
      {"...", std::nullopt},        {"", std::nullopt},          {"caf\u00e9s", "cafs"}, {"\u00e9\u00e8", std::nullopt},
      {std::string(60, 'a'), std::string(52, 'a')},
  };
  for (const Row& row : rows) EXPECT_EQ(sanitize_repo_prefix(row.name), row.prefix) << row.name;
  EXPECT_TRUE(is_repo_prefix_char('_'));
  EXPECT_FALSE(is_repo_prefix_char('.'));
  EXPECT_FALSE(is_repo_prefix_char('\xc3'));
}

TEST(PickBuildersTest, FolderNamesAndSameFolders) {
  // The last path component, ignoring a trailing separator; the root, an empty path, ".." and a
  // name holding byte 0xFF give none.
  EXPECT_EQ(folder_name_text("/work/billing-api"), "billing-api");
  EXPECT_EQ(folder_name_text("/work/billing-api/"), "billing-api");
  EXPECT_EQ(folder_name_text("/"), std::nullopt);
  EXPECT_EQ(folder_name_text(""), std::nullopt);
  EXPECT_EQ(folder_name_text("/work/.."), std::nullopt);
  EXPECT_EQ(folder_name_text("/work/\xff"), std::nullopt);
  // A trailing separator does not matter, and a parent or child folder is never the same folder.
  EXPECT_TRUE(same_folder("/a/b", "/a/b/"));
  EXPECT_FALSE(same_folder("/a/b", "/a"));
  EXPECT_FALSE(same_folder("/a", "/a/b"));
  // A path that cannot be made canonical comes back unchanged.
  EXPECT_EQ(canonical_or_raw("/no/such/folder/x"), fs::path("/no/such/folder/x"));
}

// The repository "shopfront" as the current folder of this process.
class PickSpecTest : public testing::StoreTest {
 protected:
  void SetUp() override { fs::create_directories(repo_); }
  // The current folder is switched to the repo for the call only; the compact dump lets
  // expectations be compared byte for byte.
  std::string spec(const std::optional<std::string>& name = std::nullopt) {
    testing::ScopedCwd in_repo(repo_);
    return json::dump_compact(build_spec(name));
  }
  json::Json spec_json(const std::optional<std::string>& name = std::nullopt) {
    testing::ScopedCwd in_repo(repo_);
    return build_spec(name);
  }
  fs::path kivery() { return kivery_dir().value(); }

  // Built from the StoreTest temporary folder, which already exists when this member is
  // initialized.
  fs::path repo_ = dir_.path() / "shopfront";
};

TEST_F(PickSpecTest, TheHistoryChoosesTheKind) {
  // An unreadable or id-less history is an empty one.
  write_file(repo_ / ".claude" / "LIVE_AGENT_IDS.json", "{not json");
  ::testing::internal::CaptureStderr();
  // A malformed history is reported on stderr, captured and discarded here, and is treated as
  // empty.
  EXPECT_EQ(spec_json()["kind"], "prompt-new");
  (void)::testing::internal::GetCapturedStderr();
  // Every id here is invalid, so each entry is dropped and the history stays empty.
  write_history(repo_, {{"../x", ago(MINUTE)}, {"a b", ago(MINUTE)}, {std::string(65, 'a'), ago(MINUTE)}});
  EXPECT_EQ(spec_json()["kind"], "prompt-new");

  // One offline agent, live ones beside it or not: launched without asking.
  write_perch_record(kivery(), "atlas", "atlas", repo_);
  write_perch_record(kivery(), "birch", "birch", repo_);
  // atlas and birch are online, cedar has no perch and so counts as offline, and "../x" is
  // ignored, leaving cedar as the only choice.
  write_history(repo_, {{"atlas", ago(MINUTE)}, {"birch", ago(HOUR)}, {"cedar", ago(DAY)}, {"../x", ago(MINUTE)}});
  EXPECT_EQ(spec(), R"({"kind":"auto","id":"cedar"})");
  // A perch nested under another one is judged by its flat folder: offline.
  write_perch_record(kivery() / "atlas" / "nested", "dune", "dune", repo_);
  write_history(repo_, {{"atlas", ago(MINUTE)}, {"dune", ago(HOUR)}});
  EXPECT_EQ(spec(), R"({"kind":"auto","id":"dune"})");
}

TEST_F(PickSpecTest, PickListsEveryOfflineAgentNewestFirst) {
  // "old" has a time that cannot be parsed; a-two and b-two tie and are ordered by byte.
  write_history(repo_, {{"old", "not a time"},
                        {"b-two", ago(2 * DAY)},
                        {"a-two", ago(2 * DAY)},
                        {"newest", ago(3 * HOUR)},
                        {"live", ago(MINUTE)}});
  write_perch_record(kivery(), "live", "live", repo_);
  json::Json pick = spec_json();
  EXPECT_EQ(pick["kind"], "pick");
  // Four agents are offline, but the options hold only the three newest; the body below lists
  // every offline agent, with "old" last.
  ASSERT_EQ(pick["options"].size(), 3u);
  EXPECT_EQ(pick["options"][0]["label"], "newest");
  EXPECT_EQ(pick["options"][0]["description"], "3h ago");
  EXPECT_EQ(pick["options"][1]["label"], "a-two");
  EXPECT_EQ(pick["options"][2]["label"], "b-two");
  const std::string body = pick["body_addendum"];
  EXPECT_EQ(body.substr(0, body.find("- old")),
            "All known agents in this repo:\n- newest \u2014 3h ago\n- a-two \u2014 2d ago\n- b-two \u2014 2d ago\n");
  EXPECT_THAT(body, EndsWith("y ago\n\n(Or type a different name as 'Other'.)"));
  // An online agent is not offered at all.
  EXPECT_THAT(body, ::testing::Not(HasSubstr("- live")));
}

TEST_F(PickSpecTest, AllLiveOffersToForkTheThreeNewest) {
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // a1's record has no cwd, yet its offer below still says "this repo".
  write_perch_record(kivery(), "a1", "a1", std::nullopt);
  write_perch_record(kivery(), "a2", "a2", elsewhere);
  // A trailing separator still counts as the same folder as the repo.
  write_perch_record(kivery(), "a3", "a3", repo_ / "");  // a trailing separator
  write_perch_record(kivery(), "a4", "a4", repo_);
  // All four are online, so the three newest are offered for forking and a4, the oldest, is left
  // out.
  write_history(repo_, {{"a4", ago(4 * MINUTE)}, {"a1", ago(MINUTE)}, {"a3", ago(3 * MINUTE)}, {"a2", ago(2 * MINUTE)}});
  EXPECT_EQ(spec(), "{\"kind\":\"all-live\",\"header\":\"Agent\",\"question\":\"All known agents in this repo are "
                    "currently live. Fork one or type a fresh name in Other.\",\"options\":["
                    "{\"label\":\"Fork a1\",\"description\":\"live (1m ago, this repo)\"},"
                    "{\"label\":\"Fork a2\",\"description\":\"live (2m ago, other repo)\"},"
                    "{\"label\":\"Fork a3\",\"description\":\"live (3m ago, this repo)\"}]}");
}

TEST_F(PickSpecTest, ATypedNameIsResolvedAgainstHistoryAndPerches) {
  const fs::path billing = dir_.path() / "one" / "billing-api";
  const fs::path billing_too = dir_.path() / "two" / "billing-api";
  write_history(repo_, {{"atlas", ago(MINUTE)}, {"ghost", ago(MINUTE)}, {"nocwd", ago(MINUTE)}});
  write_perch_record(kivery(), "here", "here", repo_);
  // atlas is offline in one billing-api folder, online as atlas-copy in another, and a worker copy
  // is nested elsewhere; the answer below is live, names billing-api once and ignores the worker.
  write_perch_record(kivery(), "atlas", "atlas", billing, false);
  write_perch_record(kivery(), "atlas-copy", "atlas", billing_too);
  write_perch_record(kivery() / "x" / "nested", "atlas-w1", "atlas", dir_.path() / "workers");
  write_perch_record(kivery(), "nocwd", "nocwd", std::nullopt);
  write_perch_record(kivery(), "stranger", "stranger", std::nullopt, false);
  // Folder names that are no ids: each folder is looked at by its own name.
  write_perch_record(kivery(), "dot.ted", "dotted", repo_);
  write_perch_record(kivery(), "caf\xc3\xa9", "cafe", repo_);
  struct Row {
    std::string name, expected;
  };
  // Names are matched case-sensitively: "Atlas" finds nothing. "stranger", offline with no cwd and
  // not in the history, reports "<unknown>" as its other repo.
  const Row rows[] = {
      {"ghost", R"({"kind":"resolve","name":"ghost","in_this_repo_history":true,"live":false,"other_repos":[]})"},
      {"here", R"({"kind":"resolve","name":"here","in_this_repo_history":false,"live":true,"other_repos":[]})"},
      // Matched by the record's id; the online state of each perch folder;
      // one folder name once; workers never.
      {"atlas",
       R"({"kind":"resolve","name":"atlas","in_this_repo_history":true,"live":true,"other_repos":["billing-api"]})"},
      {"nocwd", R"({"kind":"resolve","name":"nocwd","in_this_repo_history":true,"live":true,"other_repos":[]})"},
      {"stranger",
       R"({"kind":"resolve","name":"stranger","in_this_repo_history":false,"live":false,"other_repos":["<unknown>"]})"},
      {"Atlas", R"({"kind":"resolve","name":"Atlas","in_this_repo_history":false,"live":false,"other_repos":[]})"},
      {"dotted", R"({"kind":"resolve","name":"dotted","in_this_repo_history":false,"live":true,"other_repos":[]})"},
      {"cafe", R"({"kind":"resolve","name":"cafe","in_this_repo_history":false,"live":true,"other_repos":[]})"},
  };
  for (const Row& row : rows) EXPECT_EQ(spec(row.name), row.expected) << row.name;
}

TEST_F(PickSpecTest, ANameThatIsNoIdGetsTheErrorFormAsValidJson) {
  const std::string long_name(65, 'a');
  // Empty, a space, 65 characters, a dot, a slash, a tab, an escape sequence and invalid bytes:
  // each still gives parseable JSON.
  for (const std::string& name : {std::string(""), std::string("a b"), long_name, std::string("a.b"),
                                  std::string("a/b"), std::string("\t"), std::string("a\x1b[31m"),
                                  std::string("bad\xff\xfe")}) {
    const std::string text = spec(name);
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ((*parsed)["kind"], "resolve");
    EXPECT_THAT(std::string((*parsed)["error"]), ::testing::StartsWith("invalid id: invalid agent_id '"));
    EXPECT_EQ((*parsed)["in_this_repo_history"], false);
    EXPECT_EQ((*parsed)["live"], false);
    EXPECT_TRUE((*parsed)["other_repos"].empty());
    // Control characters in the name are escaped, so the answer stays on one line.
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
  // In the error form the keys come in this order: kind, name, error, then the usual fields.
  EXPECT_EQ(spec(long_name), R"({"kind":"resolve","name":")" + long_name + R"(","error":"invalid id: invalid agent_id ')" +
                                 long_name +
                                 R"(': must match [A-Za-z0-9_-]{1,64}","in_this_repo_history":false,"live":false,"other_repos":[]})");
}

// The six worked answers, byte for byte, from the binary run in a folder
// named shopfront.
class PickSpecCommandTest : public ::testing::Test {
 protected:
  // Runs in the repo folder and expects a clean run: exit 0 and empty stderr.
  std::string pick(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"live", "pick-spec"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = home_.run(args, {.cwd = repo_});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }
  fs::path kivery() { return home_.home() / "kivery"; }

  testing::KivHome home_;
  // Initialized from home_, which must be declared above it so that it is constructed first.
  fs::path repo_ = home_.root() / "shopfront";
};

TEST_F(PickSpecCommandTest, TheWorkedExamples) {
  fs::create_directories(repo_);
  // No history: the first three starters are offered with the folder name as prefix, and the body
  // lists the full pool of ten.
  EXPECT_EQ(pick(),
            "{\"kind\":\"prompt-new\",\"header\":\"Agent\",\"question\":\"No agents in this repo's history yet. Pick a "
            "starter or type your own.\",\"options\":[{\"label\":\"shopfront-bug-handler\",\"description\":\"starter: "
            "bug investigation specialist\"},{\"label\":\"shopfront-executor\",\"description\":\"starter: task "
            "execution\"},{\"label\":\"shopfront-planner\",\"description\":\"starter: planning and "
            "design\"}],\"body_addendum\":\"No agents in this repo's history yet. Pick a starter or type your own "
            "short single-word ID.\\n\\nFull starter pool:\\n- shopfront-bug-handler \u2014 starter: bug "
            "investigation specialist\\n- shopfront-executor \u2014 starter: task execution\\n- shopfront-planner "
            "\u2014 starter: planning and design\\n- shopfront-reviewer \u2014 starter: code review\\n- "
            "shopfront-architect \u2014 starter: system architecture\\n- shopfront-debugger \u2014 starter: "
            "debugging deep-dives\\n- shopfront-scout \u2014 starter: codebase exploration\\n- shopfront-mapper "
            "\u2014 starter: dependency/structure mapping\\n- shopfront-tester \u2014 starter: test authoring\\n- "
            "shopfront-runner \u2014 starter: build/CI runs\\n\\n(Or type any other ID \u2014 must match "
            "[A-Za-z0-9_-]{1,64}.)\"}\n");

  const fs::path billing = home_.root() / "billing-api";
  write_perch_record(kivery(), "atlas", "atlas", repo_);
  write_perch_record(kivery(), "birch", "birch", billing);
  write_history(repo_, {{"atlas", ago(5 * MINUTE)}, {"birch", ago(2 * HOUR)}});
  // Both agents are online, so each is offered for forking; birch's cwd is a different folder, so
  // it reads "other repo".
  EXPECT_EQ(pick(), "{\"kind\":\"all-live\",\"header\":\"Agent\",\"question\":\"All known agents in this repo are "
                    "currently live. Fork one or type a fresh name in Other.\",\"options\":[{\"label\":\"Fork "
                    "atlas\",\"description\":\"live (5m ago, this repo)\"},{\"label\":\"Fork "
                    "birch\",\"description\":\"live (2h ago, other repo)\"}]}\n");

  write_history(repo_, {{"atlas", ago(5 * MINUTE)}, {"birch", ago(2 * HOUR)}, {"cedar", ago(DAY)}});
  // cedar has no perch, so it is the one offline agent and is launched directly.
  EXPECT_EQ(pick(), "{\"kind\":\"auto\",\"id\":\"cedar\"}\n");

  fs::remove(kivery() / "atlas" / "ready");
  fs::remove(kivery() / "birch" / "ready");
  write_history(repo_,
                {{"dune", ago(400 * DAY)}, {"atlas", ago(3 * DAY)}, {"cedar", ago(40 * DAY)}, {"birch", ago(8 * DAY)}});
  EXPECT_EQ(pick(), "{\"kind\":\"pick\",\"header\":\"Agent\",\"question\":\"Which agent to "
                    "launch?\",\"options\":[{\"label\":\"atlas\",\"description\":\"3d "
                    "ago\"},{\"label\":\"birch\",\"description\":\"1w ago\"},{\"label\":\"cedar\",\"description\":\"1mo "
                    "ago\"}],\"body_addendum\":\"All known agents in this repo:\\n- atlas \u2014 3d ago\\n- birch "
                    "\u2014 1w ago\\n- cedar \u2014 1mo ago\\n- dune \u2014 1y ago\\n\\n(Or type a different name as "
                    "'Other'.)\"}\n");

  // With a fresh kivery, atlas is online only in billing-api while still in this repo's history.
  fs::remove_all(kivery());
  write_perch_record(kivery(), "atlas", "atlas", billing);
  EXPECT_EQ(pick({"--resolve", "atlas"}),
            "{\"kind\":\"resolve\",\"name\":\"atlas\",\"in_this_repo_history\":true,\"live\":true,\"other_repos\":["
            "\"billing-api\"]}\n");
  EXPECT_EQ(pick({"--resolve", "my agent"}),
            "{\"kind\":\"resolve\",\"name\":\"my agent\",\"error\":\"invalid id: invalid agent_id 'my agent': must "
            "match [A-Za-z0-9_-]{1,64}\",\"in_this_repo_history\":false,\"live\":false,\"other_repos\":[]}\n");
}

TEST_F(PickSpecCommandTest, ANameFromTheCommandLineThatIsNoIdIsAnsweredInValidJson) {
  fs::create_directories(repo_);
  for (const std::string& name : {std::string(""), std::string("a b"), std::string("a\x1b[31m"), std::string("bad\xff")}) {
    const std::string out = pick({"--resolve", name});
    // The only newline is the one ending the output.
    ASSERT_EQ(out.find('\n'), out.size() - 1);
    auto parsed = json::parse(out);
    ASSERT_TRUE(parsed) << out;
    EXPECT_TRUE(parsed->contains("error"));
    EXPECT_EQ((*parsed)["other_repos"], json::Json::array());
  }
}

TEST_F(PickSpecCommandTest, AFolderWithoutAUsablePrefixOffersTheBareStarters) {
  // "..." leaves no usable prefix; repo_ is reassigned before the folder is created and the
  // command is run.
  repo_ = home_.root() / "...";
  fs::create_directories(repo_);
  json::Json spec = json::parse(pick()).value();
  EXPECT_EQ(spec["options"][0]["label"], "bug-handler");
  EXPECT_THAT(std::string(spec["body_addendum"]), HasSubstr("\n- runner \u2014 starter: build/CI runs\n\n"));
}

}  // namespace
}  // namespace kiv
