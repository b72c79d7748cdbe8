/*
 * Runs the mailbox, message, ACL, metadata and quota commands of the test sessions against one
 * MailStore in memory. The only mailbox state a session keeps for itself is selected_, which
 * Select sets and Unselect clears; Expunge, Store, Copy and Move look it up with at(), so a
 * successful Select must come first. Each command takes the store's mutex itself, finds folders
 * through folder() and turns number sets into vector indexes through resolve(). Commands that
 * write through a writer gather their answers under the lock and send them after it is released.
 */
#include "imapproto/imapserver/testing/mail_session.h"

#include <algorithm>

#include "imapproto/imapserver/expunge_writer.h"
#include "imapproto/imapserver/fetch_writer.h"
#include "imapproto/imapserver/list_writer.h"
#include "imapproto/status_error.h"

namespace tavro::imapserver::testing {

using imapproto::StatusResponseType;

namespace {

// Refusals are built here as NO answers; the one BAD in this file comes from SetMetadata, for a
// malformed entry name.
Error no(std::string_view code, std::string text) {
  return imapproto::NewIMAPError(StatusResponseType::kNO, code, std::move(text));
}

// Gives a parenthesised list for the call record: {"a", "b"} becomes "(a b)" and an empty vector
// becomes "()".
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : " ") + s;
  return "(" + out + ")";
}

// Whether q lies in the set, "*" standing for max.
bool inSet(const imapnum::Set& set, uint32_t q, uint32_t max) {
  // A Start or Stop of 0 is how the set holds "*". The ends may come out reversed once it is
  // replaced: "5:*" with max 3 gives a=5 and b=3, which the swap turns into 3 to 5, so number 3
  // still matches.
  for (const auto& r : set.Ranges()) {
    uint32_t a = r.Start == 0 ? max : r.Start, b = r.Stop == 0 ? max : r.Stop;
    if (a > b) std::swap(a, b);
    if (q >= a && q <= b) return true;
  }
  return false;
}

// Sums the body bytes over all folders, as the quota covers the whole store and not one mailbox.
// It takes no lock, so the caller must hold mu. The result is in bytes, while the STORAGE limit is
// in units of 1024.
int64_t storageBytes(const MailStore& store) {
  int64_t n = 0;
  for (const auto& [name, f] : store.folders) {
    for (const auto& m : f.messages) n += static_cast<int64_t>(m.body.size());
  }
  return n;
}

}  // namespace

// The comparison is exact, so a flag that differs in case counts as another flag.
bool MailMessage::Has(std::string_view flag) const {
  return std::ranges::find(flags, flag) != flags.end();
}

// operator[] creates INBOX here, so a new store has one folder, already subscribed. Its UID
// validity is set apart from the default of 1.
MailStore::MailStore() {
  AddUser("alice", "secret");
  folders["INBOX"].subscribed = true;
  folders["INBOX"].uid_validity = 7;
}

// Throws std::out_of_range if the mailbox is unknown, because at() creates nothing. The message
// takes the current uid_next and the same value is returned before the increment: with uid_next 1
// the message gets UID 1 and 2 is next. Neither the quota nor the call record is touched.
imapproto::UID MailStore::Add(const std::string& mailbox, std::vector<imapproto::Flag> flags,
                              std::string body) {
  std::lock_guard g(mu);
  auto& f = folders.at(mailbox);
  f.messages.push_back(MailMessage{f.uid_next, std::move(flags), std::move(body)});
  return f.uid_next++;
}

// The exchange hands over the list and leaves an empty one in a single step under the lock, so a
// call recorded meanwhile by another session lands in one batch or the next.
std::vector<std::string> MailStore::TakeCalls() {
  std::lock_guard g(mu);
  return std::exchange(calls, {});
}

// The base is initialised before mail_, so it gets its copy of the pointer before the move empties
// the parameter.
MailSessionBase::MailSessionBase(std::shared_ptr<MailStore> store)
    : FullMemorySession(store), mail_(std::move(store)) {}

