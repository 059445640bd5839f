#include "transport/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <utility>

#include "platform/atomic_write.hpp"
#include "platform/deadline_scale.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"

namespace kiv::sqlite {
namespace {

Error error_of(sqlite3* db, int code) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return Error{code, text != nullptr ? text : sqlite3_errstr(code)};
}

// BUSY_TIMEOUT_MS as the test suite may stretch it, in the int SQLite takes.
int busy_timeout_ms() {
  const auto wait = platform::scaled_deadline(std::chrono::milliseconds(BUSY_TIMEOUT_MS));
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait.count(), std::numeric_limits<int>::max()));
}

}  // namespace

Error Error::from_system(const std::error_code& ec, std::string_view context) {
  return Error{SQLITE_CANTOPEN, std::string(context) + ": " + ec.message()};
}

bool Error::is_busy() const {
  int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool Error::is_corrupt() const { return (code & 0xff) == SQLITE_CORRUPT; }

// ---- Statement -------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Error Statement::last_error(int code) const { return error_of(db_, code); }

Result<void, Error> Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return Err{last_error(rc)};
  return {};
}

namespace {

// SQLite takes a text's length as an int, and an empty view may have no data
// pointer, for which it would bind NULL.
Result<void, Error> bind_text(sqlite3_stmt* stmt, sqlite3* db, int index, std::string_view text,
                              void (*lifetime)(void*)) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return Err{Error{SQLITE_TOOBIG, "string or blob too big"}};
  const char* data = text.data() != nullptr ? text.data() : "";
  int rc = sqlite3_bind_text(stmt, index, data, static_cast<int>(text.size()), lifetime);
  if (rc != SQLITE_OK) return Err{error_of(db, rc)};
  return {};
}

}  // namespace

Result<void, Error> Statement::bind(int index, std::string_view text) {
  return bind_text(stmt_, db_, index, text, SQLITE_TRANSIENT);
}

Result<void, Error> Statement::bind_unowned(int index, std::string_view text) {
  return bind_text(stmt_, db_, index, text, SQLITE_STATIC);
}

Result<bool, Error> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Err{last_error(rc)};
}

Result<void, Error> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return Err{more.error()};
    if (!*more) return {};
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

// ---- ReusedStatement ---------------------------------------------------------

ReusedStatement::ReusedStatement(Kept& kept) : kept_(&kept) { kept.in_use = true; }

ReusedStatement::ReusedStatement(ReusedStatement&& other) noexcept
    : kept_(std::exchange(other.kept_, nullptr)), own_(std::exchange(other.own_, std::nullopt)) {}

ReusedStatement::~ReusedStatement() {
  if (kept_ == nullptr) return;
  kept_->statement.reset();
  kept_->statement.clear_bindings();
  kept_->in_use = false;
}

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::column_text(int column) const { return std::string(column_view(column)); }

std::string_view Statement::column_view(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr || size <= 0) return {};
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

// ---- Database --------------------------------------------------------------

