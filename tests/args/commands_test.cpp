// The conversion of a match result into the records, checked against
// hand-made match results (the parser's own checks keep these faults from
// reaching the conversion), and the records' diagnostic rendering.

#include <gmock/gmock.h>
#include <map>
#include <memory>

#include "args/commands.hpp"
#include "args/matches.hpp"
#include "base/text.hpp"

namespace kiv::cli {
namespace {

// A hand-built match result with two shapes: a node naming the selected subcommand with one child,
// or a leaf holding argument values by id. A default-built one has neither, so it reports no
// subcommand name, a null child and no values.
class FakeMatches final : public Matches {
 public:
  FakeMatches() = default;
  // The child is taken by value and moved into its own heap object, so nested calls build a chain.
  // For example, FakeMatches("live", FakeMatches("pulse-wait", FakeMatches())) is three levels
  // deep.
  FakeMatches(std::string name, FakeMatches child)
      : name_(std::move(name)), child_(std::make_unique<FakeMatches>(std::move(child))) {}
  // Not explicit, so a braced map literal converts straight into a leaf. std::less<> lets values()
  // look up a string_view without building a std::string.
  FakeMatches(std::map<std::string, std::vector<std::string>, std::less<>> args)
      : args_(std::move(args)) {}

  std::optional<std::string> subcommand_name() const override { return name_; }
  const Matches* subcommand() const override { return child_.get(); }
  // An id never given yields nullopt, but an id given with an empty list yields an empty vector.
  // The version-remind row below shows that the conversion still reports such an id as missing.
  std::optional<std::vector<std::string>> values(std::string_view id) const override {
    auto found = args_.find(id);
    if (found == args_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::optional<std::string> name_;
  std::unique_ptr<FakeMatches> child_;
  std::map<std::string, std::vector<std::string>, std::less<>> args_;
};

// The variant sizes pin the alternatives to the 31 names listed here, so a command added to the
// variant without joining this list fails the count check.
TEST(CommandNameTest, ExactlyTheCanonicalNames) {
  for (const char* name :
       {"setup", "poll", "send", "ring", "list", "whoami", "stop", "cleanup-session", "gsd-setup",
        "reboot", "signoff", "stash", "reply", "session-resume", "plugin-session-start",
        "sync-pull-async", "psyche-sync-setup", "live", "new-alarm", "version-remind",
        "hook-subagent-start", "hook-subagent-stop", "list-working", "_psyche-wrapper",
        "_spine-wrapper", "_touch-wrapper", "hook-check", "hook-idle", "hook-prompt", "doctor",
        "_echo-commune"}) {
    EXPECT_TRUE(Commands::is_command_name(name)) << name;
  }
  EXPECT_EQ(std::variant_size_v<Commands::Variant>, 31u);
  EXPECT_EQ(std::variant_size_v<LiveCommands::Variant>, 15u);
  // Matching is exact and case-sensitive: differently cased spellings and the empty string are
  // refused.
  for (const char* name : {"deliver", "ask", "help", "Send", "SEND", "", "start", "pulse"}) {
    EXPECT_FALSE(Commands::is_command_name(name)) << name;
  }
}

TEST(FromMatchesTest, ConvertsTheSelectedCommand) {
  // The top level selects send and its child carries the arguments. The text "true" becomes the
  // bool, and fields not given keep their defaults, as the expected Send shows.
  FakeMatches top("send", FakeMatches({{"target", {"bob"}}, {"deferred", {"true"}}}));
  auto cli = Cli::from_matches(top);
  ASSERT_TRUE(cli.ok()) << cli.error().message;
  EXPECT_EQ(cli->command, (Commands{.value = Commands::Send{.target = "bob", .deferred = true}}));
}

// Cli treats a missing subcommand name as success with an empty command, whereas
// Commands::from_matches on the same input fails with MissingSubcommand.
TEST(FromMatchesTest, NoCommandNameMeansNoCommand) {
  auto none = Cli::from_matches(FakeMatches());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->command.has_value());
  // The parser's own `help` is not a command of the table.
  auto help = Cli::from_matches(FakeMatches("help", FakeMatches()));
  ASSERT_TRUE(help.ok());
  EXPECT_FALSE(help->command.has_value());
}

TEST(FromMatchesTest, SubcommandErrors) {
  auto missing = Commands::from_matches(FakeMatches());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ConversionErrorKind::MissingSubcommand);
  EXPECT_EQ(missing.error().message, "a subcommand is required but one was not provided");

