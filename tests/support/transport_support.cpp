#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/deadline_scale.hpp"
#include "platform/process.hpp"
#include "registry/perch_files.hpp"
#include "support/harness.hpp"
#include "support/probes.hpp"
#include "support/shape.hpp"
#include "support/transport_support.hpp"
#include "transport/event_line.hpp"
#include "transport/protocol.hpp"
#include "transport/registry.hpp"
#include "transport/spool.hpp"

namespace kiv::testing {

SpoolResult<FrameStored> store_frame_message(sqlite::Database& spool, const std::filesystem::path& perch,
                                             std::string_view from, std::string_view body, std::uint16_t sender_port,
                                             const std::function<bool()>& withdrawn) {
  // The single frame is stored as a batch of one. An empty withdrawn callback counts as not
  // withdrawn.
  auto stored = store_frame_messages(spool, perch, {FrameToStore{from, body, sender_port}},
                                    [&] { return std::vector<bool>{withdrawn && withdrawn()}; });
  if (!stored) return Err{stored.error()};
  return stored->front();
}

void insert_registry_row(const std::filesystem::path& kivery, std::string_view id, std::string_view address,
                         std::int64_t pid) {
  auto db = open_registry(kivery);
  if (!db) throw std::runtime_error(db.error().message);
  auto stmt =
      db->prepare("INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 'then')");
  if (!stmt || !stmt->bind(1, id) || !stmt->bind(2, address) || !stmt->bind(3, pid) || !stmt->run())
    throw std::runtime_error("cannot write a registry row");
}

std::filesystem::path write_perch(const std::filesystem::path& dir, const PerchSpec& spec) {
  auto info = InfoJson::create(dir.filename().string(), "listen", 1, spec.session_id, spec.state, spec.parent_pid,
                               std::nullopt);
  info.pid = spec.pid;
  write_file(info_file_at(dir), info.to_json());
  if (spec.ready) write_file(ready_file_at(dir), "");
  return dir;
}

void damage_spool_page(const std::filesystem::path& perch, std::string_view btree) {
  std::int64_t page = 0, page_size = 0;
  {
    auto db = open_spool_at(perch);
    // A TRUNCATE checkpoint moves the write-ahead log's pages into the main file, so the bytes
    // written below land where SQLite reads the page.
    if (!db || !db->execute("PRAGMA wal_checkpoint(TRUNCATE)")) throw std::runtime_error("cannot checkpoint");
    auto root = db->prepare("SELECT rootpage FROM sqlite_master WHERE name = ?1");
    auto size = db->prepare("PRAGMA page_size");
    // True only when the step succeeded and produced a row.
    const auto row = [](auto& stmt) {
      auto more = stmt->step();
      return more && *more;
    };
    if (!root || !root->bind(1, btree) || !row(root) || !size || !row(size))
      throw std::runtime_error("no b-tree " + std::string(btree));
    page = root->column_int64(0);
    page_size = size->column_int64(0);
  }
  // Page 1 starts with the file's header, not with a page's.
  if (page < 2) throw std::runtime_error("b-tree on the first page");
  std::fstream file(perch / SPOOL_FILE_NAME, std::ios::in | std::ios::out | std::ios::binary);
  // Pages are numbered from 1, so page N starts at byte (N-1)*page_size. For example, root page 3
  // with 4096-byte pages starts at 8192.
  file.seekp((page - 1) * page_size);
  // Zeroing the first four bytes of the page header sets a page type of 0, which no b-tree page
  // has.
  file.write("\0\0\0\0", 4);
  if (!file.flush()) throw std::runtime_error("cannot write the spool");
}

std::vector<std::string> pending_rows(const std::filesystem::path& perch) {
  auto rows = peek_all_at(perch);
  if (!rows) throw std::runtime_error("cannot read the spool: " + rows.error().message);
  std::vector<std::string> out;
  // Each row is given as "from|body", so a test compares sender and body in one string.
  for (const auto& m : *rows) out.push_back(m.from_id + "|" + m.body);
  return out;
}

std::string length_prefix(std::uint32_t n) {
  // Four bytes, most significant first: 258 gives 00 00 01 02.
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

std::string msg_line(std::string_view from, std::string_view escaped_body) {
  return "<EVENT type=\"msg\" from=\"" + std::string(from) + "\">" + std::string(escaped_body) + "</EVENT>";
}

// Markup characters become entities and each line break, whether LF, CRLF or a lone CR, becomes
// one <br>. C0 controls other than tab, DEL and C1 controls become numeric references.
std::string escaped_whole(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\n': out += "<br>"; break;
      case '\r':
        // CRLF is consumed as a pair, so "\r\n" yields a single <br>.
        if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
        out += "<br>";
        break;
      default:
        // Tab passes through, while 0x1B, for example, becomes &#27;.
        if ((u < 0x20 && c != '\t') || u == 0x7f) {
          out += "&#" + std::to_string(u) + ";";
        } else if (u == 0xC2 && i + 1 < body.size() && static_cast<unsigned char>(body[i + 1]) <= 0x9f &&
                   static_cast<unsigned char>(body[i + 1]) >= 0x80) {
          // C2 followed by 80..9F is the UTF-8 form of U+0080..U+009F, and both bytes become one
          // reference to the code point: C2 9B gives &#155;.
          out += "&#" + std::to_string(static_cast<unsigned char>(body[++i])) + ";";  // a C1 control
        } else {
          // All other bytes, multibyte UTF-8 included, are copied unchanged.
          out += c;
        }
    }
  }
  return out;
}

