// The cost floor of any command of this program that reads a perch's spool:
// start, open the database with SQLite's C API, run one simple statement,
// exit. The whole-process benchmarks measure kiv against it.
#include <sqlite3.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr);
  // A listener may be writing the spool at that moment: wait like kiv does.
  sqlite3_busy_timeout(db, 5000);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "SELECT COUNT(*) FROM messages", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return rc == SQLITE_OK ? 0 : 1;
}