// Appends to the shared list without locking; callers already hold mu, which is not recursive.
void MailSessionBase::record(std::string call) { mail_->calls.push_back(std::move(call)); }

// The pointer leads into the map, whose nodes stay put when other folders are added. It must not
// be kept after mu is released, since another session may delete or rename the folder.
Result<MailFolder*> MailSessionBase::folder(const std::string& name, bool destination) {
  auto it = mail_->folders.find(name);
  if (it != mail_->folders.end()) return &it->second;
  if (destination) return Fail(no(imapproto::kResponseCodeTryCreate, "Mailbox does not exist"));
  return Fail(no(imapproto::kResponseCodeNonExistent, "No such mailbox"));
}

// Sequence numbers are index + 1, while UIDs are compared with each message's own uid. With UIDs
// 3, 5 and 9, the UID set "5:*" gives indexes 1 and 2, and the sequence set "2" gives index 1. The
// indexes come out ascending and without duplicates, which Move relies on.
std::vector<size_t> MailSessionBase::resolve(const imapproto::NumSet& numbers) {
  std::vector<size_t> out;
  const auto& msgs = mail_->folders.at(selected_).messages;
  // Without this return, msgs.back() below would be called on an empty vector.
  if (msgs.empty()) return out;
  for (size_t i = 0; i < msgs.size(); i++) {
    bool in = numbers.IsSeqSet() ? inSet(numbers.ToSet(), static_cast<uint32_t>(i + 1),
                                         static_cast<uint32_t>(msgs.size()))
                                 : inSet(numbers.ToSet(), msgs[i].uid, msgs.back().uid);
    if (in) out.push_back(i);
  }
  return out;
}

// Records the call before looking up the mailbox, so an attempt on an unknown name is in the
// record too. selected_ changes only once the lookup has succeeded.
Result<imapproto::SelectData> MailSessionBase::Select(const std::string& mailbox,
                                                      const imapproto::SelectOptions& options) {
  std::lock_guard g(mail_->mu);
  std::string qresync = "none";
  if (options.QResync) {
    const auto& q = *options.QResync;
    qresync = fmt::format("{} {} known={}", q.UIDValidity, q.ModSeq, q.KnownUIDs.String());
    if (q.SeqMatch) {
      qresync +=
          fmt::format(" match={}/{}", q.SeqMatch->SeqNums.String(), q.SeqMatch->UIDs.String());
    }
  }
  record(fmt::format("select {} read-only={} condstore={} qresync={}", mailbox, options.ReadOnly,
                     options.CondStore, qresync));
  auto f = folder(mailbox);
  if (!f) return Fail(f.error());
  imapproto::SelectData d;
  d.Flags = {"\\Answered", "\\Flagged", "\\Deleted", "\\Seen", "\\Draft"};
  d.PermanentFlags = d.Flags;
  // In IMAP, "\*" among the permanent flags tells the client that it may create new keywords.
  d.PermanentFlags.push_back("\\*");
  const auto& msgs = (*f)->messages;
  d.NumMessages = static_cast<uint32_t>(msgs.size());
  // FirstUnseenSeqNum doubles as the stop condition: sequence numbers start at 1, so 0 means none
  // found yet. If the first message is seen and the second is not, the loop ends with 2; if all
  // are seen, it stays 0.
  for (size_t i = 0; i < msgs.size() && d.FirstUnseenSeqNum == 0; i++) {
    if (!msgs[i].Has(imapproto::kFlagSeen)) d.FirstUnseenSeqNum = static_cast<uint32_t>(i + 1);
  }
  d.UIDNext = (*f)->uid_next;
  d.UIDValidity = (*f)->uid_validity;
  // The hook runs with mu held, so it must not call Add, TakeCalls or a session command on this
  // store, which would lock the mutex again. It runs last so that its edits are not overwritten.
  if (mail_->select_hook) mail_->select_hook(d);
  selected_ = mailbox;
  return d;
}