namespace {

// The parts of a whole line longer than `max`, cut as the listener cut it,
// or the line alone.
std::vector<std::string> parts_of_whole_line(std::string_view line, std::size_t max) {
  std::vector<std::string> whole{std::string(line)};
  auto parts = split_event_line(line);
  // A line within max, or one that split_event_line cannot parse, comes back whole as a single
  // element.
  if (line.size() <= max || !parts) return whole;
  // The budgets take envelope overhead from max: each later part loses 55 bytes, and the first
  // also loses the attributes' length plus one. With max 1000 and 20 bytes of attributes, the
  // first body gets 924 bytes and each later one gets 945.
  const std::size_t later = max >= 55 ? max - 55 : 0;
  const std::size_t first = max >= parts->attrs.size() + 56 ? max - (parts->attrs.size() + 56) : 0;
  // If either budget is under 32 bytes, the line stays whole.
  if (first < 32 || later < 32) return whole;
  const std::string_view body = parts->body;
  const auto boundary = [&](std::size_t at) {
    // A cut may fall at the end of the body or before any byte that is not a UTF-8 continuation
    // byte (10xxxxxx), so no character is split.
    return at >= body.size() || (static_cast<unsigned char>(body[at]) & 0xC0) != 0x80;
  };
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0, budget = first; start < body.size(); budget = later) {
    std::size_t end = std::min(start + budget, body.size());
    std::size_t back = end;
    while (back > start && !boundary(back)) --back;
    if (back > start) end = back;
    pieces.push_back(body.substr(start, end - start));
    start = end;
  }
  if (pieces.empty()) return whole;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // seq counts from 1 over the total, for example 2/3. The id of eight zeros fits the shape that
    // without_chunk_ids strips.
    std::string part = "<EVENT-PART seq=\"" + std::to_string(i + 1) + "/" + std::to_string(pieces.size()) +
                       "\" id=\"00000000\"";
    // Only the first part carries the original attributes.
    if (i == 0 && !parts->attrs.empty()) part += " " + std::string(parts->attrs);
    out.push_back(part + ">" + std::string(pieces[i]) + "</EVENT-PART>");
  }
  return out;
}

}  // namespace

std::string output_of_whole_line(std::string_view line, bool psyche) {
  // With psyche set, the line comes out whole and is never split.
  if (psyche) return std::string(line) + "\n";
  std::string out;
  for (const std::string& part : parts_of_whole_line(line, EVENT_LINE_THRESHOLD)) out += part + "\n";
  return out;
}

std::string without_chunk_ids(std::string_view text) {
  constexpr std::string_view open = "id=\"";
  std::string out;
  std::size_t from = 0;
  // Copies each id=" and skips the value after it only when eight lowercase hex digits and a
  // closing quote follow, so id="0a1b2c3d" becomes id="". An id of any other shape is kept.
  for (std::size_t at; (at = text.find(open, from)) != std::string_view::npos;) {
    const std::size_t value = at + open.size();
    out.append(text.substr(from, value - from));
    from = value;
    if (matches_shape(text.substr(value, 9), "%%%%%%%%\"")) from = value + 8;
  }
  out.append(text.substr(from));
  return out;
}

