/*
 * Tests the commune path at three levels: the envelope composer on its own, commune_result reached
 * through the same id check the command uses, and the `live commune` command run as a process in a
 * temporary home. Both fixtures build a work repository named proj. A commune targets the perch of
 * alice-psyche nested under alice's perch. It is either spooled there or delivered to a listener
 * whose pid the registry holds. A stored envelope writes the last-commune epoch cursor and the
 * repository's LIVE_AGENT_IDS.json, and the refusal and failure cases check that neither was
 * written.
 */
#include "live/commune.hpp"

#include <gmock/gmock.h>

#include "base/text.hpp"
#include "live/self_id.hpp"
#include "registry/home.hpp"
#include "registry/perch_files.hpp"
#include "transport/agent_ids.hpp"
#include "transport/protocol.hpp"
#include "transport/registry.hpp"
#include "support/harness.hpp"
#include "support/ids.hpp"
#include "support/store_support.hpp"
#include "support/transport_support.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// The envelope as `live commune alice` sends it from the repository "proj"
// for the body a<b&c, a line feed, d.
const std::string ENVELOPE_RE =
    "<EVENT type=\"commune\" timestamp=\"[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} (PST|PDT|PT)\" "
    "machine=\"[^\"]+\" project=\"proj\" branch=\"main\" head_sha=\"[0-9a-f]{40}\" head_subject=\"first commit\">"
    "a&lt;b&amp;c<br>d</EVENT>";

// Stamp fields that are nullopt drop their attributes entirely rather than appearing empty. The
// body is escaped with no entity escaped twice: "a<b&c" gives "a&lt;b&amp;c", a line feed gives
// <br>, and a double quote gives &quot;.
TEST(CommuneEnvelopeTest, CarriesTheStampAndTheEscapedBody) {
  const Stamp full{"m", "p", "main", "abc1234", "hello"};
  const Stamp bare{"m", "p", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(compose_commune_envelope("ts", full, "body"),
            "<EVENT type=\"commune\" timestamp=\"ts\" machine=\"m\" project=\"p\" branch=\"main\" head_sha=\"abc1234\" "
            "head_subject=\"hello\">body</EVENT>");
  EXPECT_EQ(compose_commune_envelope("ts", bare, "body"),
            "<EVENT type=\"commune\" timestamp=\"ts\" machine=\"m\" project=\"p\">body</EVENT>");
  EXPECT_EQ(compose_commune_envelope("ts", bare, "a<b&c\nd \"q\""),
            "<EVENT type=\"commune\" timestamp=\"ts\" machine=\"m\" project=\"p\">a&lt;b&amp;c<br>d &quot;q&quot;</EVENT>");
}

// Calls commune_result in-process against a StoreTest home. SetUp creates alice's perch, so each
// test decides only whether alice-psyche's nested perch exists.
class CommuneTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    testing::make_work_repo(repo_);
    fs::create_directories(perch_dir(testing::id_name("alice")).value());
  }
  // The nested perch of alice-psyche inside alice's perch; without it there is no commune target.
  fs::path dazeza() { return nested_perch_dir(testing::id_name("alice"), testing::id_name("alice-psyche")).value(); }
  // Tests expect this file after an envelope is stored and its absence after any refusal or
  // failure.
  fs::path cursor() { return last_commune_epoch_path(testing::perch_id("alice")).value(); }
  fs::path agent_list() { return repo_ / ".claude" / "LIVE_AGENT_IDS.json"; }
  // The id is checked where the command takes it, which says a refusal on
  // standard error; the commune itself is given an agent id.
  Result<CommuneOutcome, std::string> commune(std::string_view self, std::string_view message) {
    ::testing::internal::CaptureStderr();
    // settle_self_id reports a refusal on standard error, so stderr is captured around it. The
    // trimmed text becomes the error, which lets an INVALID_ID refusal be compared in a table like
    // the other errors.
    auto id = settle_self_id("commune", std::string(self));
    const std::string refused = ::testing::internal::GetCapturedStderr();
    if (!id) return Err{std::string(trim(refused))};
    // Runs from inside repo_ so the envelope's project, branch and head, and the agent list path,
    // come from this repository.
    testing::ScopedCwd in_repo(repo_);
    return commune_result(*id, message);
  }
  void expect_nothing_moved() {
    EXPECT_FALSE(fs::exists(cursor()));
    EXPECT_FALSE(fs::exists(agent_list()));
  }

  // Named proj so the envelope's project attribute matches ENVELOPE_RE.
  fs::path repo_ = dir_.path() / "proj";
};

// The body's leading and trailing whitespace is trimmed, so "\n  a<b&c\nd  \n" is sent as
// "a<b&c\nd" and matches ENVELOPE_RE's escaped body.
TEST_F(CommuneTest, ARegisteredOfflineDazezaGetsItInItsSpool) {
  testing::write_perch(dazeza(), {.ready = false});
  auto outcome = commune("alice", "\n  a<b&c\nd  \n");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->target, "alice-psyche");
  EXPECT_FALSE(outcome->delivered);
  const auto rows = testing::pending_rows(dazeza());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(rows[0], MatchesRegex("\\|" + ENVELOPE_RE));  // no sender
  EXPECT_GT(std::stoll(read_file(cursor())), 1700000000);
  // The agent list gains one entry, alice, with a UTC last_active in Z form, while last_used stays
  // empty.
  LiveAgentIds list = agent_ids::read_from(agent_list());
  ASSERT_EQ(list.ids.size(), 1u);
  EXPECT_EQ(list.ids[0].id, "alice");
  EXPECT_THAT(list.ids[0].last_active, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  EXPECT_EQ(list.last_used, "");
}

