/*
 * Turns a parser's match result into the typed records of commands.hpp, and renders those records
 * back as text. Cli::from_matches, Commands::from_matches and LiveCommands::from_matches all go
 * through select_alternative. It picks the variant alternative whose COMMAND equals the subcommand
 * name and lets FieldFiller walk that record's fields over the subcommand's own match result. A
 * Live record goes one level deeper through the same path. The describe functions walk the same
 * fields lists with append_value, so conversion and rendering follow each record's declaration,
 * and the two argument builders write the words that the PsycheWrapper and EchoCommune records
 * read back.
 */
#include "args/commands.hpp"

#include <charconv>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <utility>

#include "args/matches.hpp"
#include "base/text.hpp"

namespace kiv::cli {

namespace {

// Every conversion failure below is built here, so each carries a kind together with its message.
ConversionError conversion_error(ConversionErrorKind kind, std::string message) {
  return ConversionError{.kind = kind, .message = std::move(message)};
}

// Fills one record's fields from the match result of its own level, keeping
// the first failure in declaration order.
class FieldFiller {
 public:
  // Keeps only a reference to the match result, which must outlive the filler; select_alternative
  // holds both on its stack for the span of one record.
  explicit FieldFiller(const Matches& matches) : matches_(matches) {}
  // Empty while every field has converted; otherwise the first failure, which select_alternative
  // returns in place of the record.
  const std::optional<ConversionError>& error() const { return error_; }

  // Overloads are chosen by field type as a record's fields passes each field in turn. A plain
  // string, bool or unsigned field is required and takes the last word held for its id; when
  // conversion fails, the field stays at its default.
  void operator()(std::string_view id, std::string& field) {
    if (auto word = required(id)) field = std::move(*word);
  }
  void operator()(std::string_view id, bool& field) {
    // A flag is true only for the exact word "true". Any other word, such as "false" or "1", gives
    // false, and a missing word fails as a missing argument.
    if (auto word = required(id)) field = *word == "true";
  }
  void operator()(std::string_view id, std::uint64_t& field) {
    if (auto word = required(id)) number(id, *word, field);
  }
  void operator()(std::string_view id, std::uint32_t& field) {
    std::uint64_t wide = 0;
    // Parsed as a 64-bit value with UINT32_MAX as the bound, so the narrowing cast only sees
    // values that passed that bound; a failing word gives InvalidValue and leaves the field at its
    // default.
    if (auto word = required(id); word && number(id, *word, wide, UINT32_MAX)) {
      field = static_cast<std::uint32_t>(wide);
    }
  }
  // Optional fields never fail when absent: no values, or an empty list of values, leave them
  // empty.
  void operator()(std::string_view id, std::optional<std::string>& field) { field = last_word(id); }
  void operator()(std::string_view id, std::optional<std::uint64_t>& field) {
    std::uint64_t value = 0;
    // Set only when a word is present and parses; a bad word records InvalidValue and leaves the
    // field empty.
    if (auto word = last_word(id); word && number(id, *word, value)) field = value;
  }
  void operator()(std::string_view id, std::vector<std::string>& field) {
    // Keeps every value in order; with none, the field keeps its default empty list and no error
    // is raised.
    if (auto words = matches_.values(id)) field = std::move(*words);
  }
  void operator()(std::string_view, LiveCommands& field) {
    // The nested level: this filler's match result goes to LiveCommands::from_matches, which reads
    // its own subcommand. Its error becomes this filler's error unless an earlier field already
    // failed.
    auto live = LiveCommands::from_matches(matches_);
    if (live) {
      field = std::move(live).value();
    } else {
      fail(live.error());
    }
  }