namespace {

// ---- SQLite's small blocks ---------------------------------------------------
//
// SQLite takes and frees hundreds of small blocks for each statement it
// prepares and each schema it reads, and a verbose listing reads one schema
// per spool. The system's library is built without its own pool of them
// (lookaside), and the C library's cache keeps only a few blocks of a size,
// so most of such a burst took malloc's slow road: a quarter of the listing's
// instructions. Blocks up to LARGEST bytes that SQLite frees are kept here
// instead, per thread (SQLite calls its allocator without a lock of its own),
// and handed back at its next request of the same size.
//
// A short command takes most of its blocks once and never frees them before
// it ends, so on the program's main thread a block that no shelf holds is cut
// from a larger piece (CHUNK_BYTES) instead of taken from the C library, and
// the main thread's shelf is not given back to the library as the process
// ends. A cut block never goes to the C library: its header holds its size
// class negated, where the library's holds its size.
namespace small_blocks {

constexpr int GRAIN = 16;       // sizes kept are rounded up to a multiple of this
constexpr int LARGEST = 4096;   // a larger block goes straight to the C library
constexpr int MOST_KEPT = 256;  // blocks from the C library kept of one size, per thread
constexpr int SIZES = LARGEST / GRAIN;
constexpr std::size_t CHUNK_BYTES = 64 * 1024;

// SQLite's own use of the C library, which these wrap.
sqlite3_mem_methods library{};

// The free blocks of one thread by size, each list linked through its blocks'
// first bytes. Plain data, without a destructor: it serves until the thread
// is gone, even to a destructor that runs after the shelf was emptied.
struct Shelf {
  void* first[SIZES] = {};
  int count[SIZES] = {};
  bool emptied_at_exit = false;  // whether the thread will empty it as it ends
  bool closed = false;           // emptied: a freed block goes straight back
};
thread_local Shelf shelf;

// Where the main thread cuts its blocks; the pieces stay linked from
// `pieces` through their first bytes, as long as the process lives.
const std::thread::id main_thread = std::this_thread::get_id();
char* cut_next = nullptr;
char* cut_end = nullptr;
void* pieces = nullptr;

// The header SQLite's use of the C library puts before a block: its size.
std::int64_t header_of(void* block) { return static_cast<std::int64_t*>(block)[-1]; }
bool is_cut(void* block) { return header_of(block) < 0; }

int shelf_index(int size) { return (size + GRAIN - 1) / GRAIN - 1; }

void* cut(int at) {
  const std::size_t need = sizeof(std::int64_t) + static_cast<std::size_t>(at + 1) * GRAIN;
  if (cut_next == nullptr || static_cast<std::size_t>(cut_end - cut_next) < need) {
    char* piece = static_cast<char*>(std::malloc(CHUNK_BYTES));
    if (piece == nullptr) return nullptr;
    *reinterpret_cast<void**>(piece) = pieces;
    pieces = piece;
    cut_next = piece + 2 * sizeof(std::int64_t);
    cut_end = piece + CHUNK_BYTES;
  }
  auto* header = reinterpret_cast<std::int64_t*>(cut_next);
  *header = -(at + 1);
  cut_next += need;
  return header + 1;
}

void empty_shelf() {
  for (int at = 0; at < SIZES; ++at)
    while (void* block = shelf.first[at]) {
      shelf.first[at] = *static_cast<void**>(block);
      if (!is_cut(block)) library.xFree(block);
    }
  shelf.closed = true;
}

// Empties the thread's shelf when the thread ends.
struct ShelfCloser {
  ShelfCloser() = default;
  ShelfCloser(const ShelfCloser&) = delete;
  ShelfCloser& operator=(const ShelfCloser&) = delete;
  ~ShelfCloser() { empty_shelf(); }
};

void* take(int size) {
  if (size <= 0 || size > LARGEST) return library.xMalloc(size);
  const int at = shelf_index(size);
  if (void* block = shelf.first[at]) {
    shelf.first[at] = *static_cast<void**>(block);
    --shelf.count[at];
    return block;
  }
  if (std::this_thread::get_id() == main_thread)
    if (void* block = cut(at)) return block;
  return library.xMalloc((at + 1) * GRAIN);
}

int size_of(void* block) {
  const std::int64_t header = header_of(block);
  return header < 0 ? static_cast<int>(-header) * GRAIN : library.xSize(block);
}

void give(void* block) {
  if (block == nullptr) return;
  const bool was_cut = is_cut(block);
  // Every block up to LARGEST was taken at a whole number of grains.
  const int size = size_of(block);
  const int at = shelf_index(size);
  if (!was_cut &&
      (shelf.closed || size <= 0 || size > LARGEST || size % GRAIN != 0 || shelf.count[at] >= MOST_KEPT)) {
    library.xFree(block);
    return;
  }
  // A cut block freed once its thread's shelf is emptied stays where it was cut.
  if (shelf.closed) return;
  if (!shelf.emptied_at_exit) {
    // The main thread's shelf goes with the process.
    if (std::this_thread::get_id() != main_thread) thread_local const ShelfCloser closer;
    shelf.emptied_at_exit = true;
  }
  *static_cast<void**>(block) = shelf.first[at];
  shelf.first[at] = block;
  ++shelf.count[at];
}

void* resize(void* block, int size) {
  if (block == nullptr) return take(size);
  if (!is_cut(block) && size > LARGEST) return library.xRealloc(block, size);
  void* moved = take(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, static_cast<std::size_t>(std::min(size, size_of(block))));
  give(block);
  return moved;
}

// SQLite rounds a size with this before it resizes a block, so a resized
// block is a whole number of grains too.
int rounded(int size) { return size > 0 && size <= LARGEST ? (shelf_index(size) + 1) * GRAIN : library.xRoundup(size); }

// Sets the blocks up, in place of SQLite's plain use of the C library, which
// still starts and stops.
void install() {
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &library) != SQLITE_OK) return;
  static const sqlite3_mem_methods methods{take,    give,          resize,            size_of,
                                           rounded, library.xInit, library.xShutdown, library.pAppData};
  sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
}

}  // namespace small_blocks

