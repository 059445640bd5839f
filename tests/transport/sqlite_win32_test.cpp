// The SQLite layer on Windows, run under Wine: SQLite takes a file's name in
// UTF-8, which the standard library would read in the ANSI code page, so a
// database under a folder named with non-ASCII characters is opened, in
// every way the program reads one, at exactly that file.

#include <windows.h>

#include <filesystem>
#include <gmock/gmock.h>
#include <string>

#include "transport/sqlite.hpp"

namespace kiv {
namespace {

namespace fs = std::filesystem;

class SqliteWin32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("kiv-sqlite-" + std::to_string(::GetCurrentProcessId())) / L"Zo\u00EB \u4E2D";
    fs::remove_all(dir.parent_path());
    fs::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir.parent_path(), ec);
  }
  fs::path dir;
};

std::string only_row(sqlite::Database& db) {
  auto select = db.prepare("SELECT text FROM t");
  if (!select) return "prepare: " + select.error().message;
  auto row = select->step();
  if (!row) return "step: " + row.error().message;
  return *row ? select->column_text(0) : "no row";
}

TEST_F(SqliteWin32Test, EveryWayOfReadingFindsTheDatabaseUnderANonAsciiFolder) {
  const fs::path file = dir / "spool.db";
  {
    auto db = sqlite::Database::open(file);
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->execute("CREATE TABLE t(text)"));
    ASSERT_TRUE(db->execute("INSERT INTO t VALUES('kept')"));
  }
  EXPECT_TRUE(fs::exists(file));
  for (const sqlite::ReadWay way : {sqlite::ReadWay::Immutable, sqlite::ReadWay::SharedIndex,
                                    sqlite::ReadWay::PrivateIndex, sqlite::ReadWay::ReadOnly}) {
    auto db = sqlite::Database::open_read_only_as(file, way);
    ASSERT_TRUE(db) << static_cast<int>(way) << ": " << db.error().message;
    EXPECT_EQ(only_row(*db), "kept") << static_cast<int>(way);
  }
  for (const sqlite::ReadWay way : {sqlite::ReadWay::Immutable, sqlite::ReadWay::SharedIndex}) {
    auto reader = sqlite::Database::open_file_reader();
    ASSERT_TRUE(reader) << reader.error().message;
    auto attached = reader->attach_read_only(file, way);
    ASSERT_TRUE(attached) << static_cast<int>(way) << ": " << attached.error().message;
    EXPECT_EQ(only_row(*reader), "kept") << static_cast<int>(way);
  }
  // Nothing was made under another name.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kiv