  auto unknown = Commands::from_matches(FakeMatches("pulse", FakeMatches()));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind, ConversionErrorKind::UnrecognizedSubcommand);
  EXPECT_EQ(unknown.error().message, "the subcommand 'pulse' wasn't recognized");

  auto live_unknown = LiveCommands::from_matches(FakeMatches("timed-pulse", FakeMatches()));
  ASSERT_FALSE(live_unknown.ok());
  EXPECT_EQ(live_unknown.error().message, "the subcommand 'timed-pulse' wasn't recognized");
}

// Each row gives some fields and leaves out the next one checked, so the reported name traces the
// order in which the conversion asks for fields. Names come out spelled as the fields are, with
// underscores.
TEST(FromMatchesTest, FirstMissingFieldInDeclarationOrderNamesTheError) {
  struct Row {
    const char* command;
    std::map<std::string, std::vector<std::string>, std::less<>> given;
    std::string missing;
  };
  const Row rows[] = {
      {"poll", {}, "id"},
      {"poll", {{"id", {"ada"}}}, "mode"},
      {"poll", {{"id", {"ada"}}, {"mode", {"listen"}}, {"setup", {"false"}}, {"live", {"false"}}},
       "psyche"},
      {"poll",
       {{"id", {"ada"}},
        {"mode", {"listen"}},
        {"setup", {"false"}},
        {"live", {"false"}},
        {"psyche", {"false"}}},
       "timeout"},
      {"_echo-commune", {{"force", {"true"}}}, "forward_to_self"},
      {"_echo-commune", {{"force", {"true"}}, {"forward_to_self", {"false"}}}, "session_uuid"},
      {"_psyche-wrapper", {{"self_id", {"ada"}}, {"period", {"0"}}, {"gen", {"1"}},
                           {"session_name", {"s"}}},
       "pulse_psyche"},
      {"sync-pull-async", {{"project", {"kiv"}}}, "agent"},
      {"version-remind", {{"old", {}}}, "old"},
  };
  for (const Row& row : rows) {
    auto result = Commands::from_matches(FakeMatches(row.command, FakeMatches(row.given)));
    ASSERT_FALSE(result.ok()) << row.command << " " << row.missing;
    EXPECT_EQ(result.error().kind, ConversionErrorKind::MissingRequiredArgument);
    EXPECT_EQ(result.error().message,
              "the following required argument was not provided: " + row.missing);
  }
}

// Errors from the nested LiveCommands conversion reach the Cli caller with their message
// unchanged. A bare live fails, unlike a bare top level, and a live subcommand missing its
// argument names that argument.
TEST(FromMatchesTest, LiveErrorsPassThroughUnchanged) {
  auto bare_live = Cli::from_matches(FakeMatches("live", FakeMatches()));
  ASSERT_FALSE(bare_live.ok());
  EXPECT_EQ(bare_live.error().message, "a subcommand is required but one was not provided");

  auto no_seconds =
      Cli::from_matches(FakeMatches("live", FakeMatches("pulse-wait", FakeMatches())));
  ASSERT_FALSE(no_seconds.ok());
  EXPECT_EQ(no_seconds.error().message,
            "the following required argument was not provided: seconds");
}

// Each row starts from a complete _psyche-wrapper argument set and overrides one field, so the
// only fault is that word. 4294967296 is one past the largest 32-bit unsigned value and
// 18446744073709551616 one past the largest 64-bit one, while hex, a sign and the empty word are
// refused outright.
TEST(FromMatchesTest, NumbersOutsideTheirKindAreRefused) {
  const std::pair<const char*, const char*> rows[] = {
      {"gen", "4294967296"}, {"gen", "-1"}, {"period", "18446744073709551616"}, {"period", "0x10"},
      {"period", ""},
  };
  for (const auto& [field, word] : rows) {
    std::map<std::string, std::vector<std::string>, std::less<>> args = {
        {"self_id", {"ada"}}, {"period", {"1"}}, {"gen", {"1"}}, {"session_name", {"s"}},
        {"pulse_psyche", {"0"}}};
    args[field] = {word};
    auto result = Commands::from_matches(FakeMatches("_psyche-wrapper", FakeMatches(args)));
    ASSERT_FALSE(result.ok()) << field << "=" << word;
    EXPECT_EQ(result.error().kind, ConversionErrorKind::InvalidValue);
  }
}

// parse_decimal takes ASCII digits only and an upper bound. Leading zeros pass, while a sign,
// surrounding spaces, an exponent or hex are refused. "11" fails against a bound of 10, and one
// past UINT64_MAX fails rather than wrapping around.
TEST(ParseDecimalTest, DigitsOnlyWithinRange) {
  EXPECT_EQ(parse_decimal("0", 10), 0u);
  EXPECT_EQ(parse_decimal("007", 10), 7u);
  EXPECT_EQ(parse_decimal("18446744073709551615", UINT64_MAX), UINT64_MAX);
  for (const char* word : {"", "+1", "-1", " 1", "1 ", "1e3", "0x1", "11", "18446744073709551616"}) {
    EXPECT_FALSE(parse_decimal(word, 10).has_value()) << word;
  }
}

// describe writes a debug form: a variant with no fields is its bare name, and optional fields
// show as Some(...) or None. Texts are quoted with escapes, lists sit in brackets and a nested
// command is written inline.
TEST(DescribeTest, RendersNameAndFieldsInOrder) {
  EXPECT_EQ(describe(Cli{}), "Cli { command: None }");
  EXPECT_EQ(describe(Cli{.command = Commands{.value = Commands::Whoami{}}}),
            "Cli { command: Some(Whoami) }");
  EXPECT_EQ(describe(Commands{.value = Commands::Send{.target = "bob", .from = "ada"}}),
            "Send { target: \"bob\", from: Some(\"ada\"), reply_to: None, deferred: false }");
  EXPECT_EQ(describe(Commands{.value = Commands::NewAlarm{.self_id = "ada",
                                                          .time_spec = "+1h",
                                                          .message_file = "/tmp/m",
                                                          .message = {"say \"hi\"", "a\nb"}}}),
            "NewAlarm { self_id: \"ada\", time_spec: \"+1h\", message_file: Some(\"/tmp/m\"), "
            "message: [\"say \\\"hi\\\"\", \"a\\nb\"] }");
  EXPECT_EQ(describe(Commands{.value = Commands::Live{
                                  .command = LiveCommands{.value = LiveCommands::Start{
                                                              .id = "ada", .period = 60}}}}),
            "Live { command: Start { id: \"ada\", period: Some(60), pulse_psyche: false } }");
  // Here period is a plain field and prints bare, unlike Start's optional period in the case
  // above, which prints as Some(60).
  EXPECT_EQ(describe(Commands{.value = Commands::PsycheWrapper{
                                  .self_id = "ada", .period = 0, .gen = 7, .session_name = "s",
                                  .pulse_psyche = "1"}}),
            "PsycheWrapper { self_id: \"ada\", period: 0, gen: 7, session_name: \"s\", "
            "pulse_psyche: \"1\" }");
  EXPECT_EQ(describe(LiveCommands{.value = LiveCommands::ListPsyches{}}), "ListPsyches");
  EXPECT_EQ(describe(LiveCommands{.value = LiveCommands::AmendSignoff{.self_id = "a\x01"}}),
            "AmendSignoff { self_id: \"a\\u{1}\", message: [] }");
}

}  // namespace
}  // namespace kiv::cli