// ---- The file layers of the listing's reads --------------------------------------
//
// SQLite's file layers, with a file's absolute name taken as given. The
// library's own naming looks at each folder of the path in turn (an `lstat`
// per folder) to resolve links, so that the journal files beside the database
// are named after the real file. A link among the folders is followed by the
// open itself, for the database and its journals alike; a database file that
// is itself a link fails that open (the library never follows a final link),
// and its reader then reads it the slower way.
// - An immutable read opens no journal and takes no locks: it goes through
//   the lock-free layer (see attach_read_only).
// - A read through the shared index takes the usual locks: it goes through
//   the usual layer.
// The library's own file layer for this system ("unix", "win32"), and its
// variant that takes no locks, which the library names with "-none".
const std::string& default_layer() {
  static const std::string name = [] {
    const sqlite3_vfs* files = sqlite3_vfs_find(nullptr);
    return std::string(files != nullptr ? files->zName : "unix");
  }();
  return name;
}

const std::string& lock_free_layer() {
  static const std::string name = default_layer() + "-none";
  return name;
}

namespace as_given {

constexpr const char* IMMUTABLE = "kiv-immutable";
constexpr const char* SHARED_READ = "kiv-shared-read";

sqlite3_vfs* lock_free = nullptr;  // the library's layers, which these are but for the naming
sqlite3_vfs* usual = nullptr;

template <sqlite3_vfs** Base>
int full_name(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  const std::size_t length = std::strlen(name);
  if (name[0] != '/' || length >= static_cast<std::size_t>(size)) return (*Base)->xFullPathname(vfs, name, size, out);
  std::memcpy(out, name, length + 1);
  return SQLITE_OK;
}

template <sqlite3_vfs** Base>
void register_as(const char* base_name, const char* name) {
  *Base = sqlite3_vfs_find(base_name);
  if (*Base == nullptr) return;
  static sqlite3_vfs layer = **Base;
  layer.zName = name;
  layer.xFullPathname = full_name<Base>;
  sqlite3_vfs_register(&layer, 0);
}

// Registered once the library has started; without a layer to copy, its
// reads use the library's default layer.
void install() {
  register_as<&lock_free>(lock_free_layer().c_str(), IMMUTABLE);
  register_as<&usual>(default_layer().c_str(), SHARED_READ);
}

}  // namespace as_given

// Run by root, the library gives each journal file it opens the owner of its
// database, even the owner the file has already; that change rewrites the
// file's metadata on disk at every open. The change is made only where the
// owner differs.
void skip_unneeded_owner_changes() {
  sqlite3_vfs* files = sqlite3_vfs_find("unix");
  if (files == nullptr || files->iVersion < 3 || files->xSetSystemCall == nullptr) return;
  (void)files->xSetSystemCall(files, "fchown", reinterpret_cast<sqlite3_syscall_ptr>(&platform::give_owner));
}

// The library opens database files and their journals by name with a plain
// open, which waits for a writer when it meets a FIFO; its opens go through
// one that never waits and keeps no FIFO.
void open_files_without_waiting() {
  sqlite3_vfs* files = sqlite3_vfs_find("unix");
  if (files == nullptr || files->iVersion < 3 || files->xSetSystemCall == nullptr) return;
  (void)files->xSetSystemCall(files, "open", reinterpret_cast<sqlite3_syscall_ptr>(&platform::open_without_waiting));
}