std::string every_kind_body(std::size_t size, unsigned seed) {
  static const std::string_view kinds[] = {
      "&", "<", ">", "\"", "'", "\t", "\n", "\r\n", "\r", "\x01", "\x1b", "\x7f", "\xC2\x9B", "\xC2\x85", "\xC2\xA9", "\xC3\xA9", "\xE2\x82\xAC",
      "\xF0\x9F\x98\x80", "<br>", "&amp;", "&lt;", "&#27;", "</EVENT>", "<EVENT type=\"msg\">", "x"};
  std::mt19937 draw(seed);
  std::string body;
  // A body can run past size by one fragment or plain run, hence the extra room.
  body.reserve(size + 64);
  while (body.size() < size) {
    // Four draws out of every len(kinds)+4 choose a plain run of 0 to 39 copies of one letter
    // instead of a fragment.
    const std::size_t pick = draw() % (std::size(kinds) + 4);
    if (pick < std::size(kinds))
      body += kinds[pick];
    else
      body.append(draw() % 40, static_cast<char>('a' + draw() % 26));  // a plain run
  }
  return body;
}

std::string read_until_closed(platform::TcpStream& stream, std::chrono::milliseconds timeout) {
  const auto deadline = platform::SteadyClock::now() + timeout;
  std::string out;
  char buf[4096];
  for (;;) {
    auto got = stream.read_some(buf, sizeof buf, deadline);
    // Stops on error, on end of stream, or when the single deadline for all reads passes, and
    // returns what has come so far.
    if (!got || *got == 0) return out;
    out.append(buf, *got);
  }
}

std::chrono::milliseconds held_up_after() {
  return std::min<std::chrono::milliseconds>(platform::scaled_deadline(FRAME_IO_TIMEOUT) / 2, HUNG_AFTER);
}

std::uint32_t dead_pid() {
  // The shell prints its own pid and exits, so once run_child returns that pid belongs to no
  // running child, though the system may reuse it later.
  auto run = platform::run_child({.program = "sh", .args = {"-c", "echo $$"}});
  if (!run) throw std::runtime_error("cannot start sh");
  return static_cast<std::uint32_t>(std::stoul(run->out));
}

KIV_TEST_PROBE("idle") {
  // pause returns after each handled signal, so the loop keeps the probe asleep until it is
  // killed.
  for (;;) ::pause();
}

namespace {

// The system shows a fresh process's arguments only once its start is
// through, a moment after the spawn has returned.
void wait_until_shown(const BackgroundProcess& process, std::size_t args) {
  const bool shown = wait_until([&] {
    auto image = platform::read_process_image(process.pid());
    return image && image->args.size() >= args;
  });
  if (!shown) throw std::runtime_error("the stand-in did not start");
}

// This test program with `args`, idle.
std::unique_ptr<BackgroundProcess> idle_test_program(std::vector<std::string> args) {
  // One more than args, for argv[0].
  const std::size_t count = args.size() + 1;
  auto process = std::make_unique<BackgroundProcess>(platform::ChildSpec{
      .program = self_executable().string(),
      .args = std::move(args),
      .env = {{PROBE_ENV, "idle"}},
  });
  wait_until_shown(*process, count);
  return process;
}

}  // namespace

ListenerStandIn::ListenerStandIn(std::string_view id, Checker checker) {
  // Binary runs the real kiv binary as a listener with an hour-long timeout in its own temporary
  // home. Otherwise an idle copy of this program only carries the listener's arguments.
  if (checker == Checker::Binary) {
    home_ = std::make_unique<KivHome>();
    process_ = std::make_unique<BackgroundProcess>(
        home_->spec({"poll", std::string(id), "listen", "--timeout", "3600000"}));
    wait_until_shown(*process_, 3);
  } else {
    process_ = idle_test_program({"poll", std::string(id), "listen"});
  }
}

ListenerStandIn::~ListenerStandIn() = default;

std::uint32_t ListenerStandIn::pid() const { return process_->pid(); }

std::optional<int> ListenerStandIn::wait(std::chrono::milliseconds timeout) { return process_->wait(timeout); }

std::unique_ptr<BackgroundProcess> idle_process() { return idle_test_program({}); }

WrapperStandIn::WrapperStandIn(std::string_view self_id)
    : process_(idle_test_program(
          {"_psyche-wrapper", std::string(self_id), "300", "1", std::string(self_id) + "-psyche-1-00-00", "0"})) {}