 private:
  // Repeated values resolve to the last one; for example, values ["a", "b"] give "b".
  std::optional<std::string> last_word(std::string_view id) const {
    auto words = matches_.values(id);
    if (!words || words->empty()) return std::nullopt;
    return std::move(words->back());
  }
  std::optional<std::string> required(std::string_view id) {
    auto word = last_word(id);
    if (!word) {
      fail(conversion_error(ConversionErrorKind::MissingRequiredArgument,
                            "the following required argument was not provided: " + std::string(id)));
    }
    return word;
  }
  bool number(std::string_view id, const std::string& word, std::uint64_t& out,
              std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
    auto value = parse_decimal(word, max);
    if (!value) {
      fail(conversion_error(ConversionErrorKind::InvalidValue,
                            "invalid value '" + word + "' for '" + std::string(id) + "'"));
      return false;
    }
    out = *value;
    return true;
  }
  // Only the first failure in declaration order is kept; later fields are still visited, and their
  // own failures are dropped.
  void fail(ConversionError error) {
    if (!error_) error_ = std::move(error);
  }

  const Matches& matches_;
  std::optional<ConversionError> error_;
};

// The alternative of `Variant` whose COMMAND is the subcommand named in the
// match result, filled from that subcommand's own match result.
template <class Variant>
Result<Variant, ConversionError> select_alternative(const Matches& matches) {
  // The name and the nested match result must both be present; if either is missing, it counts as
  // no subcommand at all.
  auto name = matches.subcommand_name();
  const Matches* own = matches.subcommand();
  if (!name || own == nullptr) {
    return Err{conversion_error(ConversionErrorKind::MissingSubcommand,
                                "a subcommand is required but one was not provided")};
  }
  // Stays empty until an alternative's COMMAND matches; once set, it holds either the filled
  // record or the first field error.
  std::optional<Result<Variant, ConversionError>> selected;
  auto try_alternative = [&]<class Record>(std::type_identity<Record>) {
    // The first alternative in variant order whose COMMAND equals the name wins, and the guard
    // skips every later one, so a repeated COMMAND within one variant could never be reached.
    if (selected || Record::COMMAND != *name) return;
    // The record starts from its defaults, so fields the filler leaves untouched keep them.
    Record record{};
    FieldFiller filler(*own);
    Record::fields(record, filler);
    if (filler.error()) {
      selected.emplace(Err{*filler.error()});
    } else {
      selected.emplace(Variant(std::in_place_type<Record>, std::move(record)));
    }
  };
  // The comma fold calls try_alternative once per alternative index, left to right, passing a type
  // tag rather than a value, so no record is built for an alternative that does not match.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (try_alternative(std::type_identity<std::variant_alternative_t<I, Variant>>{}), ...);
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});
  // Reached when the name equals no COMMAND, for example "frobnicate"; the message quotes that
  // name.
  if (!selected) {
    return Err{conversion_error(ConversionErrorKind::UnrecognizedSubcommand,
                                "the subcommand '" + *name + "' wasn't recognized")};
  }
  return std::move(*selected);
}

// Debug-style quoting: the text in double quotes, with quotes, backslashes
// and control characters escaped.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          static constexpr char HEX[] = "0123456789abcdef";
          out += "\\u{";
          if (static_cast<unsigned char>(c) >= 0x10) out += HEX[static_cast<unsigned char>(c) >> 4];
          out += HEX[static_cast<unsigned char>(c) & 0xf];
          out += '}';
        } else {
          // Bytes of 0x80 and above, such as UTF-8 sequences, pass both tests after the unsigned
          // cast, so they are copied unchanged.
          out += c;
        }
    }
  }
  out += '"';
}

// One overload per field type that FieldFiller fills; describe_record reaches them through
// overload resolution on each field.
void append_value(std::string& out, const std::string& value) { append_quoted(out, value); }
void append_value(std::string& out, bool value) { out += value ? "true" : "false"; }
void append_value(std::string& out, std::uint64_t value) { out += std::to_string(value); }
void append_value(std::string& out, std::uint32_t value) { out += std::to_string(value); }
// A nested Live record renders its subcommand inline, for example `Live { command: Stop { id:
// None, all: false } }`.
void append_value(std::string& out, const LiveCommands& value) { out += describe(value); }
template <class T>
void append_value(std::string& out, const std::optional<T>& value) {
  if (!value) {
    out += "None";
    return;
  }
  out += "Some(";
  append_value(out, *value);
  out += ')';
}
// Renders each element quoted between brackets, for example ["a", "b"], and an empty list as [].
void append_value(std::string& out, const std::vector<std::string>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    append_quoted(out, values[i]);
  }
  out += ']';
}