Error MailSessionBase::Unselect() {
  std::lock_guard g(mail_->mu);
  record("unselect");
  // On this forced failure selected_ is kept, so the session stays in its mailbox.
  if (mail_->fail_unselect) return no("", "Cannot leave this mailbox");
  selected_.clear();
  return Error();
}

// The special-use attributes are stored as given, and List later reports them from the folder.
Error MailSessionBase::Create(const std::string& mailbox, const imapproto::CreateOptions& options) {
  std::lock_guard g(mail_->mu);
  record(fmt::format("create {} use={}", mailbox, join(options.SpecialUse)));
  if (mail_->folders.contains(mailbox)) {
    return no(imapproto::kResponseCodeAlreadyExists, "Mailbox already exists");
  }
  auto& f = mail_->folders[mailbox];
  // operator[] has already inserted the folder, so size() includes it: the first mailbox created
  // next to INBOX gets 2 + 100 = 102.
  f.uid_validity = static_cast<uint32_t>(mail_->folders.size()) + 100;
  f.special_use = options.SpecialUse;
  return Error();
}

// INBOX is refused before the erase. The number of erased entries tells whether the name existed,
// so no separate lookup is needed. Messages, ACL and metadata go with the folder.
Error MailSessionBase::Delete(const std::string& mailbox) {
  std::lock_guard g(mail_->mu);
  if (mailbox == "INBOX") return no(imapproto::kResponseCodeCannot, "INBOX cannot be deleted");
  if (!mail_->folders.erase(mailbox))
    return no(imapproto::kResponseCodeNonExistent, "No such mailbox");
  return Error();
}

Error MailSessionBase::Rename(const std::string& mailbox, const std::string& new_name,
                              const imapproto::RenameOptions&) {
  std::lock_guard g(mail_->mu);
  auto f = folder(mailbox);
  if (!f) return f.error();
  // Also catches a rename to the same name; without this check, the erase below would remove the
  // folder just written.
  if (mail_->folders.contains(new_name)) {
    return no(imapproto::kResponseCodeAlreadyExists, "Mailbox already exists");
  }
  // Adding new_name does not move the old map node, so f is still valid here. The whole folder is
  // moved, so UIDs, UID validity, subscription, ACL and metadata carry over to the new name.
  mail_->folders[new_name] = std::move(**f);
  mail_->folders.erase(mailbox);
  return Error();
}

// The subscription is a field of the folder, so an unknown name is refused rather than remembered,
// and deleting the mailbox drops its subscription.
Error MailSessionBase::Subscribe(const std::string& mailbox) {
  std::lock_guard g(mail_->mu);
  auto f = folder(mailbox);
  if (!f) return f.error();
  (*f)->subscribed = true;
  return Error();
}

Error MailSessionBase::Unsubscribe(const std::string& mailbox) {
  std::lock_guard g(mail_->mu);
  auto f = folder(mailbox);
  if (!f) return f.error();
  (*f)->subscribed = false;
  return Error();
}

