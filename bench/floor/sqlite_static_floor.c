/* The floor of the instruction counts (bench/instructions): a statically
 * linked C program that opens a small SQLite database in WAL mode, runs one
 * query and exits. Linked whole, it pays no loader, as kiv does not: what
 * kiv executes beyond it is kiv's own work.
 *
 *   kiv_sqlite_static_floor DB init   makes DB: WAL, one table, one row
 *   kiv_sqlite_static_floor DB        the measured run */
#include <sqlite3.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 3 && strcmp(argv[2], "init") == 0)) return 2;
  const char* sql = argc == 3 ? "PRAGMA journal_mode=WAL;"
                                "CREATE TABLE messages(id INTEGER PRIMARY KEY, body TEXT);"
                                "INSERT INTO messages(body) VALUES('floor');"
                              : "SELECT COUNT(*) FROM messages";
  sqlite3* db = 0;
  int rc = sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE | (argc == 3 ? SQLITE_OPEN_CREATE : 0), 0);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql, 0, 0, 0);
  sqlite3_close(db);
  return rc == SQLITE_OK ? 0 : 1;
}