template <class Record>
std::string describe_record(const Record& record) {
  // A record with no fields renders as its NAME alone, for example Whoami: the first field opens
  // the brace pair, and it is closed only if a field was written.
  std::string out(Record::NAME);
  bool first = true;
  Record::fields(record, [&](std::string_view id, const auto& value) {
    out += first ? " { " : ", ";
    first = false;
    out += id;
    out += ": ";
    append_value(out, value);
  });
  if (!first) out += " }";
  return out;
}

template <class Variant>
std::string describe_variant(const Variant& value) {
  // std::visit dispatches to whichever record the variant currently holds.
  return std::visit([](const auto& record) { return describe_record(record); }, value);
}

}  // namespace

bool Commands::is_command_name(std::string_view name) {
  // Folds || over every alternative's COMMAND and stops at the first equal one.
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ((std::variant_alternative_t<I, Variant>::COMMAND == name) || ...);
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});
}

// Reads the subcommand of the match result it is given, which for a Live record is the `live`
// level's own result.
Result<LiveCommands, ConversionError> LiveCommands::from_matches(const Matches& matches) {
  auto selected = select_alternative<Variant>(matches);
  if (!selected) return Err{selected.error()};
  return LiveCommands{.value = std::move(selected).value()};
}

Result<Commands, ConversionError> Commands::from_matches(const Matches& matches) {
  auto selected = select_alternative<Variant>(matches);
  if (!selected) return Err{selected.error()};
  return Commands{.value = std::move(selected).value()};
}

Result<Cli, ConversionError> Cli::from_matches(const Matches& matches) {
  auto name = matches.subcommand_name();
  // A name outside the command table (the parser's own `help`) is no error
  // here: the line simply names no command.
  if (!name || !Commands::is_command_name(*name)) return Cli{};
  // Only a known top-level name reaches this point, so this conversion is never unrecognized; it
  // can still fail on a missing nested result or on a field.
  auto command = Commands::from_matches(matches);
  if (!command) return Err{command.error()};
  return Cli{.command = std::move(command).value()};
}

std::string describe(const LiveCommands& command) { return describe_variant(command.value); }

std::string describe(const Commands& command) { return describe_variant(command.value); }

// Renders as `Cli { command: None }`, or as `Cli { command: Some(...) }` around the command's own
// rendering.
std::string describe(const Cli& cli) {
  std::string out = "Cli { command: ";
  if (cli.command) {
    out += "Some(" + describe(*cli.command) + ")";
  } else {
    out += "None";
  }
  return out + " }";
}

// The words follow PsycheWrapper's field order after its COMMAND. For example, period 60, gen 2,
// session "s" and pulse on give [_psyche-wrapper, <id>, "60", "2", "s", "1"], and the pulse
// travels as the word PsycheWrapper::pulse_psyche stores.
std::vector<std::string> psyche_wrapper_args(const AgentId& self_id, std::uint64_t period, std::uint32_t gen,
                                             std::string_view session_name, bool pulse_psyche) {
  return {std::string(commands::PsycheWrapper::COMMAND), self_id.str(), std::to_string(period), std::to_string(gen),
          std::string(session_name), pulse_psyche ? "1" : "0"};
}

std::vector<std::string> echo_commune_args(std::string_view session_uuid, const AgentId& self_id,
                                           const PerchId& psyche_id, bool force, bool forward_to_self,
                                           const std::optional<std::string>& source) {
  // Options come first, then the three positional words in EchoCommune's order. For example,
  // forward_to_self with source "clear" gives [_echo-commune, --forward-to-self, --source, clear,
  // <uuid>, <self>, <psyche>].
  std::vector<std::string> args{std::string(commands::EchoCommune::COMMAND)};
  if (force) args.emplace_back("--force");
  if (forward_to_self) args.emplace_back("--forward-to-self");
  if (source) {
    args.emplace_back("--source");
    args.push_back(*source);
  }
  args.emplace_back(session_uuid);
  args.push_back(self_id.str());
  args.push_back(psyche_id.str());
  return args;
}

}  // namespace kiv::cli