// Records the options as names, then builds one entry per matching folder in the map's name order.
// The Select options narrow which folders appear; the Return options add details to those that do.
Error MailSessionBase::List(ListWriter& w, const std::string& ref,
                            const std::vector<std::string>& patterns,
                            const imapproto::ListOptions& o) {
  // Filled under the lock and written after it, so a slow or failing writer does not hold up other
  // sessions.
  std::vector<imapproto::ListData> out;
  {
    std::lock_guard g(mail_->mu);
    std::vector<std::string> flags;
    if (o.SelectSubscribed) flags.push_back("select-subscribed");
    if (o.SelectRemote) flags.push_back("select-remote");
    if (o.SelectRecursiveMatch) flags.push_back("select-recursivematch");
    if (o.SelectSpecialUse) flags.push_back("select-special-use");
    if (o.ReturnSubscribed) flags.push_back("return-subscribed");
    if (o.ReturnChildren) flags.push_back("return-children");
    if (o.ReturnSpecialUse) flags.push_back("return-special-use");
    if (o.ReturnStatus) flags.push_back("return-status");
    std::vector<std::string> quoted;
    quoted.reserve(patterns.size());
    // The brackets make an empty pattern visible in the record, as "[]".
    for (const auto& p : patterns) quoted.push_back("[" + p + "]");
    record(fmt::format("list ref=[{}] patterns={} options={}", ref, join(quoted), join(flags)));
    // With no patterns the answer is a single entry that carries only the hierarchy delimiter. The
    // loop below then adds nothing, since any_of over an empty list is false.
    if (patterns.empty()) {
      out.push_back(imapproto::ListData{{"\\Noselect"}, '/', ""});
    }
    for (const auto& [name, f] : mail_->folders) {
      bool match = std::ranges::any_of(
          patterns, [&](const std::string& p) { return MatchList(name, '/', ref, p); });
      if (!match || (o.SelectSubscribed && !f.subscribed) ||
          (o.SelectSpecialUse && f.special_use.empty())) {
        continue;
      }
      imapproto::ListData d;
      d.Delim = '/';
      d.Mailbox = name;
      if (o.ReturnSubscribed && f.subscribed) d.Attrs.push_back("\\Subscribed");
      if (o.ReturnChildren) {
        // Looks for the first name after "Work/" rather than the entry after "Work", because '-'
        // sorts before '/': in "Work", "Work-old", "Work/2024" the direct neighbour is no child,
        // but the search finds "Work/2024". The prefix test rejects a hit that belongs to another
        // branch.
        auto next = mail_->folders.upper_bound(name + "/");
        bool children = next != mail_->folders.end() && next->first.starts_with(name + "/");
        d.Attrs.push_back(children ? "\\HasChildren" : "\\HasNoChildren");
      }
      // Selecting by special use also returns the attributes, even if the client did not ask for
      // them.
      if (o.ReturnSpecialUse || o.SelectSpecialUse) {
        d.Attrs.insert(d.Attrs.end(), f.special_use.begin(), f.special_use.end());
      }
      // A folder named "Archive" is listed without status data even when it was requested.
      if (o.ReturnStatus && name != "Archive") {
        imapproto::StatusData s;
        s.Mailbox = name;
        s.NumMessages = static_cast<uint32_t>(f.messages.size());
        s.NumUnseen = static_cast<uint32_t>(
            std::ranges::count_if(f.messages, [](auto& m) { return !m.Has("\\Seen"); }));
        d.Status = s;
      }
      out.push_back(std::move(d));
    }
  }
  for (const auto& d : out) {
    if (Error e = w.WriteList(d)) return e;
  }
  return Error();
}

// Fills the same values whatever the options ask for, computing the counts and the size afresh
// from the messages on each call.
Result<imapproto::StatusData> MailSessionBase::Status(const std::string& mailbox,
                                                      const imapproto::StatusOptions&) {
  std::lock_guard g(mail_->mu);
  auto f = folder(mailbox);
  if (!f) return Fail(f.error());
  // The values this system's store fills; RECENT, DELETED and DELETED-STORAGE stay absent.
  imapproto::StatusData s;
  s.Mailbox = mailbox;
  const auto& msgs = (*f)->messages;
  s.NumMessages = static_cast<uint32_t>(msgs.size());
  s.UIDNext = (*f)->uid_next;
  s.UIDValidity = (*f)->uid_validity;
  s.NumUnseen = static_cast<uint32_t>(
      std::ranges::count_if(msgs, [](auto& m) { return !m.Has(imapproto::kFlagSeen); }));
  int64_t size = 0;
  for (const auto& m : msgs) size += static_cast<int64_t>(m.body.size());
  s.Size = size;
  // Made up from the message count, so three messages give 43; a change of flags alone does not
  // move it.
  s.HighestModSeq = 40 + msgs.size();
  if (mailbox == "INBOX") s.MailboxID = "M7f3a";
  return s;
}

