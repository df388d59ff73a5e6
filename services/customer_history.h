#pragma once
// What happened to a customer, written by the services as it happens: registered, given to a
// seller, conversation saved, quote made, sent, accepted or lost, file added or removed, follow-up
// done, moved or deleted, archived and restored, imported from a file. The card reads it newest
// first.

#include "storage/db.h"

#include <cstdint>
#include <string>

namespace varnik::customer_history {

// The kinds of entry; detail holds what the entry is about (see each).
inline constexpr const char *kRegistered = "registered";             // ""
inline constexpr const char *kAssigned = "assigned";                 // the seller's display name
inline constexpr const char *kReassigned = "reassigned";             // "{earlier} → {new}"
inline constexpr const char *kIntakeSaved = "intake_saved";          // ""
inline constexpr const char *kQuoteMade = "quote_made";              // the quote number
inline constexpr const char *kQuoteSent = "quote_sent";              // the quote number
inline constexpr const char *kQuoteAccepted = "quote_accepted";      // the quote number
inline constexpr const char *kQuoteLost = "quote_lost";              // "{quote number}: {reason}"
inline constexpr const char *kFileAdded = "file_added";              // the file's name
inline constexpr const char *kFileRemoved = "file_removed";          // the file's name
inline constexpr const char *kFollowUpDone = "follow_up_done";       // the follow-up's title
inline constexpr const char *kFollowUpMoved = "follow_up_moved";     // "{title}: {from} → {to}"
inline constexpr const char *kFollowUpDeleted = "follow_up_deleted"; // "{title} ({date})"
inline constexpr const char *kArchived = "archived";                 // ""
inline constexpr const char *kRestored = "restored";                 // ""
inline constexpr const char *kImported = "imported";                 // the file's name

// record(db, customer_id, user_id, kind, detail): one entry, stamped now; user_id 0 is nobody
// (a change made outside a signed-in request). Nothing when no customer has that id. Runs inside
// the caller's transaction, if any.
void record(db::Connection &db, std::int64_t customer_id, std::int64_t user_id,
            const std::string &kind, const std::string &detail = "");

// list(db, customer_id): the customer's entries, newest first, each with user_name (the display
// name of whoever did it, or null).
db::Rows list(db::Connection &db, std::int64_t customer_id);

// Change: a change and its entry written together, inside or outside a transaction. Without
// done() everything since it began is undone.
class Change {
public:
  explicit Change(db::Connection &db);
  ~Change();
  Change(const Change &) = delete;
  Change &operator=(const Change &) = delete;
  void done();

private:
  db::Connection &db_;
  bool own_transaction_;
  bool done_ = false;
};

} // namespace varnik::customer_history