// Settings of the whole library: they hold only when made before SQLite
// starts, so they are made once, before the first open.
// - Small blocks kept for reuse, as above.
// - No preallocated page cache: SQLite's default sets aside room for 20
//   pages at a connection's first read and writes over all of it; for the
//   few pages that a command of this program reads, that was 17 of the 130
//   page faults of a whole start. Pages are taken as they are needed.
// - No memory statistics, which nothing here reads: an allocation then skips
//   their bookkeeping and its lock.
void configure_sqlite_once() {
  static const bool configured = [] {
    small_blocks::install();
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    const bool set = sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0) == SQLITE_OK;
    as_given::install();
    skip_unneeded_owner_changes();
    open_files_without_waiting();
    return set;
  }();
  (void)configured;
}

}  // namespace

// SQLite takes file names in UTF-8 on every system: a path crosses into one
// through platform::utf8_of.
Result<Database, Error> Database::open_with(const std::string& name, int flags) {
  configure_sqlite_once();
  sqlite3* raw = nullptr;
  // A connection is used by one thread at a time (the program shares none
  // between threads), so SQLite's lock around every call on it guards
  // nothing: a drain makes a dozen such calls per row.
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Database db(raw);  // owns the handle even when the open failed
  if (rc != SQLITE_OK) return Err{error_of(raw, rc)};
  // Switching a fresh file to WAL needs an exclusive lock; without a busy
  // handler from the start, concurrent first opens would fail at once.
  sqlite3_busy_timeout(raw, busy_timeout_ms());
  return db;
}

namespace {

// Refuses a database file that is something other than a regular file (a
// link followed): what is missing is left to the open, which creates it or
// says that it is not there. A link to nothing is refused too: the open
// would create its target, wherever it points.
Result<void, Error> check_database_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(std::filesystem::status(file, ec)) || !platform::entry_exists(file)) return {};
  return Err{Error{SQLITE_CANTOPEN, platform::utf8_of(file.filename()) + " is not a regular file"}};
}

}  // namespace