Result<std::optional<imapproto::AppendData>> MailSessionBase::Append(
    const std::string& mailbox, imapproto::LiteralReader& message,
    const imapproto::AppendOptions& options) {
  // The literal is read to its end before the lock is taken and before the mailbox is checked.
  // Waiting for input therefore blocks no other session, and a read error returns with nothing
  // stored or recorded. A read of 0 bytes marks the end.
  std::string body;
  char buf[4096];
  for (;;) {
    auto n = message.Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    body.append(buf, *n);
  }
  std::lock_guard g(mail_->mu);
  std::string when = "none";
  if (!options.Time.IsZero()) {
    auto c = options.Time.ToCivil();
    when = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {:+}", c.year, c.month, c.day, c.hour,
                       c.minute, c.second, options.Time.ZoneOffset());
  }
  record(
      fmt::format("append {} flags={} time={} body={}", mailbox, join(options.Flags), when, body));
  auto f = folder(mailbox, true);
  if (!f) return Fail(f.error());
  // The limit is multiplied to compare bytes with bytes: the default of 1000 allows 1,024,000
  // bytes over all folders. Reaching the limit exactly is accepted, one byte more is refused. The
  // check comes before uid_next is advanced, so a refused message uses up no UID.
  if (storageBytes(*mail_) + static_cast<int64_t>(body.size()) >
      mail_->quota_limits["STORAGE"] * 1024) {
    return Fail(no(imapproto::kResponseCodeOverQuota, "Quota exceeded"));
  }
  imapproto::UID uid = (*f)->uid_next++;
  (*f)->messages.push_back(MailMessage{uid, options.Flags, std::move(body)});
  // The message is stored all the same; only its UID is left out of the result.
  if (mail_->no_uids) return std::optional<imapproto::AppendData>();
  return std::optional(imapproto::AppendData{uid, (*f)->uid_validity});
}

// Removes messages that carry the \Deleted flag; a UID set narrows this further, and a null
// pointer means no narrowing.
Error MailSessionBase::Expunge(ExpungeWriter& w, const imapproto::UIDSet* uids) {
  std::vector<uint32_t> gone;
  {
    std::lock_guard g(mail_->mu);
    record(fmt::format("expunge {}", uids ? uids->String() : "all"));
    auto& msgs = mail_->folders.at(selected_).messages;
    // i advances only when nothing was erased, since an erase moves the next message into the same
    // place. Each number is thus the one valid at the moment of removal, as IMAP expects: with
    // messages 2 and 3 of 4 deleted, gone holds 2 and 2.
    for (size_t i = 0; i < msgs.size();) {
      bool in = uids == nullptr || inSet(uids->ToSet(), msgs[i].uid, msgs.back().uid);
      if (in && msgs[i].Has(imapproto::kFlagDeleted)) {
        gone.push_back(static_cast<uint32_t>(i + 1));
        msgs.erase(msgs.begin() + static_cast<ptrdiff_t>(i));
      } else {
        i++;
      }
    }
  }
  // The messages are already gone from the store here, so a write error ends the reports but
  // undoes nothing.
  for (uint32_t seq : gone) {
    if (Error e = w.WriteExpunge(seq)) return e;
  }
  return Error();
}

Error MailSessionBase::Store(FetchWriter& w, const imapproto::NumSet& numbers,
                             const imapproto::StoreFlags& flags,
                             const imapproto::StoreOptions& options) {
  // Copies of the new state, so that the answers can be written without the lock and without
  // pointing into the message vector.
  struct Changed {
    uint32_t seq;
    imapproto::UID uid;
    std::vector<imapproto::Flag> flags;
  };
  std::vector<Changed> changed;
  {
    std::lock_guard g(mail_->mu);
    record(fmt::format("store {} {} op={} silent={} flags={} unchangedsince={}",
                       numbers.IsUIDSet() ? "uid" : "seq", numbers.String(),
                       static_cast<int>(flags.Op), flags.Silent, join(flags.Flags),
                       options.UnchangedSince.value_or(0)));
    auto& msgs = mail_->folders.at(selected_).messages;
    for (size_t i : resolve(numbers)) {
      auto& m = msgs[i];
      // kSet is handled as clearing the flags and then adding. has is computed after the clear, so
      // a flag named twice is still stored once.
      if (flags.Op == imapproto::StoreFlagsOp::kSet) m.flags.clear();
      for (const auto& f : flags.Flags) {
        bool has = m.Has(f);
        if (flags.Op != imapproto::StoreFlagsOp::kDel && !has) m.flags.push_back(f);
        if (flags.Op == imapproto::StoreFlagsOp::kDel && has) std::erase(m.flags, f);
      }
      changed.push_back({static_cast<uint32_t>(i + 1), m.uid, m.flags});
    }
  }
  // Silent suppresses the answers only; the flags have been changed by now.
  if (flags.Silent) return Error();
  for (const auto& c : changed) {
    auto r = w.CreateMessage(c.seq);
    // The UID is sent only if the client addressed the messages by UID.
    if (numbers.IsUIDSet()) r->WriteUID(c.uid);
    r->WriteFlags(c.flags);
    if (Error e = r->Close()) return e;
  }
  return Error();
}