// The rows cover an all-whitespace body, an id refused by the check, and a valid id whose nested
// perch was never written.
TEST_F(CommuneTest, RefusalsMoveNothing) {
  struct Row {
    std::string self, message, error;
  };
  const Row rows[] = {
      {"alice", " \n\t\n", "empty commune body"},
      {"../x", "hello", "INVALID_ID:../x"},
      {"alice", "hello", "NO_PERCH:alice-psyche has no perch (start a live session first)"},
  };
  for (const Row& row : rows) {
    auto outcome = commune(row.self, row.message);
    ASSERT_FALSE(outcome) << row.self;
    EXPECT_EQ(outcome.error(), row.error);
  }
  expect_nothing_moved();
  // "../x" would resolve one level above the kivery dir; no directory may appear there.
  EXPECT_FALSE(fs::exists(kivery_dir().value().parent_path() / "x"));
}

TEST_F(CommuneTest, AnEnvelopeStoredNowhereIsAFailure) {
  testing::write_perch(dazeza(), {.ready = false});
  fs::create_directories(dazeza() / "spool.db");  // the spool cannot be opened
  auto outcome = commune("alice", "hello");
  ASSERT_FALSE(outcome);
  // The error names the target and follows it with a parenthesized reason.
  EXPECT_THAT(outcome.error(), ::testing::StartsWith("COMMUNE_FAILED:alice-psyche ("));
  expect_nothing_moved();

  // With the spool openable again, the next call gets as far as the size check.
  fs::remove_all(dazeza() / "spool.db");
  // Every "<" becomes four bytes: a body under the limit escapes over it.
  auto too_big = commune("alice", std::string(MAX_MESSAGE_BYTES / 4 + 1, '<'));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), "COMMUNE_FAILED:alice-psyche (the commune envelope is larger than 16 MiB)");
  // The oversized envelope is refused before anything is spooled.
  EXPECT_TRUE(testing::pending_rows(dazeza()).empty());
  expect_nothing_moved();
}

// Runs the real command through KivHome, with the body on standard input and repo_ as the working
// directory.
class CommuneCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::make_work_repo(repo_); }
  testing::RunResult commune(std::vector<std::string> args, const std::string& body) {
    args.insert(args.begin(), {"live", "commune"});
    return home_.run(std::move(args), {.stdin_data = body, .cwd = repo_});
  }
  // Spelled out as a literal path so the on-disk layout under the home is checked, not just the
  // helper.
  fs::path cursor() { return home_.home() / "kivery" / "alice" / ".last-commune-epoch"; }

  testing::KivHome home_;
  fs::path repo_ = home_.root() / "proj";
  fs::path dazeza_ = home_.home() / "kivery" / "alice" / "nested" / "alice-psyche";
};

// Status goes to stderr in cyan with a check mark, and stdout stays empty.
TEST_F(CommuneCommandTest, SpoolsForAnOfflineDazezaAndDeliversToAListeningOne) {
  testing::write_perch(dazeza_, {.ready = false});
  auto spooled = commune({"alice"}, "a<b&c\nd");
  EXPECT_EQ(spooled.exit_code, 0) << spooled.err;
  EXPECT_EQ(spooled.out, "");
  EXPECT_EQ(spooled.err, "\x1b[36m\u2714 COMMUNE:alice-psyche spooled\x1b[0m\n");
  EXPECT_THAT(testing::pending_rows(dazeza_), ElementsAre(MatchesRegex("\\|" + ENVELOPE_RE)));
  EXPECT_GT(std::stoll(read_file(cursor())), 1700000000);
  // The agent list is written in its version 2 form.
  EXPECT_THAT(read_file(repo_ / ".claude" / "LIVE_AGENT_IDS.json"), ::testing::HasSubstr("\"version\": 2"));

  // The Dazeza's listener takes the spooled envelope first, then a new one
  // over its connection.
  testing::BackgroundProcess listener(
      home_.spec({"poll", "alice-psyche", "listen", "--psyche", "--parent", "alice"}, {.cwd = repo_}));
  // On start the listener first emits the envelope already waiting in the spool.
  EXPECT_THAT(listener.read_line().value_or(""), MatchesRegex(ENVELOPE_RE));
  const fs::path kivery = home_.home() / "kivery";
  // Waits until the registry maps alice-psyche to the listener's pid; before that, the next
  // commune would spool instead of deliver.
  ASSERT_TRUE(testing::wait_until([&] { return lookup_pid("alice-psyche", kivery) == listener.pid(); }));
  auto delivered = commune({"alice"}, "a<b&c\nd");
  EXPECT_EQ(delivered.exit_code, 0) << delivered.err;
  EXPECT_EQ(delivered.err, "\x1b[36m\u2714 COMMUNE:alice-psyche delivered\x1b[0m\n");
  EXPECT_THAT(listener.read_line().value_or(""), MatchesRegex(ENVELOPE_RE));
  // The listener must exit with status 0 after the terminate signal.
  listener.send_terminate();
  EXPECT_EQ(listener.wait(), 0);
}

// With no nested perch the command exits 1. It creates neither the cursor nor the repository's
// .claude folder.
TEST_F(CommuneCommandTest, WithoutADazezaNothingIsWritten) {
  auto r = commune({"alice"}, "hello");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "NO_PERCH:alice-psyche has no perch (start a live session first)\n");
  EXPECT_FALSE(fs::exists(cursor()));
  EXPECT_FALSE(fs::exists(repo_ / ".claude"));

  // A whitespace-only body is refused with its own message.
  auto blank = commune({"alice"}, "  \n");
  EXPECT_EQ(blank.exit_code, 1);
  EXPECT_EQ(blank.err, "empty commune body\n");
}

}  // namespace
}  // namespace kiv