Result<Database, Error> Database::open(const std::filesystem::path& file) {
  if (auto checked = check_database_file(file); !checked) return Err{checked.error()};
  return open_with(platform::utf8_of(file), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

std::string FileImage::bytes() const {
  std::string file(size, '\0');
  for (std::size_t i = 0; i < run_count; ++i) file.replace(runs[i].offset, runs[i].bytes.size(), runs[i].bytes);
  return file;
}

Result<Database, Error> Database::open_or_create_from(const std::filesystem::path& file, const FileImage& image,
                                                     bool* created) {
  if (created != nullptr) *created = false;
  // A path that cannot be looked at is not created: the open says why. Nor
  // is one where a journal of a file removed without it lies: the journal
  // would be read as the new file's own, over pages of another database, and
  // SQLite throws it away only when it makes the file itself (an empty one).
  const auto present = [&file](std::string_view suffix) {
    std::filesystem::path with = file;
    with += suffix;
    return platform::entry_exists(with, platform::Unseen::Present);
  };
  if (!present("") && !present("-wal") && !present("-journal")) {
    // Where the file cannot be made so (a file system that refuses links,
    // say), SQLite makes it as it always could, and the caller sets it up the
    // long way; a file made whole whose folder's sync failed is opened as it
    // is, its layout recorded in it.
    auto made = atomic_create_file(file, image.bytes());
    if (made && created != nullptr) *created = *made == CreateOutcome::Created;
  }
  return open(file);
}

Result<Database, Error> Database::open_read_only(const std::filesystem::path& file) {
  if (auto checked = check_database_file(file); !checked) return Err{checked.error()};
  return open_with(platform::utf8_of(file), SQLITE_OPEN_READONLY);
}

namespace {

// A URI naming `file` with `query`: the characters that end or escape its
// path are written escaped.
std::string file_uri(const std::filesystem::path& file, std::string_view query) {
  std::string uri = "file:";
  for (char c : platform::utf8_of(file)) {
    if (c == '%' || c == '?' || c == '#') {
      constexpr char HEX[] = "0123456789ABCDEF";
      uri += '%';
      uri += HEX[(static_cast<unsigned char>(c) >> 4) & 0xF];
      uri += HEX[static_cast<unsigned char>(c) & 0xF];
    } else {
      uri += c;
    }
  }
  uri += '?';
  uri += query;
  return uri;
}

// The query of a file's URI that reads it in the way `way` says; the
// connection's own flags make it read-only.
std::string_view read_way_query(ReadWay way) {
  switch (way) {
    case ReadWay::Immutable: return "immutable=1";
    case ReadWay::SharedIndex: return "readonly_shm=1";
    // The library's file layer without locks, whose WAL reads need the
    // exclusive locking mode (set on the connection): with it the WAL's
    // index is kept in memory.
    case ReadWay::PrivateIndex: {
      static const std::string query = "vfs=" + lock_free_layer();
      return query;
    }
    case ReadWay::ReadOnly: break;
  }
  return "";
}

constexpr std::string_view ATTACH = "ATTACH ?1 AS attached";
constexpr std::string_view DETACH = "DETACH attached";

}  // namespace

Result<Database, Error> Database::open_immutable(const std::filesystem::path& file) {
  return open_read_only_as(file, ReadWay::Immutable);
}

Result<Database, Error> Database::open_read_only_shm(const std::filesystem::path& file) {
  return open_read_only_as(file, ReadWay::SharedIndex);
}

Result<Database, Error> Database::open_read_only_private_index(const std::filesystem::path& file) {
  return open_read_only_as(file, ReadWay::PrivateIndex);
}

Result<Database, Error> Database::open_read_only_as(const std::filesystem::path& file, ReadWay way) {
  if (way == ReadWay::ReadOnly) return open_read_only(file);
  if (auto checked = check_database_file(file); !checked) return Err{checked.error()};
  auto db = open_with(file_uri(file, read_way_query(way)), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  if (!db || way != ReadWay::PrivateIndex) return db;
  // Set before the first read, which opens the WAL; and a reader that
  // closes last copies nothing into the database.
  if (auto r = db->execute("PRAGMA locking_mode=EXCLUSIVE"); !r) return Err{r.error()};
  sqlite3_db_config(db->db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return db;
}

Result<Database, Error> Database::open_file_reader() {
  // The main database, in memory, holds nothing, so a plain table name finds
  // the attached file's table; a file attached to a read-only connection is
  // read-only too.
  return open_with(":memory:", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
}

Result<void, Error> Database::attach_read_only(const std::filesystem::path& file, ReadWay way) {
  if (way == ReadWay::PrivateIndex) return Err{Error{SQLITE_MISUSE, "a private index needs a connection of its own"}};
  auto attach = reuse(ATTACH);
  if (!attach) return Err{attach.error()};
  // A file read as immutable takes no locks, so it goes through SQLite's
  // variant of its file layer that has none, which spares the look at the
  // file's identity that locks need (four `stat` calls per file), and takes
  // the file's name as given (as_given above). That layer closes its handle
  // at once, which drops every lock this process holds on the file: only a
  // process with no other connection to these files (the listing) reads
  // them so. A read through the shared index takes the usual layer, with
  // the name as given too.
  std::string query(read_way_query(way));
  if (way == ReadWay::Immutable && as_given::lock_free != nullptr) query += "&vfs=" + std::string(as_given::IMMUTABLE);
  if (way == ReadWay::SharedIndex && as_given::usual != nullptr) query += "&vfs=" + std::string(as_given::SHARED_READ);
  if (auto r = (*attach)->bind(1, file_uri(file, query)); !r) return r;
  return (*attach)->run();
}

Result<void, Error> Database::detach() { return run_kept(DETACH); }

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      kept_(std::move(other.kept_)),
      defer_below_bytes_(std::exchange(other.defer_below_bytes_, 0)),
      wal_frames_(std::move(other.wal_frames_)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    kept_ = std::move(other.kept_);
    defer_below_bytes_ = std::exchange(other.defer_below_bytes_, 0);
    wal_frames_ = std::move(other.wal_frames_);
  }
  return *this;
}

Database::~Database() { close(); }

void Database::defer_checkpoint_below(std::uintmax_t max_wal_bytes) {
  if (db_ == nullptr || max_wal_bytes == 0) return;
  // Without the automatic checkpoint: a connection that rebuilt the index
  // from a kept WAL does not know what was copied already, so it would copy
  // the whole WAL again at every commit past the threshold.
  sqlite3_wal_autocheckpoint(db_, 0);
  defer_below_bytes_ = max_wal_bytes;
}

void Database::checkpoint_on_demand() {
  if (db_ == nullptr) return;
  wal_frames_ = std::make_unique<std::int64_t>(0);
  // The hook takes the place of the automatic checkpoint, which is itself
  // such a hook; the counter stays where it is when the connection moves.
  sqlite3_wal_hook(
      db_,
      [](void* counter, sqlite3*, const char*, int frames) {
        *static_cast<std::int64_t*>(counter) = frames;
        return SQLITE_OK;
      },
      wal_frames_.get());
}

Result<void, Error> Database::checkpoint() {
  int log_frames = 0, copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames, &copied);
  if (rc != SQLITE_OK) return Err{error_of(db_, rc)};
  if (wal_frames_) *wal_frames_ = std::max(0, log_frames - copied);
  return {};
}

void Database::close() noexcept {
  kept_.clear();
  if (db_ == nullptr) return;
  if (defer_below_bytes_ > 0) {
    const char* main_file = sqlite3_db_filename(db_, "main");
    std::error_code ec;
    const auto wal_bytes =
        main_file != nullptr ? std::filesystem::file_size(platform::path_from_utf8(std::string(main_file) + "-wal"), ec)
                             : 0;
    if (main_file != nullptr && !ec && wal_bytes < defer_below_bytes_)
      sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<Statement, Error> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Err{error_of(db_, rc)};
  }
  if (stmt == nullptr) return Err{Error{SQLITE_MISUSE, "empty statement"}};
  return Statement(stmt, db_);
}

Result<ReusedStatement, Error> Database::reuse(std::string_view sql) {
  // A connection runs a handful of texts; beyond that many, new ones are
  // prepared afresh rather than kept.
  constexpr std::size_t MOST_KEPT = 32;
  const auto known = std::find_if(kept_.begin(), kept_.end(), [&](const auto& kept) { return kept->sql == sql; });
  if (known != kept_.end() && !(*known)->in_use) return ReusedStatement(**known);
  auto stmt = prepare(sql);
  if (!stmt) return Err{stmt.error()};
  if (known != kept_.end() || kept_.size() >= MOST_KEPT) return ReusedStatement(std::move(*stmt));
  kept_.push_back(std::make_unique<ReusedStatement::Kept>(ReusedStatement::Kept{std::string(sql), std::move(*stmt)}));
  return ReusedStatement(*kept_.back());
}

Result<void, Error> Database::execute(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return Err{stmt.error()};
  return stmt->run();
}

Result<void, Error> Database::run_kept(std::string_view sql) {
  auto stmt = reuse(sql);
  if (!stmt) return Err{stmt.error()};
  return (*stmt)->run();
}

Result<void, Error> Database::use_wal_and_busy_timeout() {
  // A fresh file turns to WAL under an exclusive lock. When several first
  // opens meet, SQLite refuses that lock at once, without the busy handler,
  // to the one that would otherwise wait on the others forever; so the
  // switch is tried again, within the same busy timeout.
  const int busy_ms = busy_timeout_ms();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_ms);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto r = execute("PRAGMA journal_mode=WAL");
    if (r) break;
    if (!r.error().is_busy() || std::chrono::steady_clock::now() >= give_up) return r;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return execute("PRAGMA busy_timeout=" + std::to_string(busy_ms));
}

bool Database::has_table(std::string_view table) {
  const std::string name(table);
  return sqlite3_table_column_metadata(db_, "main", name.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr) == SQLITE_OK;
}

bool Database::has_column(std::string_view table, std::string_view column) {
  const std::string table_name(table), column_name(column);
  return sqlite3_table_column_metadata(db_, "main", table_name.c_str(), column_name.c_str(), nullptr, nullptr,
                                       nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// ---- Transaction -----------------------------------------------------------

Result<Transaction, Error> Transaction::begin_immediate(Database& db) {
  if (auto r = db.run_kept("BEGIN IMMEDIATE"); !r) return Err{r.error()};
  return Transaction(db);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
  if (db_ != nullptr) (void)db_->run_kept("ROLLBACK");
}

Result<void, Error> Transaction::commit() {
  if (db_ == nullptr) return Err{Error{SQLITE_MISUSE, "transaction already ended"}};
  if (auto r = db_->run_kept("COMMIT"); !r) return r;
  db_ = nullptr;
  return {};
}

}  // namespace kiv::sqlite