// Copies the messages at the given indexes of the selected folder to dest under new UIDs. The
// caller must hold mu and pass indexes from resolve() under that same lock. An unknown dest fails
// before anything changes.
Result<imapproto::CopyData> MailSessionBase::copyLocked(const std::vector<size_t>& which,
                                                        const std::string& dest) {
  auto f = folder(dest, true);
  if (!f) return Fail(f.error());
  imapproto::CopyData d;
  d.UIDValidity = (*f)->uid_validity;
  // The copies are made first because dest may be the selected folder itself: appending to its
  // vector while reading from it could reallocate the storage under the source message.
  std::vector<MailMessage> copies;
  copies.reserve(which.size());
  for (size_t i : which) copies.push_back(mail_->folders.at(selected_).messages[i]);
  for (auto& m : copies) {
    // Source and destination UIDs are added in step, so they pair up by position: sources 4 and 6
    // going to a folder with uid_next 10 give 10 and 11.
    d.SourceUIDs.AddNum(m.uid);
    m.uid = (*f)->uid_next++;
    d.DestUIDs.AddNum(m.uid);
    (*f)->messages.push_back(std::move(m));
  }
  return d;
}

// The numbers are resolved and the messages copied under one lock, so the indexes cannot go stale
// in between. With no_uids set the copy still takes place, but the result carries no UIDs.
Result<std::optional<imapproto::CopyData>> MailSessionBase::Copy(const imapproto::NumSet& numbers,
                                                                 const std::string& dest) {
  std::lock_guard g(mail_->mu);
  record(fmt::format("copy {} {} {}", numbers.IsUIDSet() ? "uid" : "seq", numbers.String(), dest));
  auto d = copyLocked(resolve(numbers), dest);
  if (!d) return Fail(d.error());
  if (mail_->no_uids) return std::optional<imapproto::CopyData>();
  return std::optional(std::move(*d));
}

// Copies first and removes afterwards, all under one lock, so a missing destination leaves the
// selected folder as it was. The UID data is written before the expunges.
Error MailSessionBase::Move(MoveWriter& w, const imapproto::NumSet& numbers,
                            const std::string& dest) {
  imapproto::CopyData d;
  std::vector<uint32_t> gone;
  {
    std::lock_guard g(mail_->mu);
    record(
        fmt::format("move {} {} {}", numbers.IsUIDSet() ? "uid" : "seq", numbers.String(), dest));
    auto which = resolve(numbers);
    auto copied = copyLocked(which, dest);
    if (!copied) return copied.error();
    d = std::move(*copied);
    auto& msgs = mail_->folders.at(selected_).messages;
    // Goes from the highest index down, so that an erase does not shift the indexes still to come.
    // For indexes 1 and 3, gone becomes 4 and then 2, and each number is still right when the
    // client handles it. Copies appended to this same folder lie behind all these indexes.
    for (size_t k = which.size(); k-- > 0;) {
      gone.push_back(static_cast<uint32_t>(which[k] + 1));
      msgs.erase(msgs.begin() + static_cast<ptrdiff_t>(which[k]));
    }
  }
  if (Error e = w.WriteCopyData(d)) return e;
  for (uint32_t seq : gone) {
    if (Error e = w.WriteExpunge(seq)) return e;
  }
  return Error();
}

