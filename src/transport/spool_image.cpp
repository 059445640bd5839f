/*
 * Holds a ready-made spool database file as a few byte runs at fixed offsets and hands it out as
 * one shared FileImage. FileImage::bytes makes a zero-filled string of the image's size and copies
 * each run over it at its offset, so every byte outside the runs is zero.
 */
#include "transport/spool_image.hpp"

#include <iterator>
#include <string_view>

namespace kiv {

// Made by the spool's set-up statements (see the test of this file, which
// prints this body anew when they change): seven pages, the schema on the
// first, the layout recorded, the journal mode WAL.
const sqlite::FileImage& spool_image() {
  // Each run states its length because its bytes contain zero bytes: a view made from the literal
  // alone would stop at the first of them. Each length must equal the literal's byte count, and
  // being static constexpr, the table costs nothing at run time.
  static constexpr sqlite::ImageRun RUNS[] = {
      {0, std::string_view("SQLite format 3\x00\x10\x00\x02\x02\x00@  \x00\x00\x00\x02\x00\x00\x00\x07\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x01", 64)},
      {95, std::string_view("\x02\x00.c\x01\x0d\x00\x00\x00\x06\x0c\n\x00\x0e\x8b\x0e" "9\x0d\xd0\x0dL\x0cz\x0c\n", 25)},
      {3082, std::string_view("n\x06\x07\x17" "1+\x01\x81\x0dindexreceived_frames_atreceived_frames\x07" "CREATE INDEX received_frames_at ON received_frames (received_at)\x81O\x05\x07\x17++\x01\x82Utablereceived_framesreceived_frames\x06" "CREATE TABLE received_frames (\n            sender_port INTEGER NOT NULL,\n            message_id INTEGER NOT NULL,\n            received_at INTEGER NOT NULL\n        )\x81\x01\x04\x07\x17/\x1d\x01\x81" "Cindexmessages_expiringmessages\x05" "CREATE INDEX messages_expiring ON messages (created_at + ttl_seconds) WHERE ttl_seconds > 0g\x03\x07\x17-\x1d\x01\x81\x11indexmessages_pendingmessages\x04" "CREATE INDEX messages_pending ON messages (id) WHERE delivered = 0P\x02\x06\x17++\x01Ytablesqlite_sequencesqlite_sequence\x03" "CREATE TABLE sqlite_sequence(name,seq)\x82r\x01\x07\x17\x1d\x1d\x01\x85" "7tablemessagesmessages\x02" "CREATE TABLE messages (\n            id INTEGER PRIMARY KEY AUTOINCREMENT,\n            from_id TEXT NOT NULL,\n            body TEXT NOT NULL,\n            created_at INTEGER NOT NULL,\n            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n            delivered INTEGER NOT NULL DEFAULT 0,\n            deferred INTEGER NOT NULL DEFAULT 0\n        )\x0d\x00\x00\x00\x00\x10", 1020)},
      {8192, std::string_view("\x0d\x00\x00\x00\x00\x10", 6)},
      {12288, std::string_view("\n\x00\x00\x00\x00\x10", 6)},
      {16384, std::string_view("\n\x00\x00\x00\x00\x10", 6)},
      {20480, std::string_view("\x0d\x00\x00\x00\x00\x10", 6)},
      {24576, std::string_view("\n\x00\x00\x00\x00\x10", 6)},
  };
  // Made once, on the first call. The 28672 bytes are seven pages of 4096, and the last six runs
  // each start on a multiple of 4096.
  static const sqlite::FileImage image{28672, RUNS, std::size(RUNS)};
  return image;
}

}  // namespace kiv