std::uint32_t WrapperStandIn::pid() const { return process_->pid(); }

std::optional<int> WrapperStandIn::wait(std::chrono::milliseconds timeout) { return process_->wait(timeout); }

namespace {

// Connects to the Unix socket named first, makes it standard output and
// becomes the program named next, with the rest as its arguments.
KIV_TEST_PROBE("unix-socket-stdout") {
  // 125 reports bad arguments or a failed connect, and 127 a failed exec, so they differ from
  // codes the program itself returns on success or failure of its own work.
  if (args.size() < 2) return 125;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path needs room for the terminating NUL, hence >=.
  if (args[0].size() >= sizeof address.sun_path) return 125;
  std::memcpy(address.sun_path, args[0].c_str(), args[0].size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 125;
  // The copy keeps no close-on-exec.
  if (::dup2(fd, STDOUT_FILENO) < 0) return 125;
  ::close(fd);
  (void)platform::replace_process({.program = args[1], .args = {args.begin() + 2, args.end()}});
  // Reached only when the program could not replace this one.
  return 127;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool ready_by(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, events, 0};
    // poll takes an int of milliseconds. Clamping to 0..60000 keeps the value from being negative,
    // which would wait without end, and a longer wait just loops.
    const int n = ::poll(&entry, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60000)));
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    // A zero result with time still left, from a wait cut at 60 s, loops again.
    if (n < 0 || left.count() <= 0) return false;
  }
}

}  // namespace

HostStream::HostStream(const KivHome& home, std::vector<std::string> args, const RunOptions& options) {
  // The counter gives each stream in this process its own socket file.
  static std::atomic<int> streams{0};
  const fs::path path = home.root() / ("host-" + std::to_string(++streams) + ".sock");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.string().size() >= sizeof address.sun_path) throw std::runtime_error("the host's socket path is too long");
  std::memcpy(address.sun_path, path.c_str(), path.string().size() + 1);
  const int host = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (host < 0 || ::bind(host, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(host, 1) != 0) {
    if (host >= 0) ::close(host);
    throw std::runtime_error("cannot listen for the host's stream");
  }
  std::vector<std::string> words = probe_args(
      "unix-socket-stdout", {path.string(), (options.program ? *options.program : kiv_binary()).string()});
  words.insert(words.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  RunOptions through_probe = options;
  // Only the program is swapped for this test executable; every other option passes through.
  through_probe.program = self_executable();
  process_ = std::make_unique<BackgroundProcess>(home.spec(std::move(words), through_probe));
  // Waits up to HUNG_AFTER for the probe's connection. The listening socket and its file are
  // removed whether or not the connection came.
  const bool came = ready_by(host, POLLIN, std::chrono::steady_clock::now() + HUNG_AFTER);
  stream_ = came ? ::accept4(host, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  ::close(host);
  std::error_code ec;
  fs::remove(path, ec);
  // The child's stderr goes into the message.
  if (stream_ < 0) throw std::runtime_error("the host's stream was never opened: " + process_->err());
}

HostStream::~HostStream() { close(); }

// The moved-from stream's descriptor becomes -1, so its destructor closes nothing.
HostStream::HostStream(HostStream&& other) noexcept
    : process_(std::move(other.process_)), stream_(std::exchange(other.stream_, -1)),
      buffered_(std::move(other.buffered_)) {}

void HostStream::close() {
  if (stream_ >= 0) ::close(stream_);
  stream_ = -1;
}

std::optional<std::string> HostStream::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A line already buffered is returned without touching the socket, with its newline dropped.
    if (const std::size_t end = buffered_.find('\n'); end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    // After close, or when the deadline passes with nothing to read, no line is returned and any
    // partial line stays buffered.
    if (stream_ < 0 || !ready_by(stream_, POLLIN, deadline)) return std::nullopt;
    char block[4096];
    const ssize_t n = ::read(stream_, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    // At end of stream no line is returned, even when a partial line sits in buffered_.
    if (n <= 0) return std::nullopt;
    buffered_.append(block, static_cast<std::size_t>(n));
  }
}

std::size_t HostStream::unread() const {
  int queued = 0;
  // FIONREAD counts bytes still waiting in the socket, leaving out buffered_. A closed stream or
  // an error gives 0.
  if (stream_ < 0 || ::ioctl(stream_, FIONREAD, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

}  // namespace kiv::testing
