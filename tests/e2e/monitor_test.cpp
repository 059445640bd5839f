// A Self's listener as the plugin's texts run it: under Claude Code's Monitor
// tool, which turns each line the listener prints into an event of the
// session. Every message sent to the Self must reach the model, as a Monitor
// event or in the hooks' block, across an upgrade of the plugin and the end
// of a watch; none may be marked delivered without a request carrying it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/event_escape.hpp"
#include "base/uuid.hpp"
#include "e2e/e2e_support.hpp"
#include "transport/stream_pacer.hpp"

namespace kiv::e2e {
namespace {

using namespace std::string_view_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::wait_until;

// The listener's command as /qor:live has Claude run it.
constexpr std::string_view LISTEN = R"("$KIV" poll alice listen --live --session-id "$KIV_SESSION_ID")";
// The longest watch Monitor grants.
constexpr int LONGEST_WATCH_MS = 1800000;

nlohmann::json monitor_call(int timeout_ms, std::string_view command = LISTEN) {
  return {{"tool_use",
           {{"name", "Monitor"},
            {"input", {{"description", "qor event"}, {"timeout_ms", timeout_ms}, {"command", std::string(command)}}}}}};
}

// The model loads Monitor (a deferred tool) on E2E_LISTEN and starts the
// listener under it for `timeout_ms` (or `command` in its place); on
// E2E_REARM it starts it again for the longest watch. Every event it is told
// of it answers "noted".
std::string monitor_script(int timeout_ms, std::string_view command = LISTEN) {
  const nlohmann::json load = {
      {"tool_use", {{"name", "ToolSearch"}, {"input", {{"query", "select:Monitor"}, {"max_results", 1}}}}}};
  const nlohmann::json script = {
      {"rules",
       {{{"match", "E2E_LISTEN"}, {"tool_result", false}, {"answer", load}},
        {{"match", "Tool loaded."}, {"tool_result", true}, {"answer", monitor_call(timeout_ms, command)}},
        {{"match", "E2E_REARM"}, {"tool_result", false}, {"once", true}, {"answer", monitor_call(LONGEST_WATCH_MS)}},
        {{"tool_result", true}, {"answer", {{"text", "listening"}}}}}},
      {"default", {{"text", "noted"}}}};
  return script.dump();
}

// The body of the n-th message of a scenario: no body is a part of another.
std::string body(std::string_view name, int n) { return std::string(name) + "_" + std::to_string(n) + "_END"; }

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The texts of the Monitor events a request carries, in order.
std::vector<std::string> events_of(const ModelRequest& request) {
  std::vector<std::string> events;
  constexpr std::string_view OPEN = "<event>", CLOSE = "</event>";
  for (std::size_t at = request.turn.find(OPEN); at != std::string::npos; at = request.turn.find(OPEN, at)) {
    at += OPEN.size();
    const std::size_t end = request.turn.find(CLOSE, at);
    if (end == std::string::npos) break;
    events.push_back(request.turn.substr(at, end - at));
    at = end;
  }
  return events;
}

bool says_a_host_limit(std::string_view text) {
  return text.find("events suppressed") != std::string_view::npos ||
         text.find("...(truncated)") != std::string_view::npos ||
         text.find("[Monitor stopped") != std::string_view::npos;
}

// ---- A crowd of senders, and what the model is shown of their messages -------

// The model of a session at work: it loads Monitor and starts the listener
// under it on E2E_LISTEN, as monitor_script has it, and answers every
// Monitor event with a step of its task (a Bash call), so that the hooks of
// a tool call run among the events (Claude Code runs the prompt's hook on an
// event's turn as well). A tool's result it answers "noted"; E2E_MIDDLE and
// E2E_CHECK, the user's turns, each with a text of its own.
std::string working_script() {
  const nlohmann::json load = {
      {"tool_use", {{"name", "ToolSearch"}, {"input", {{"query", "select:Monitor"}, {"max_results", 1}}}}}};
  const nlohmann::json step = {{"tool_use",
                                {{"name", "Bash"},
                                 {"input", {{"command", "echo E2E_STEP"}, {"description", "a step of the task"}}}}}};
  const nlohmann::json script = {
      {"rules",
       {{{"match", "E2E_LISTEN"}, {"tool_result", false}, {"answer", load}},
        {{"match", "Tool loaded."}, {"tool_result", true}, {"answer", monitor_call(LONGEST_WATCH_MS)}},
        {{"match", "E2E_MIDDLE"}, {"answer", {{"text", "middle noted"}}}},
        {{"match", "E2E_CHECK"}, {"answer", {{"text", "checked"}}}},
        {{"match", "E2E_STEP"}, {"tool_result", true}, {"answer", {{"text", "noted"}}}},
        {{"tool_result", true}, {"answer", {{"text", "listening"}}}},
        {{"match", "<task-notification>"}, {"tool_result", false}, {"answer", step}}}},
      {"default", {{"text", "noted"}}}};
  return script.dump();
}

// One sender of a crowd, how often it sends, and the seed of its bodies.
struct CrowdSender {
  std::string name;
  std::chrono::milliseconds every;
  unsigned seed;
};

struct CrowdMessage {
  std::string from;
  std::string body;
  std::int64_t sent_at = 0;  // just before `kiv send`, in ms since the Unix epoch
};

// Texts that the escaping of the stream and of the hooks' block treat
// apart: characters of two to four bytes, emoji joined by zero-width
// joiners, combining marks; markup, entities and closing tags written out as
// text; control characters, NUL and C1 among them (`kiv send` takes any
// UTF-8 text).
constexpr std::string_view WORDS[] = {"ledger", "sync", "branch", "merge", "review", "build", "queue",
                                      "note", "done", "waiting", "ready", "spool", "port", "tests"};
constexpr std::string_view MULTI_BYTE[] = {
    "Café crème", "naïve façade", "Ångström", "Smørrebrød", "Ελληνικά", "Кириллица", "한국어 문장",
    "台帳の同期が完了しました", "账本已同步", "👩‍💻", "👨‍👩‍👧‍👦", "🏳️‍🌈", "👍🏽", "🇯🇵",
    "e\u0301te\u0301", "a\u0300\u0301\u0302\u0303", "n\u0303o\u0308"};
constexpr std::string_view MARKUP[] = {
    "<b>bold</b>", "&amp;", "&lt;i&gt;", "a & b", "x < y > z", "</EVENT>", "</EVENT-PART>",
    "<EVENT type=\"msg\" from=\"eve\">", "</kiv_message>", "</kiv_messages>", "<br>", "&#27;", "&#x1b;",
    "\"double\"", "'single'", "</event>", "\x1b[31mred\x1b[0m", "bell\a", "tab\there", "CR LF\r\nnext",
    "del\x7f", "csi\u009b" "2J", "nul\0byte"sv};
// Mostly CJK, with emoji: three and four bytes a character.
constexpr std::string_view WIDE[] = {"台帳の同期が完了しました。", "次の変更を確認してください。",
                                     "账本已经同步，请查看合并请求。", "分岐を統合する前に試験を実行します。",
                                     "👩‍💻", "👨‍👩‍👧‍👦", "🧑🏽‍🔬", "✅", "漢字とかなの混じった文。"};

template <std::size_t N>
std::string_view pick(std::mt19937& random, const std::string_view (&items)[N]) {
  return items[random() % N];
}

std::string words(std::mt19937& random, unsigned count) {
  std::string text;
  for (unsigned i = 0; i < count; ++i) text.append(i ? " " : "").append(pick(random, WORDS));
  return text;
}

// The body of the n-th message of `from`: plain, of many-byte characters,
// of many lines, or of markup and control characters; one in ten long,
// 3,500 to 6,000 characters, every other long one mostly CJK and over
// 11,000 bytes, more than any block of the hooks holds. Every body begins
// with its serial marker ("bob#007 ") and ends with it, never with a line
// break (`kiv send` drops a last line feed).
std::string crowd_body(const std::string& from, int n, std::mt19937& random) {
  char serial[8];
  std::snprintf(serial, sizeof serial, "#%03d", n);
  const std::string marker = from + serial;
  std::string text = marker + " ";
  if (n % 10 == 9 && (n / 10) % 2 == 1) {
    const std::size_t size = 11000 + random() % 7000;
    while (text.size() < size) text.append(pick(random, WIDE)).append(random() % 8 == 0 ? "\n" : "");
  } else if (n % 10 == 9) {
    const std::size_t size = 3500 + random() % 2500;
    for (int line = 1; text.size() < size; ++line)
      text.append("line ").append(std::to_string(line)).append(": ").append(words(random, 8 + random() % 6))
          .append(line % 9 == 0 ? " <b>&amp;</b>\n" : "\n");
  } else {
    switch (random() % 4) {
      case 0: text += words(random, 3 + random() % 10); break;
      case 1:
        for (unsigned i = 4 + random() % 9; i > 0; --i) text.append(pick(random, MULTI_BYTE)).append(" ");
        break;
      case 2:
        for (unsigned line = 1, lines = 10 + random() % 31; line <= lines; ++line)
          text.append("line ").append(std::to_string(line)).append(": ").append(words(random, 4 + random() % 6))
              .append("\n");
        break;
      default:
        for (unsigned i = 6 + random() % 11; i > 0; --i) text.append(pick(random, MARKUP)).append(" ");
        break;
    }
  }
  return text + " /" + marker;
}

// The body as the stream gives it back: every line break (CR LF as a lone
// CR) a line feed.
std::string with_line_feeds(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    out.push_back(body[i] == '\r' ? '\n' : body[i]);
  }
  return out;
}

void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | code >> 6));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | code >> 12));
    out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | code >> 18));
    out.push_back(static_cast<char>(0x80 | (code >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// An XML text back to what it stands for: its five entities and numeric
// references, decimal or hex, read in one pass from the left, which
// is decoding "&amp;" last: a literal "&lt;" or "&#27;" in the text, written
// "&amp;lt;", comes back as written. The hooks' block is written so, and so
// is the text of a Monitor event inside its <event> element.
std::string xml_unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t semi = text[i] == '&' ? text.find(';', i) : std::string_view::npos;
    if (semi != std::string_view::npos && semi - i <= 10) {
      const std::string_view name = text.substr(i + 1, semi - i - 1);
      std::optional<std::uint32_t> code;
      if (name == "amp") code = '&';
      else if (name == "lt") code = '<';
      else if (name == "gt") code = '>';
      else if (name == "quot") code = '"';
      else if (name == "apos") code = '\'';
      else if (name.starts_with("#")) {
        const bool hex = name.starts_with("#x") || name.starts_with("#X");
        const std::string_view digits = name.substr(hex ? 2 : 1);
        std::uint32_t value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
        if (!digits.empty() && error == std::errc{} && end == digits.data() + digits.size()) code = value;
      }
      if (code) {
        append_utf8(out, *code);
        i = semi + 1;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

// The value of the attribute `name` in an opening tag, as written.
std::optional<std::string_view> attribute(std::string_view tag, std::string_view name) {
  const std::string key = " " + std::string(name) + "=\"";
  const std::size_t at = tag.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + key.size(), end = tag.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return tag.substr(start, end - start);
}

// A message the model was shown whole, once.
struct WholeShowing {
  std::string from;
  std::string body;
  std::int64_t at_ms = 0;  // when the request carrying it came
  bool in_block = false;   // in a hooks' block, else on the stream
};

// What the model was shown of the messages, read from the new turns of the
// requests in the order they came: every message shown whole, in a hooks'
// block or on the stream (a line, or all the parts of a line joined), and
// whatever was shown of one in part.
class ShownToTheModel {
 public:
  void read(const ModelRequest& request) {
    read_blocks(request);
    for (const std::string& shown_event : events_of(request)) {
      ++events;
      const std::string event = xml_unescape(shown_event);
      // In characters, as the host counts an event's text.
      largest_event = std::max<std::size_t>(
          largest_event, std::count_if(event.begin(), event.end(), [](char c) { return (c & 0xC0) != 0x80; }));
      std::set<std::string> lines;  // what the event's lines are of: a chunk id, or "" for a whole line
      for (std::size_t at = 0; at < event.size();) {
        const std::size_t end = std::min(event.find('\n', at), event.size());
        lines.insert(read_line(std::string_view(event).substr(at, end - at), request.at_ms));
        at = end + 1;
      }
      if (lines.size() > 1 || (lines.size() == 1 && !lines.begin()->empty())) ++events_with_parts;
      if (lines.size() > 1) ++events_with_parts_and_more;
    }
  }

  // The lines cut into parts some of which never came: "<id> (<n> parts): <k> came".
  std::vector<std::string> unfinished_spreads() const {
    std::vector<std::string> found;
    for (const auto& [key, spread] : spreads_)
      if (spread.whole == 0)
        found.push_back(key + ": " + std::to_string(std::count_if(spread.came.begin(), spread.came.end(),
                                                                  [](int n) { return n > 0; })) +
                        " came");
    return found;
  }

  std::vector<WholeShowing> whole;
  std::map<std::string, int> cut;              // the beginning of each message a block cut, and its blocks
  std::map<std::string, int> long_names;       // each line naming a message too long for a block, and its blocks
  int blocks = 0, events = 0, more_notices = 0;
  std::size_t largest_event = 0;  // in characters, of the text the listener wrote
  // The events that carried parts of a line cut for the stream, and those of
  // them that carried more than that line.
  int events_with_parts = 0, events_with_parts_and_more = 0;
  std::size_t bytes = 0;  // of message text as written, in blocks and events, repeats included

 private:
  // The parts of a line cut for the stream, as they came.
  struct Spread {
    std::string from;
    bool msg = false;
    std::vector<std::string> texts;  // by seq, as each first came
    std::vector<int> came;            // how many times each came
    int whole = 0;                    // how many times every part came
  };

  void read_blocks(const ModelRequest& request) {
    const std::string_view turn = request.turn;
    constexpr std::string_view OPEN = "<kiv_messages>";
    for (std::size_t at = turn.find(OPEN); at != std::string_view::npos;) {
      const std::size_t next = turn.find(OPEN, at + OPEN.size());
      // A block cut the old way ends at its notice, with no closing tag.
      const std::size_t end = std::min({turn.find("</kiv_messages>", at), turn.find("[Messages truncated", at), next});
      read_block(turn.substr(at, end - at), request.at_ms);
      at = next;
    }
    for (std::size_t at = turn.find("[KIV SYSTEM] "); at != std::string_view::npos;
         at = turn.find("[KIV SYSTEM] ", at + 1))
      if (turn.substr(at, turn.find('\n', at) - at).find("more kiv message") != std::string_view::npos) ++more_notices;
  }

  void read_block(std::string_view block, std::int64_t at_ms) {
    ++blocks;
    constexpr std::string_view MESSAGE = "<kiv_message ", LONG = "<kiv_message_long ", CLOSE = "</kiv_message>";
    for (std::size_t at = block.find("<kiv_message"); at != std::string_view::npos;
         at = block.find("<kiv_message", at + 1)) {
      const std::string_view rest = block.substr(at);
      if (rest.starts_with(LONG)) {
        ++long_names[std::string(rest.substr(0, rest.find('\n')))];
        continue;
      }
      if (!rest.starts_with(MESSAGE)) continue;
      const std::size_t open_end = rest.find('>'), close = rest.find(CLOSE);
      if (open_end == std::string_view::npos || close == std::string_view::npos) {
        const std::string_view text = rest.substr(std::min(open_end + 1, rest.size()));
        ++cut[std::string(text.substr(0, std::min<std::size_t>(text.find(' '), 40)))];
        bytes += text.size();
        break;
      }
      const std::string_view text = rest.substr(open_end + 1, close - open_end - 1);
      bytes += text.size();
      whole.push_back({xml_unescape(attribute(rest.substr(0, open_end), "from").value_or("")), xml_unescape(text),
                       at_ms, true});
    }
  }

  // Reads one line of an event; returns the chunk id of a part, else "".
  std::string read_line(std::string_view line, std::int64_t at_ms) {
    const std::size_t open_end = line.find('>');
    if (open_end == std::string_view::npos) return {};
    const std::string_view tag = line.substr(0, open_end);
    if (line.starts_with("<EVENT type=\"msg\"") && line.ends_with("</EVENT>")) {
      const std::string_view text = line.substr(open_end + 1, line.size() - open_end - 1 - 8);
      bytes += text.size();
      whole.push_back({event_attr_unescape(attribute(tag, "from").value_or("")), event_body_unescape(text), at_ms});
      return {};
    }
    constexpr std::string_view PART_CLOSE = "</EVENT-PART>";
    const auto seq = attribute(tag, "seq"), id = attribute(tag, "id");
    if (!line.starts_with("<EVENT-PART ") || !line.ends_with(PART_CLOSE) || !seq || !id) return {};
    const std::size_t slash = seq->find('/');
    const int n = std::atoi(std::string(seq->substr(0, slash)).c_str());
    const int total = slash == std::string_view::npos ? 0 : std::atoi(std::string(seq->substr(slash + 1)).c_str());
    if (n < 1 || n > total) return {};
    const std::string_view text = line.substr(open_end + 1, line.size() - open_end - 1 - PART_CLOSE.size());
    bytes += text.size();
    const std::string key = std::string(*id) + " (" + std::to_string(total) + " parts)";
    Spread& spread = spreads_[key];
    if (spread.came.empty()) {
      spread.came.resize(total);
      spread.texts.resize(total);
    }
    if (n == 1) {
      spread.msg = attribute(tag, "type") == "msg";
      spread.from = event_attr_unescape(attribute(tag, "from").value_or(""));
    }
    if (spread.came[n - 1]++ == 0) spread.texts[n - 1] = text;
    if (*std::min_element(spread.came.begin(), spread.came.end()) > spread.whole) {
      ++spread.whole;
      std::string escaped;
      for (const std::string& each : spread.texts) escaped += each;
      if (spread.msg) whole.push_back({spread.from, event_body_unescape(escaped), at_ms});
    }
    return key;
  }

  std::map<std::string, Spread> spreads_;
};

// A crowd's messages and when each was shown whole, matched by the serial
// marker that begins each body.
class CrowdTally {
 public:
  explicit CrowdTally(std::vector<CrowdMessage> sent) : sent_(std::move(sent)), shown_at_(sent_.size()) {
    for (std::size_t i = 0; i < sent_.size(); ++i) index_[marker(sent_[i].body)] = i;
  }

  // Reads the requests logged since the last call.
  void take(const ModelStandIn& model) {
    for (const ModelRequest& request : model.new_requests(offset_)) {
      ++requests;
      read_limits(request);
      shown.read(request);
    }
    for (; matched_ < shown.whole.size(); ++matched_) {
      const WholeShowing& showing = shown.whole[matched_];
      const auto found = index_.find(marker(showing.body));
      if (found == index_.end()) continue;  // no message of the crowd: a notice of the program's
      const CrowdMessage& message = sent_[found->second];
      // The stream gives every line break back as a line feed; a block gives
      // the text as it was.
      const std::string expected = showing.in_block ? message.body : with_line_feeds(message.body);
      if (showing.from == message.from && showing.body == expected) {
        shown_at_[found->second].push_back(showing.at_ms);
      } else {
        damaged.push_back(found->first + (showing.in_block ? " in a block" : " on the stream") + ": " +
                          std::to_string(showing.body.size()) + " bytes for " + std::to_string(expected.size()) +
                          ", from \"" + showing.from + "\"");
      }
    }
  }

  bool every_one_whole() const {
    return std::none_of(shown_at_.begin(), shown_at_.end(), [](const auto& at) { return at.empty(); });
  }
  // Reads the requests as they come until every message has been shown
  // whole, for at most `timeout`; whether every one was.
  bool take_until_every_one_whole(const ModelStandIn& model, std::chrono::milliseconds timeout) {
    return wait_until(
        [&] {
          take(model);
          return every_one_whole();
        },
        timeout);
  }
  // How long after it was sent the message was first shown whole; absent
  // when it never was.
  std::optional<std::int64_t> delay(std::size_t i) const {
    if (shown_at_[i].empty()) return std::nullopt;
    return *std::min_element(shown_at_[i].begin(), shown_at_[i].end()) - sent_[i].sent_at;
  }
  // The markers of the messages never shown whole.
  std::vector<std::string> never() const {
    std::vector<std::string> found;
    for (std::size_t i = 0; i < sent_.size(); ++i)
      if (shown_at_[i].empty()) found.push_back(marker(sent_[i].body));
    return found;
  }
  // The markers of the messages shown whole more than once, with how often.
  std::vector<std::string> repeated() const {
    std::vector<std::string> found;
    for (std::size_t i = 0; i < sent_.size(); ++i)
      if (shown_at_[i].size() > 1)
        found.push_back(marker(sent_[i].body) + " " + std::to_string(shown_at_[i].size()) + " times");
    return found;
  }
  // The bodies of the messages, in order.
  std::vector<std::string> bodies() const {
    std::vector<std::string> found;
    for (const CrowdMessage& message : sent_) found.push_back(message.body);
    return found;
  }
  // The body was shown whole.
  bool reached(std::string_view body) const {
    const auto found = index_.find(marker(body));
    return found != index_.end() && sent_[found->second].body == body && !shown_at_[found->second].empty();
  }

  ShownToTheModel shown;
  std::vector<std::string> damaged;  // what was shown as a whole message but is not the one sent
  std::vector<std::string> host_limits;  // the beginning of each request that told of a limit of Monitor's
  int requests = 0, truncation_notices = 0;

 private:
  static std::string marker(std::string_view body) { return std::string(body.substr(0, body.find(' '))); }

  void read_limits(const ModelRequest& request) {
    if (says_a_host_limit(request.turn)) host_limits.push_back(request.turn.substr(0, 300));
    if (request.turn.find("[Messages truncated") != std::string::npos) ++truncation_notices;
  }

  std::vector<CrowdMessage> sent_;
  std::vector<std::vector<std::int64_t>> shown_at_;
  std::map<std::string, std::size_t> index_;
  std::size_t offset_ = 0, matched_ = 0;
};

class Monitor : public ::testing::Test {
 protected:
  fs::path alice() const { return world.home().home() / "kivery" / "alice"; }

  // The pid of the listener registered for alice once it runs `program`.
  std::optional<platform::Pid> listener_running(const fs::path& program) const {
    nlohmann::json info = nlohmann::json::parse(testing::read_file(alice() / "info.json"), nullptr, false);
    if (!info.is_object() || !info["pid"].is_number_unsigned()) return std::nullopt;
    const auto pid = info["pid"].get<platform::Pid>();
    std::error_code ec;
    if (fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec) != program) return std::nullopt;
    return pid;
  }

  void send(const std::string& text) const { EXPECT_EQ(world.kiv({"send", "alice", "bob"}, text).exit_code, 0); }

  // Whether a request to the model carried the text.
  bool seen(std::string_view text) const {
    for (const ModelRequest& request : world.model().requests())
      if (request.turn.find(text) != std::string::npos) return true;
    return false;
  }
  // Whether a Monitor event of the session carried the text.
  bool seen_as_event(std::string_view text) const {
    for (const ModelRequest& request : world.model().requests())
      if (request.turn.find("<task-notification>") != std::string::npos && request.turn.find(text) != std::string::npos)
        return true;
    return false;
  }

  // Every message that was sent reached the model, and no row of the spool
  // is marked delivered that no request carried. `reached` tells whether a
  // body reached the model; by default, whether a request holds it as it
  // is, which a body that is escaped on its way never does.
  void expect_nothing_lost(const std::vector<std::string>& sent,
                           std::function<bool(std::string_view)> reached = {}) const {
    const std::vector<ModelRequest> requests = world.model().requests();
    const auto carried = [&](std::string_view text) {
      if (reached) return reached(text);
      return std::any_of(requests.begin(), requests.end(),
                         [&](const ModelRequest& request) { return request.turn.find(text) != std::string::npos; });
    };
    for (const std::string& text : sent) EXPECT_TRUE(carried(text)) << text << " never reached the model";
    for (const std::string& row : spool_rows(alice())) {
      const std::size_t bar = row.find('|'), last = row.rfind('|');
      if (row.substr(last + 1) == "1") {
        EXPECT_TRUE(carried(row.substr(bar + 1, last - bar - 1))) << row << " is marked delivered, unseen";
      }
    }
  }

  // Each message of a crowd was shown whole, once and as it was sent; no row
  // is marked delivered that was not; Monitor told of no limit of its own.
  void expect_each_shown_whole_once(const CrowdTally& tally) const {
    EXPECT_THAT(tally.never(), IsEmpty()) << "never shown whole";
    EXPECT_THAT(tally.repeated(), IsEmpty()) << "shown whole more than once";
    EXPECT_THAT(tally.damaged, IsEmpty()) << "shown as a whole message, but not the one sent";
    expect_nothing_lost(tally.bodies(), [&](std::string_view body) { return tally.reached(body); });
    // Anywhere in what the session was told, a Monitor event or not.
    EXPECT_THAT(tally.host_limits, IsEmpty());
  }

  World world;
};

// The plugin is upgraded while the Self's listener streams under Monitor:
// the listener becomes the new version's program in the process Monitor
// watches, and the messages after the upgrade reach the model as events.
TEST_F(Monitor, MessagesAfterAnUpgradeStillReachTheModelAsEvents) {
  const fs::path old_program = world.plugin() / "kiv";
  world.model().script(monitor_script(LONGEST_WATCH_MS));
  StreamSession session(world, random_uuid_v4());
  ASSERT_TRUE(session.say("E2E_LISTEN", "listening")) << session.transcript();
  std::optional<platform::Pid> listener;
  ASSERT_TRUE(wait_until([&] { return (listener = listener_running(old_program)).has_value(); }, 60s))
      << session.transcript();

  std::vector<std::string> sent;
  sent.push_back(body("E2E_UPGRADE_BEFORE", 0));
  send(sent.back());
  ASSERT_TRUE(wait_until([&] { return seen_as_event(sent.back()); }, 60s)) << session.transcript();

  world.install_build(true);
  const RunResult updated = world.claude({"plugin", "update", std::string(PLUGIN_ID)});
  ASSERT_EQ(updated.exit_code, 0) << updated.out << updated.err;
  const fs::path new_program = world.plugin().parent_path() / next_plugin_version() / "kiv";
  EXPECT_TRUE(wait_until([&] { return listener_running(new_program) == listener; }, 60s))
      << "the listener did not become the new program in its own process";

  for (int i = 1; i <= 2; ++i) {
    sent.push_back(body("E2E_UPGRADE_AFTER", i));
    send(sent.back());
    EXPECT_TRUE(wait_until([&] { return seen_as_event(sent.back()); }, 60s)) << sent.back();
  }
  expect_nothing_lost(sent);
}

// A watch of a few seconds expires while messages keep coming; the plugin
// is upgraded; the model starts the watch again with the session's $KIV,
// which still names the old version's folder. Whatever came before, during
// and after the expiry reaches the model, by Monitor or by the hooks' block.
TEST_F(Monitor, NothingIsLostWhenAWatchExpiresAndIsStartedAgainAfterAnUpgrade) {
  const fs::path old_program = world.plugin() / "kiv";
  world.model().script(monitor_script(4000));
  StreamSession session(world, random_uuid_v4());
  ASSERT_TRUE(session.say("E2E_LISTEN", "listening")) << session.transcript();
  ASSERT_TRUE(wait_until([&] { return listener_running(old_program).has_value(); }, 60s)) << session.transcript();

  // A message every tenth of a second, from before the expiry to well after it.
  std::vector<std::string> sent;
  const auto expired = [&] { return seen("[Monitor expired"); };
  int n = 0;
  const auto send_next = [&] {
    sent.push_back(body("E2E_EXPIRY", n++));
    send(sent.back());
    std::this_thread::sleep_for(100ms);
  };
  while (!expired()) {
    ASSERT_LT(n, 2000) << "the watch never expired";
    send_next();
  }
  for (int after = 0; after < 10; ++after) send_next();
  // Monitor has ended the listener.
  EXPECT_TRUE(wait_until([&] { return !listener_running(old_program); }, 60s));

  world.install_build(true);
  const RunResult updated = world.claude({"plugin", "update", std::string(PLUGIN_ID)});
  ASSERT_EQ(updated.exit_code, 0) << updated.out << updated.err;
  ASSERT_TRUE(session.say("E2E_REARM", "listening")) << session.transcript();
  const fs::path new_program = world.plugin().parent_path() / next_plugin_version() / "kiv";
  ASSERT_TRUE(wait_until([&] { return listener_running(new_program).has_value(); }, 60s)) << session.transcript();

  sent.push_back(body("E2E_REARMED", 0));
  send(sent.back());
  EXPECT_TRUE(wait_until([&] { return seen_as_event(sent.back()); }, 60s)) << sent.back();
  // What came while no listener ran waits for the hooks: a user's turn
  // takes it.
  ASSERT_TRUE(session.say("E2E_CHECK", "noted")) << session.transcript();
  expect_nothing_lost(sent);
  EXPECT_THAT(world.model().requests_with("E2E_EXPIRY_0_END"), ::testing::Not(IsEmpty()));
}

// The budget of Claude Code's Monitor, measured with a plain command under it
// as the pacing of a stream takes it to be (transport/stream_pacer.hpp): a
// line is cut at MONITOR_LINE_CHARS characters and an event's text at
// MONITOR_EVENT_CHARS; the host passes at least MONITOR_BURST_EVENTS events
// at once, and afterwards refills faster than a paced stream spends.
TEST_F(Monitor, TheHostsBudgetIsTheOneAStreamIsPacedWithin) {
  const fs::path emitter = world.project() / "emit.sh";
  // A line of 600 characters; eight lines of 450 in one write; after a pause,
  // 60 writes a quarter of a second apart, each line with the time of its
  // write.
  std::ofstream(emitter) << "long=$(printf '%0596d' 0 | tr 0 x)\n"
                            "printf 'LONG%s\\n' \"$long\"\n"
                            "sleep 2.5\n"
                            "wide=$(printf '%0446d' 0 | tr 0 y)\n"
                            "printf 'WIDE%s\\n' $wide $wide $wide $wide $wide $wide $wide $wide\n"
                            "sleep 3\n"
                            "i=0\n"
                            "while [ $i -lt 60 ]; do\n"
                            "  printf 'L%02d %s\\n' $i \"$(date +%s%3N)\"; i=$((i+1)); sleep 0.25\n"
                            "done\n"
                            "sleep 5\n";
  world.model().script(monitor_script(LONGEST_WATCH_MS, "sh " + emitter.string()));
  StreamSession session(world, random_uuid_v4());
  ASSERT_TRUE(session.say("E2E_LISTEN", "listening")) << session.transcript();
  ASSERT_TRUE(wait_until([&] { return seen("stream ended"); }, 120s)) << session.transcript();

  std::optional<std::size_t> line_cut, event_cut;
  int burst = 0;
  bool suppressed = false, stopped = false;
  std::vector<std::int64_t> refills;  // when each write past the first drop was made
  for (const ModelRequest& request : world.model().requests())
    for (const std::string& event : events_of(request)) {
      stopped = stopped || event.find("[Monitor stopped") != std::string::npos;
      if (event.starts_with("LONG")) line_cut = event.size();
      if (event.starts_with("WIDE")) event_cut = event.size();
      if (event.find("events suppressed") != std::string::npos) suppressed = true;
      if (!event.starts_with("L")) continue;
      if (!suppressed) ++burst;
      else refills.push_back(std::stoll(event.substr(event.find(' ') + 1)));
    }
  ASSERT_TRUE(line_cut && event_cut);
  ASSERT_TRUE(suppressed) << "the writes never outran the host";
  ASSERT_GE(refills.size(), 3u);
  const double interval_s = (refills.back() - refills.front()) / 1000.0 / static_cast<double>(refills.size() - 1);
  std::cout << "[ MEASURED ] Monitor's budget: " << burst << " events at once, then one per " << interval_s
            << " s; a line of 600 characters passed as " << *line_cut << ", an event of 3,600 as " << *event_cut
            << "\n";
  RecordProperty("burst_events", burst);
  RecordProperty("refill_ms", static_cast<int>(interval_s * 1000));
  RecordProperty("line_cut_chars", static_cast<int>(*line_cut));
  RecordProperty("event_cut_chars", static_cast<int>(*event_cut));

  // Cut at the limits, each with its notice of the cut.
  constexpr std::size_t NOTICE = std::string_view("...(truncated)").size();
  EXPECT_EQ(*line_cut, MONITOR_LINE_CHARS + NOTICE);
  EXPECT_GE(*event_cut, MONITOR_EVENT_CHARS);
  EXPECT_LE(*event_cut, MONITOR_EVENT_CHARS + NOTICE + 1);
  EXPECT_GE(burst, MONITOR_BURST_EVENTS);
  EXPECT_GT(burst, PACED_BURST_WRITES);
  EXPECT_LT(interval_s, std::chrono::duration<double>(PACED_WRITE_INTERVAL).count());
  EXPECT_FALSE(stopped);
}

// A Self that a crowd of senders keeps busy, under one watch of the longest
// time: a message every 0.3 s for 90 s, then one a second for 60 s, then 200
// at once. Every message reaches the model (as a Monitor event, or in a
// hook's block at the next turn); none is marked delivered that no request
// carried; and Monitor never suppresses, cuts or stops anything.
TEST_F(Monitor, EveryMessageOfABusyStreamReachesTheModelWithinTheHostsBudget) {
  world.model().script(monitor_script(LONGEST_WATCH_MS));
  StreamSession session(world, random_uuid_v4());
  ASSERT_TRUE(session.say("E2E_LISTEN", "listening")) << session.transcript();
  ASSERT_TRUE(wait_until([&] { return listener_running(world.plugin() / "kiv").has_value(); }, 60s))
      << session.transcript();

  std::vector<std::string> sent;
  std::vector<std::int64_t> sent_at;
  const auto send_now = [&](std::string text) {
    sent_at.push_back(now_ms());
    send(text);
    sent.push_back(std::move(text));
  };
  struct Phase {
    const char* name;
    std::chrono::milliseconds every;
    std::chrono::seconds lasting;
  };
  for (const Phase& phase : {Phase{"E2E_FAST", 300ms, 90s}, Phase{"E2E_STEADY", 1000ms, 60s}}) {
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; start + n * phase.every < start + phase.lasting; ++n) {
      std::this_thread::sleep_until(start + n * phase.every);
      send_now(body(phase.name, n));
    }
  }
  for (int n = 0; n < 200; ++n) send_now(body("E2E_BURST", n));

  // Each message's first request, once every one has come.
  std::vector<std::int64_t> reached(sent.size(), 0);
  const auto all_reached = [&] {
    const std::vector<ModelRequest> requests = world.model().requests();
    for (std::size_t i = 0; i < sent.size(); ++i)
      for (const ModelRequest& request : requests)
        if (!reached[i] && request.turn.find(sent[i]) != std::string::npos) reached[i] = request.at_ms;
    return std::all_of(reached.begin(), reached.end(), [](std::int64_t at) { return at != 0; });
  };
  const bool as_events = wait_until(all_reached, 180s);
  EXPECT_TRUE(as_events) << std::count(reached.begin(), reached.end(), 0) << " messages still waited";
  // A turn of the user's takes whatever still waits, through the hooks.
  ASSERT_TRUE(session.say("E2E_CHECK", "noted")) << session.transcript();
  expect_nothing_lost(sent);

  std::size_t events = 0;
  for (const ModelRequest& request : world.model().requests()) {
    events += events_of(request).size();
    // Anywhere in what the session was told, a Monitor event or not.
    EXPECT_FALSE(says_a_host_limit(request.turn)) << request.turn;
  }
  (void)all_reached();
  std::vector<std::int64_t> delays;
  for (std::size_t i = 0; i < sent.size(); ++i)
    if (reached[i]) delays.push_back(reached[i] - sent_at[i]);
  ASSERT_FALSE(delays.empty());
  std::sort(delays.begin(), delays.end());
  std::cout << "[ MEASURED ] " << sent.size() << " messages in " << events << " events; delay median "
            << delays[delays.size() / 2] << " ms, worst " << delays.back() << " ms\n";
  RecordProperty("events", static_cast<int>(events));
  RecordProperty("median_delay_ms", static_cast<int>(delays[delays.size() / 2]));
  RecordProperty("worst_delay_ms", static_cast<int>(delays.back()));
  // The watch's source ends, and with it the session.
  EXPECT_EQ(world.kiv({"stop", "alice"}).exit_code, 0);
}

// Three senders at once at their own rates for a minute, under one watch of
// the longest time, to a Self whose model answers every event with a tool
// call, and whose user speaks in the middle of it and at its end: bodies of
// every kind, one in ten long and some too long for any block of the hooks.
// Each message reaches the model whole and once, in a block or in all its
// parts on the stream; no block cuts a message; no line cut into parts is
// left unfinished; Monitor suppresses, cuts and stops nothing; and the
// stream keeps up while the long ones go out.
TEST_F(Monitor, EveryMessageOfACrowdReachesTheModelWholeAndOnce) {
  world.model().script(working_script());
  StreamSession session(world, random_uuid_v4());
  ASSERT_TRUE(session.say("E2E_LISTEN", "listening")) << session.transcript();
  ASSERT_TRUE(wait_until([&] { return listener_running(world.plugin() / "kiv").has_value(); }, 60s))
      << session.transcript();

  constexpr auto TRAFFIC = 60s;
  const std::vector<CrowdSender> senders = {{"bob", 769ms, 1}, {"carol", 1429ms, 2}, {"dave", 4000ms, 3}};
  std::vector<std::vector<CrowdMessage>> planned;
  for (const CrowdSender& sender : senders) {
    std::mt19937 random(sender.seed);
    planned.emplace_back();
    for (int n = 0; n * sender.every < TRAFFIC; ++n)
      planned.back().push_back({sender.name, crowd_body(sender.name, n, random)});
  }
  std::size_t total = 0;
  for (const auto& messages : planned) total += messages.size();

  std::atomic<std::size_t> sent_so_far{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (std::size_t s = 0; s < senders.size(); ++s)
    threads.emplace_back([&, s] {
      for (std::size_t n = 0; n < planned[s].size(); ++n) {
        std::this_thread::sleep_until(start + n * senders[s].every);
        CrowdMessage& message = planned[s][n];
        message.sent_at = now_ms();
        EXPECT_EQ(world.kiv({"send", "alice", message.from}, message.body).exit_code, 0) << message.body.substr(0, 40);
        ++sent_so_far;
      }
    });
  // The user speaks halfway through: the prompt's hook takes what waits
  // then, among the events.
  const bool halfway = wait_until([&] { return 2 * sent_so_far >= total; }, 2 * TRAFFIC);
  const bool middle = halfway && session.say("E2E_MIDDLE", "middle noted").has_value();
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(middle) << session.transcript();

  std::vector<CrowdMessage> sent;
  for (auto& messages : planned) sent.insert(sent.end(), messages.begin(), messages.end());
  std::sort(sent.begin(), sent.end(), [](const auto& a, const auto& b) { return a.sent_at < b.sent_at; });
  CrowdTally tally(sent);
  // The longest ones go out on the stream a write at a time, after the traffic.
  EXPECT_TRUE(tally.take_until_every_one_whole(world.model(), 300s)) << "some messages never reached the model whole";
  // A turn of the user's takes whatever still waits, through the hooks.
  ASSERT_TRUE(session.say("E2E_CHECK", "checked")) << session.transcript();
  tally.take(world.model());
  const ShownToTheModel& shown = tally.shown;

  // The sizes that class the messages: what one paced write of the stream
  // holds, and what one block of the hooks does.
  constexpr std::size_t ONE_WRITE = 1400, ONE_BLOCK = 9500;
  std::vector<std::string> late;
  std::vector<std::int64_t> delays[3];  // of the messages shorter than a write, than a block, and longer
  std::vector<std::int64_t> all_delays;
  std::size_t sent_bytes = 0;
  constexpr std::int64_t NEVER = std::numeric_limits<std::int64_t>::max();
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const std::string marker = sent[i].body.substr(0, sent[i].body.find(' '));
    const std::size_t size = sent[i].body.size();
    sent_bytes += size;
    const std::int64_t delay = tally.delay(i).value_or(NEVER);
    all_delays.push_back(delay);
    if (size < ONE_BLOCK && delay > 30000) late.push_back(marker + " (" + std::to_string(size) + " bytes)");
    if (delay != NEVER) delays[size < ONE_WRITE ? 0 : size < ONE_BLOCK ? 1 : 2].push_back(delay);
  }
  std::sort(all_delays.begin(), all_delays.end());
  const std::int64_t median = all_delays[all_delays.size() / 2];

  std::cout << "[ MEASURED ] " << sent.size() << " messages (" << sent_bytes << " bytes) from " << senders.size()
            << " senders in " << tally.requests << " requests: " << shown.events << " events, " << shown.blocks
            << " blocks of the hooks; " << tally.never().size() << " never shown whole, " << tally.repeated().size()
            << " shown whole more than once; delay median " << (median == NEVER ? -1 : median) << " ms\n";
  constexpr const char* CLASSES[] = {"under 1,400 bytes", "1,400 to 9,500 bytes", "over 9,500 bytes"};
  constexpr const char* KEYS[] = {"short", "middle", "long"};
  for (int c = 0; c < 3; ++c) {
    std::sort(delays[c].begin(), delays[c].end());
    const int class_median = delays[c].empty() ? -1 : static_cast<int>(delays[c][delays[c].size() / 2]);
    const int worst = delays[c].empty() ? -1 : static_cast<int>(delays[c].back());
    std::cout << "[ MEASURED ]   " << CLASSES[c] << ": " << delays[c].size() << " shown whole, delay median "
              << class_median << " ms, worst " << worst << " ms\n";
    RecordProperty(std::string(KEYS[c]) + "_median_delay_ms", class_median);
    RecordProperty(std::string(KEYS[c]) + "_worst_delay_ms", worst);
  }
  std::cout << "[ MEASURED ] shown to the model: " << shown.bytes << " bytes of message text for " << sent_bytes
            << " sent (" << (100 * shown.bytes / std::max<std::size_t>(sent_bytes, 1)) << "%); "
            << shown.long_names.size() << " messages named as too long for a block, " << shown.more_notices
            << " notices of more waiting; "
            << shown.events_with_parts_and_more << " of the " << shown.events_with_parts
            << " events with parts of a long line carried more than that line\n";
  RecordProperty("messages", static_cast<int>(sent.size()));
  RecordProperty("median_delay_ms", static_cast<int>(median == NEVER ? -1 : median));
  RecordProperty("sent_bytes", static_cast<int>(sent_bytes));
  RecordProperty("shown_bytes", static_cast<int>(shown.bytes));

  expect_each_shown_whole_once(tally);
  // No block cuts a message, or names one too long for it more than once.
  EXPECT_THAT(shown.cut, IsEmpty()) << "messages cut in a block of the hooks";
  EXPECT_EQ(tally.truncation_notices, 0) << "requests telling of a block cut";
  for (const auto& [line, blocks] : shown.long_names) EXPECT_EQ(blocks, 1) << line;
  // Every line cut into parts went out in all of them.
  EXPECT_THAT(shown.unfinished_spreads(), IsEmpty());
  // The stream keeps up while long messages go out on it.
  EXPECT_LE(median, 10000);
  EXPECT_THAT(late, IsEmpty()) << "messages under 9,500 bytes shown whole more than 30 s after they were sent";
  // The watch's source ends, and with it the session.
  EXPECT_EQ(world.kiv({"stop", "alice"}).exit_code, 0);
}

// Holds a process (SIGSTOP) for each stretch of a schedule, counted from
// `start`, and lets it run on (SIGCONT) after it; a hold under way when the
// holder goes ends then, so that a failed scenario leaves nothing stopped.
class ProcessHolder {
 public:
  struct Hold {
    std::chrono::milliseconds at;
    std::chrono::milliseconds lasting;
  };

  ProcessHolder(platform::Pid pid, std::chrono::steady_clock::time_point start, std::vector<Hold> holds)
      : thread_([this, pid, start, holds = std::move(holds)](std::stop_token stop) {
          // Never a process group or every process.
          if (!platform::is_single_process_pid(pid)) return;
          std::mutex mutex;
          std::condition_variable_any woken;
          std::unique_lock lock(mutex);
          for (const Hold& hold : holds) {
            if (woken.wait_until(lock, stop, start + hold.at, [] { return false; }) || stop.stop_requested()) return;
            ::kill(static_cast<pid_t>(pid), SIGSTOP);
            (void)woken.wait_until(lock, stop, start + hold.at + hold.lasting, [] { return false; });
            ::kill(static_cast<pid_t>(pid), SIGCONT);
            ++done_;
          }
        }) {}

  // How many holds have ended.
  int done() const { return done_; }

 private:
  std::atomic<int> done_{0};
  std::jthread thread_;
};

// A host held up: Claude Code's own process is stopped twice (for 8 s, then
// for 20 s) while messages come ten a second for a minute and its listener
// runs on under Monitor. What the listener would write meanwhile waits until
// the host has read its last write: every message reaches the model whole
// and once, and no event is cut or suppressed, however long the host was
// held.
TEST_F(Monitor, AHeldUpHostIsWrittenOnlyWhatItHasRoomToPassOn) {
  world.model().script(working_script());
  StreamSession session(world, random_uuid_v4());
  ASSERT_TRUE(session.say("E2E_LISTEN", "listening")) << session.transcript();
  ASSERT_TRUE(wait_until([&] { return listener_running(world.plugin() / "kiv").has_value(); }, 60s))
      << session.transcript();

  constexpr int MESSAGES = 600;
  constexpr auto EVERY = 100ms;
  std::mt19937 random(7);
  std::vector<CrowdMessage> sent;
  for (int n = 0; n < MESSAGES; ++n) {
    char serial[8];
    std::snprintf(serial, sizeof serial, "#%03d", n);
    const std::string marker = std::string("bob") + serial;
    sent.push_back({"bob", marker + " " + words(random, 4 + random() % 12) + " /" + marker});
  }
  const auto start = std::chrono::steady_clock::now();
  {
    ProcessHolder holder(session.claude_pid(), start, {{10s, 8s}, {30s, 20s}});
    for (int n = 0; n < MESSAGES; ++n) {
      std::this_thread::sleep_until(start + n * EVERY);
      sent[n].sent_at = now_ms();
      EXPECT_EQ(world.kiv({"send", "alice", "bob"}, sent[n].body).exit_code, 0) << sent[n].body;
    }
    ASSERT_TRUE(wait_until([&] { return holder.done() == 2; }, 60s));
  }

  CrowdTally tally(sent);
  EXPECT_TRUE(tally.take_until_every_one_whole(world.model(), 120s)) << "some messages never reached the model whole";
  // A turn of the user's takes whatever still waits, through the hooks.
  ASSERT_TRUE(session.say("E2E_CHECK", "checked")) << session.transcript();
  tally.take(world.model());
  const ShownToTheModel& shown = tally.shown;

  std::vector<std::int64_t> delays;
  for (std::size_t i = 0; i < sent.size(); ++i)
    if (auto delay = tally.delay(i)) delays.push_back(*delay);
  std::sort(delays.begin(), delays.end());
  const int median = delays.empty() ? -1 : static_cast<int>(delays[delays.size() / 2]);
  const int worst = delays.empty() ? -1 : static_cast<int>(delays.back());
  std::cout << "[ MEASURED ] " << sent.size() << " messages, the host held for 8 s and 20 s: " << shown.events
            << " events, the largest " << shown.largest_event << " characters; " << shown.blocks
            << " blocks of the hooks; " << tally.never().size() << " never shown whole, " << tally.repeated().size()
            << " shown whole more than once; delay median " << median << " ms, worst " << worst << " ms\n";
  RecordProperty("events", shown.events);
  RecordProperty("largest_event_chars", static_cast<int>(shown.largest_event));
  RecordProperty("median_delay_ms", median);
  RecordProperty("worst_delay_ms", worst);

  expect_each_shown_whole_once(tally);
  EXPECT_LE(shown.largest_event, MONITOR_EVENT_CHARS);
  // The watch's source ends, and with it the session.
  EXPECT_EQ(world.kiv({"stop", "alice"}).exit_code, 0);
}

}  // namespace
}  // namespace kiv::e2e