// ---- ACL, METADATA, QUOTA ----

Result<imapproto::GetACLData> MailSession::GetACL(const std::string& mailbox) {
  std::lock_guard g(mail_->mu);
  auto f = folder(mailbox);
  if (!f) return Fail(f.error());
  return imapproto::GetACLData{mailbox, (*f)->acl};
}

Error MailSession::SetACL(const std::string& mailbox, const imapproto::RightsIdentifier& id,
                          imapproto::RightModification mod, const imapproto::RightSet& rights) {
  std::lock_guard g(mail_->mu);
  // A replacement is recorded as '0'; the other modifications as the character their enum value
  // holds.
  record(fmt::format("setacl {} {} mod={} rights={}", mailbox, id,
                     mod == imapproto::RightModification::kReplace ? '0' : static_cast<char>(mod),
                     rights.String()));
  auto f = folder(mailbox);
  if (!f) return f.error();
  // This identifier always gets a refusal on an existing mailbox, which gives tests a NOPERM case.
  if (id == "nobody") return no(imapproto::kResponseCodeNoPerm, "Permission denied");
  auto& acl = (*f)->acl;
  auto it = std::ranges::find_if(acl, [&](auto& e) { return e.Identifier == id; });
  // insert may reallocate, so the iterator is taken from its result. The new entry starts with
  // empty rights, and the branches below then treat it like an existing one.
  if (it == acl.end()) it = acl.insert(acl.end(), imapproto::ACLEntry{id, {}});
  if (mod == imapproto::RightModification::kAdd) {
    it->Rights = it->Rights.Add(rights);
  } else if (mod == imapproto::RightModification::kRemove) {
    it->Rights = it->Rights.Remove(rights);
  } else {
    it->Rights = rights;
  }
  return Error();
}

// Removing an identifier that has no entry succeeds and changes nothing.
Error MailSession::DeleteACL(const std::string& mailbox, const imapproto::RightsIdentifier& id) {
  std::lock_guard g(mail_->mu);
  auto f = folder(mailbox);
  if (!f) return f.error();
  std::erase_if((*f)->acl, [&](auto& e) { return e.Identifier == id; });
  return Error();
}

// The answers are fixed for two identifiers and do not look at the stored ACL; any other
// identifier gets empty rights. Only the mailbox has to exist.
Result<imapproto::ListRightsData> MailSession::ListRights(const std::string& mailbox,
                                                          const imapproto::RightsIdentifier& id) {
  std::lock_guard g(mail_->mu);
  auto f = folder(mailbox);
  if (!f) return Fail(f.error());
  imapproto::ListRightsData d{mailbox, id, "", {}};
  if (id == "anyone") d.OptionalRights = {"l", "r", "s", "w i", "k x"};
  if (id == "alice") d.RequiredRights = "lrswipkxtea";
  return d;
}

// Gives the same full set for each existing mailbox, whatever SetACL has stored.
Result<imapproto::MyRightsData> MailSession::MyRights(const std::string& mailbox) {
  std::lock_guard g(mail_->mu);
  auto f = folder(mailbox);
  if (!f) return Fail(f.error());
  return imapproto::MyRightsData{mailbox, "lrswipkxtea"};
}

// An empty mailbox name selects the server's own table and skips the folder lookup. Depth and
// MaxSize are recorded but do not affect the result.
Result<GetMetadataData> MailSession::GetMetadata(const std::string& mailbox,
                                                 const std::vector<std::string>& entries,
                                                 const GetMetadataOptions& options) {
  std::lock_guard g(mail_->mu);
  std::vector<std::string> quoted;
  quoted.reserve(entries.size());
  for (const auto& e : entries) quoted.push_back("[" + e + "]");
  record(fmt::format("getmetadata [{}] {} depth={} maxsize={}", mailbox, join(quoted),
                     options.Depth,
                     options.MaxSize ? std::to_string(*options.MaxSize) : std::string("none")));
  std::map<std::string, std::string>* table = &mail_->server_metadata;
  if (!mailbox.empty()) {
    auto f = folder(mailbox);
    if (!f) return Fail(f.error());
    table = &(*f)->metadata;
  }
  GetMetadataData d{mailbox, {}};
  for (const auto& e : entries) {
    auto it = table->find(e);
    if (it != table->end()) {
      d.Entries[e] = it->second;
    } else {
      // An entry that is not set still appears in the answer, without a value, so the caller can
      // tell it was asked for.
      d.Entries[e] = std::nullopt;
    }
  }
  return d;
}

