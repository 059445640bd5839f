// The image a new spool is written from is the spool that the set-up
// statements make: the same file, but for the library's version stamp.

#include "transport/spool_image.hpp"

#include <gmock/gmock.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>

#include "reliability/reliability_support.hpp"
#include "support/harness.hpp"
#include "transport/spool.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The spool the set-up statements make, in a folder of its own: an empty file
// takes the long way at its opening.
std::string spool_made_by_statements(const fs::path& perch) {
  fs::create_directories(perch);
  std::ofstream(perch / SPOOL_FILE_NAME).close();
  {
    auto db = open_spool_at(perch);
    EXPECT_TRUE(db) << db.error().message;
  }  // the last connection copies its WAL into the file and removes it
  return file_bytes(perch / SPOOL_FILE_NAME);
}

// Where the library records the version that last wrote the file.
constexpr std::size_t VERSION_STAMP = 92, VERSION_STAMP_END = 100;

std::string without_version_stamp(std::string file) {
  if (file.size() >= VERSION_STAMP_END) file.replace(VERSION_STAMP, VERSION_STAMP_END - VERSION_STAMP, 8, '\0');
  return file;
}

// The source of spool_image.cpp for `file`: its runs of bytes that are not
// zero, as string literals.
std::string image_source(const std::string& file) {
  std::ostringstream out;
  out << "  static constexpr sqlite::ImageRun RUNS[] = {\n";
  constexpr std::size_t GAP = 16;
  std::size_t i = 0;
  while (i < file.size()) {
    if (file[i] == '\0') {
      ++i;
      continue;
    }
    std::size_t end = i, zeros = 0;
    for (std::size_t j = i; j < file.size() && zeros < GAP; ++j) {
      zeros = file[j] == '\0' ? zeros + 1 : 0;
      if (file[j] != '\0') end = j + 1;
    }
    out << "      {" << i << ", std::string_view(\"";
    bool after_hex = false;
    for (std::size_t j = i; j < end; ++j) {
      const auto c = static_cast<unsigned char>(file[j]);
      const bool hex_digit = std::isxdigit(c) != 0;
      if (after_hex && hex_digit) out << "\" \"";
      after_hex = false;
      if (c == '"' || c == '\\') {
        out << '\\' << c;
      } else if (c >= 0x20 && c < 0x7f) {
        out << c;
      } else if (c == '\n') {
        out << "\\n";
      } else {
        constexpr char HEX[] = "0123456789abcdef";
        out << "\\x" << HEX[c >> 4] << HEX[c & 0xf];
        after_hex = true;
      }
    }
    out << "\", " << end - i << ")},\n";
    i = end;
  }
  out << "  };\n  static const sqlite::FileImage image{" << file.size() << ", RUNS, std::size(RUNS)};\n";
  return out.str();
}

TEST(SpoolImageTest, IsTheSpoolTheSetUpStatementsMake) {
  TempDir dir;
  const std::string made = spool_made_by_statements(dir.path() / "perch");
  ASSERT_FALSE(made.empty());
  EXPECT_TRUE(without_version_stamp(spool_image().bytes()) == without_version_stamp(made))
      << "The spool's set-up has changed: the body of spool_image() in src/transport/spool_image.cpp is now\n"
      << image_source(made);
}

// A spool written from the image takes messages and gives them back, in the
// journal mode of every spool, sound.
TEST(SpoolImageTest, ANewSpoolWorks) {
  TempDir dir;
  const fs::path perch = dir.path() / "perch";
  ASSERT_TRUE(spool_message_at(perch, "ada", "hello"));
  ASSERT_TRUE(spool_message_at(perch, "bob", "again"));
  auto rows = peek_all_at(perch);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].body, "hello");
  EXPECT_EQ((*rows)[1].from_id, "bob");
  auto db = open_spool_at(perch).value();
  for (const auto& [pragma, expected] : {std::pair{"PRAGMA integrity_check", "ok"}, {"PRAGMA journal_mode", "wal"}}) {
    auto stmt = db.prepare(pragma).value();
    ASSERT_TRUE(*stmt.step());
    EXPECT_EQ(stmt.column_text(0), expected) << pragma;
  }
}

// A spool whose file was removed without its journal (the WAL that its
// writers leave for the next one): a new spool made in its place holds the
// new message alone, sound, and none of the journal of the file it replaces,
// which belongs to another database.
TEST(SpoolImageTest, ANewSpoolTakesNoJournalLeftByTheFileItReplaces) {
  TempDir dir;
  const fs::path perch = dir.path() / "perch";
  const fs::path file = perch / SPOOL_FILE_NAME;
  {
    ASSERT_TRUE(open_spool_at(perch));
    auto db = sqlite::Database::open(file).value();
    ASSERT_TRUE(db.execute("PRAGMA wal_autocheckpoint=0"));
    // A file of many pages, and a WAL whose pages build on them.
    ASSERT_TRUE(db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                           "INSERT INTO messages (from_id, body, created_at) SELECT 'ada', printf('%.3000c', 'x'), 1 "
                           "FROM n"));
    ASSERT_TRUE(db.checkpoint());
    ASSERT_TRUE(spool_message_at(perch, "ada", "in the journal"));
    ASSERT_TRUE(fs::exists(fs::path(file.string() + "-wal")));
    // Closed as a sender's connection closes: the WAL stays.
    db.defer_checkpoint_below(UINTMAX_MAX);
    fs::remove(file);
  }
  ASSERT_TRUE(fs::exists(fs::path(file.string() + "-wal")));
  ASSERT_TRUE(spool_message_at(perch, "bob", "new"));
  EXPECT_EQ(testing::integrity_of(file), "ok");
  auto rows = peek_all_at(perch);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].body, "new");
}

}  // namespace
}  // namespace kiv