Error MailSession::SetMetadata(const std::string& mailbox,
                               const std::map<std::string, std::optional<std::string>>& entries) {
  std::lock_guard g(mail_->mu);
  std::map<std::string, std::string>* table = &mail_->server_metadata;
  if (!mailbox.empty()) {
    auto f = folder(mailbox);
    if (!f) return f.error();
    table = &(*f)->metadata;
  }
  for (const auto& [k, v] : entries) {
    if (!k.starts_with("/private/") && !k.starts_with("/shared/")) {
      return imapproto::NewIMAPError(StatusResponseType::kBAD, "", "Entry name is not valid");
    }
    // An entry without a value means removal, and removing a missing entry is no error; an empty
    // string is a value and is stored.
    if (v) {
      (*table)[k] = *v;
    } else {
      table->erase(k);
    }
  }
  return Error();
}

// Locks mu itself, so it must be called without the lock. The one root is named by the empty
// string, and only resources that have a limit are reported.
Result<QuotaData> MailSessionBase::quota(const std::string& root) {
  std::lock_guard g(mail_->mu);
  if (!root.empty()) return Fail(no(imapproto::kResponseCodeNonExistent, "No such quota root"));
  QuotaData d{root, {}};
  for (const auto& [res, limit] : mail_->quota_limits) {
    // STORAGE is rounded up to units of 1024 bytes: 1 byte counts as 1, 1024 as 1 and 1025 as 2.
    // MESSAGE is counted below, and other resources report 0.
    int64_t usage = res == "STORAGE" ? (storageBytes(*mail_) + 1023) / 1024 : 0;
    if (res == "MESSAGE") {
      for (const auto& [n, f] : mail_->folders) usage += static_cast<int64_t>(f.messages.size());
    }
    d.Resources[res] = QuotaResource{usage, limit};
  }
  return d;
}

Result<std::pair<std::vector<std::string>, std::vector<QuotaData>>> MailSessionBase::quotaRoot(
    const std::string& mailbox) {
  {
    // The lock lives only in this block, because quota() below takes the same non-recursive mutex
    // and would otherwise deadlock.
    std::lock_guard g(mail_->mu);
    auto f = folder(mailbox);
    if (!f) return Fail(f.error());
    // Mailboxes under "Shared/" lie outside every quota root.
    if (mailbox.starts_with("Shared/")) {
      return std::pair<std::vector<std::string>, std::vector<QuotaData>>{};
    }
  }
  auto q = quota("");
  if (!q) return Fail(q.error());
  return std::pair(std::vector<std::string>{""}, std::vector<QuotaData>{*q});
}

// Limits are merged into the stored ones, so a resource not named keeps its limit. A new STORAGE
// limit applies from the next Append; messages already stored stay even if they exceed it.
Error MailSession::SetQuota(const std::string& root,
                            const std::map<imapproto::QuotaResourceType, int64_t>& limits) {
  std::lock_guard g(mail_->mu);
  std::vector<std::string> items;
  items.reserve(limits.size());
  for (const auto& [k, v] : limits) items.push_back(fmt::format("{}={}", k, v));
  record(fmt::format("setquota [{}] {}", root, join(items)));
  if (!root.empty()) return no(imapproto::kResponseCodeNonExistent, "No such quota root");
  for (const auto& [k, v] : limits) mail_->quota_limits[k] = v;
  return Error();
}

}  // namespace tavro::imapserver::testing
