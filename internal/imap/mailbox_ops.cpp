// CREATE, DELETE, RENAME, SUBSCRIBE, UNSUBSCRIBE, LIST (with LSUB and LIST-STATUS) and
// STATUS over the logged-in user's own mailboxes.
//
// Mailboxes are found by exact, case-sensitive name among the user's own rows; the hierarchy
// (delimiter "/") exists only in the names. LIST reads all of the user's mailboxes in one
// statement and settles \HasChildren in memory; the STATUS items that need the messages
// (HIGHESTMODSEQ, RECENT, DELETED, DELETED-STORAGE) come from one aggregate statement over
// every listed mailbox, so LIST-STATUS costs the same number of statements for one mailbox
// as for a thousand.
#include "internal/mailboxtx/mailbox_ops.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <unordered_map>

#include "imapproto/imapserver/list_writer.h"
#include "imapproto/status_error.h"
#include "internal/imap/mailbox_changes.h"
#include "internal/imap/session.h"
#include "internal/mailboxtx/mailbox_reads.h"

namespace tavro::imap {

using imapproto::StatusResponseType;

namespace {

constexpr char kDelim = '/';

// The columns of a mailbox row that the management commands read
// (mailboxtx::ReadUserMailboxes).
struct MailboxRow {
  Uuid id;
  std::string name, path, type;
  int64_t uid_next = 0, uid_validity = 0, messages_count = 0, unseen_count = 0, size = 0,
          first_recent_uid = 0, highest_modseq = 0;
  bool subscribed = false;
};

Result<std::vector<MailboxRow>> scanMailboxes(const pg::Rows& rows) {
  std::vector<MailboxRow> out(rows.RowCount());
  for (int i = 0; i < rows.RowCount(); ++i) {
    MailboxRow& m = out[i];
    auto id = rows.Id(i, 0);
    if (!id) return Fail(id.error());
    m.id = *id;
    m.name = rows.Text(i, 1);
    m.path = rows.Text(i, 2);
    m.type = rows.Text(i, 3);
    int64_t* ints[] = {&m.uid_next,     &m.uid_validity, &m.messages_count,
                       &m.unseen_count, &m.size,         &m.first_recent_uid};
    for (int c = 0; c < 6; ++c) {
      auto v = rows.Int(i, 4 + c);
      if (!v) return Fail(v.error());
      *ints[c] = *v;
    }
    auto sub = rows.Bool(i, 10);
    if (!sub) return Fail(sub.error());
    m.subscribed = *sub;
    auto highest = rows.Int(i, 11);
    if (!highest) return Fail(highest.error());
    m.highest_modseq = *highest;
  }
  return out;
}

// Every mailbox of the user, in name order.
Result<std::vector<MailboxRow>> userMailboxes(const Context& ctx, const ent::Client& db,
                                              const Uuid& user_id) {
  auto rows = mailboxtx::ReadUserMailboxes(ctx, db, user_id);
  if (!rows) return Fail(rows.error());
  return scanMailboxes(*rows);
}

// The user's mailbox named exactly `name`; nullopt when there is none.
Result<std::optional<MailboxRow>> mailboxByName(const Context& ctx, const ent::Client& db,
                                                const Uuid& user_id, std::string_view name) {
  auto rows = mailboxtx::ReadMailboxByName(ctx, db, user_id, name);
  if (!rows) return Fail(rows.error());
  auto found = scanMailboxes(*rows);
  if (!found) return Fail(found.error());
  if (found->empty()) return std::optional<MailboxRow>();
  return std::optional<MailboxRow>(std::move(found->front()));
}

Error noSuchMailbox() {
  return imapproto::NewIMAPError(StatusResponseType::kNO, imapproto::kResponseCodeNonExistent,
                                 "Mailbox does not exist");
}

// The user's mailbox named `name`, or NO [NONEXISTENT]; a failed read wrapped with `what`.
Result<MailboxRow> findOwnMailbox(const Context& ctx, const ent::Client& db, const Uuid& user_id,
                                  std::string_view name, std::string_view what) {
  auto found = mailboxByName(ctx, db, user_id, name);
  if (!found) return Fail(Wrap(found.error(), std::string(what)));
  if (!*found) return Fail(noSuchMailbox());
  return std::move(**found);
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isInbox(std::string_view name) { return name.size() == 5 && asciiLower(name) == "inbox"; }

// The type of a new mailbox: from its name, then overridden by each special-use attribute
// that maps to a type, the last one winning.
std::string_view mailboxTypeFor(std::string_view name,
                                const std::vector<std::string>& special_use) {
  const std::string lower = asciiLower(name);
  std::string_view type = ent::mailbox::TypeCustom;
  if (lower == "inbox") {
    type = ent::mailbox::TypeInbox;
  } else if (lower.find("sent") != std::string::npos) {
    type = ent::mailbox::TypeSent;
  } else if (lower.find("draft") != std::string::npos) {
    type = ent::mailbox::TypeDrafts;
  } else if (lower.find("trash") != std::string::npos) {
    type = ent::mailbox::TypeTrash;
  } else if (lower == "spam" || lower == "junk") {
    type = ent::mailbox::TypeSpam;
  }
  for (const std::string& attr : special_use) {
    if (attr == imapproto::kMailboxAttrJunk) {
      type = ent::mailbox::TypeSpam;
    } else if (attr == imapproto::kMailboxAttrSent) {
      type = ent::mailbox::TypeSent;
    } else if (attr == imapproto::kMailboxAttrTrash) {
      type = ent::mailbox::TypeTrash;
    } else if (attr == imapproto::kMailboxAttrDrafts) {
      type = ent::mailbox::TypeDrafts;
    } else if (attr == imapproto::kMailboxAttrArchive) {
      type = ent::mailbox::TypeCustom;
    }
  }
  return type;
}

// The special-use attribute LIST shows for a mailbox type, empty for none.
std::string_view specialUseAttr(std::string_view type) {
  if (type == ent::mailbox::TypeSent) return imapproto::kMailboxAttrSent;
  if (type == ent::mailbox::TypeSpam) return imapproto::kMailboxAttrJunk;
  if (type == ent::mailbox::TypeTrash) return imapproto::kMailboxAttrTrash;
  if (type == ent::mailbox::TypeDrafts) return imapproto::kMailboxAttrDrafts;
  return {};
}

// The STATUS items computed from the messages of a mailbox.
struct MessageAggregates {
  int64_t highest_modseq = 0, recent = 0, deleted = 0, deleted_storage = 0;
};

bool needsAggregates(const imapproto::StatusOptions& o) {
  return o.HighestModSeq || o.NumRecent || o.NumDeleted || o.DeletedStorage;
}

// The aggregates of every given mailbox in one statement; mailboxes without messages are
// absent (all zero).
Result<std::unordered_map<Uuid, MessageAggregates>> messageAggregates(const Context& ctx,
                                                                      const ent::Client& db,
                                                                      std::span<const Uuid> ids) {
  std::unordered_map<Uuid, MessageAggregates> out;
  if (ids.empty()) return out;
  auto rows = mailboxtx::ReadMessageAggregates(ctx, db, ids);
  if (!rows) return Fail(rows.error());
  for (int i = 0; i < rows->RowCount(); ++i) {
    auto id = rows->Id(i, 0);
    auto modseq = rows->Int(i, 1), recent = rows->Int(i, 2), deleted = rows->Int(i, 3),
         storage = rows->Int(i, 4);
    if (!id || !modseq || !recent || !deleted || !storage) {
      return Fail(Error::New("unreadable message aggregates"));
    }
    out[*id] = MessageAggregates{*modseq, *recent, *deleted, *storage};
  }
  return out;
}

uint32_t clamp32(int64_t v);

// RECENT of the session's selected mailbox: the messages no session claimed yet (which the
// aggregates count) and those that carry \Recent in this session, which no other holds.
void countRecentHere(const PostgresSession& session, const Uuid& mailbox_id,
                     const imapproto::StatusOptions& o, imapproto::StatusData& d) {
  if (!o.NumRecent) return;
  if (std::optional<uint32_t> here = session.recentHere(mailbox_id)) {
    d.NumRecent = clamp32(int64_t{d.NumRecent.value_or(0)} + *here);
  }
}

uint32_t clamp32(int64_t v) {
  return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<uint32_t>::max()));
}

// The status data of a mailbox with the requested items (the name alone without options).
imapproto::StatusData buildStatusData(const MailboxRow& m, const imapproto::StatusOptions* options,
                                      const MessageAggregates& agg) {
  imapproto::StatusData d;
  d.Mailbox = m.name;
  if (options == nullptr) return d;
  const imapproto::StatusOptions& o = *options;
  if (o.NumMessages) d.NumMessages = clamp32(m.messages_count);
  if (o.UIDNext) d.UIDNext = clamp32(m.uid_next);
  if (o.UIDValidity) d.UIDValidity = clamp32(m.uid_validity);
  if (o.NumUnseen) d.NumUnseen = clamp32(m.unseen_count);
  if (o.Size) d.Size = m.size;
  // The mailbox's own counter never goes down when the messages that held it are expunged;
  // the rows' largest value covers messages stored without moving it.
  if (o.HighestModSeq) {
    d.HighestModSeq =
        static_cast<uint64_t>(std::max<int64_t>({0, agg.highest_modseq, m.highest_modseq}));
  }
  if (o.NumRecent) d.NumRecent = clamp32(agg.recent);
  if (o.NumDeleted) d.NumDeleted = clamp32(agg.deleted);
  if (o.DeletedStorage) d.DeletedStorage = agg.deleted_storage;
  return d;
}

// Aggregates for the mailboxes when the options need them; a failed read leaves them zero
// (logged), as the items then read 0.
std::unordered_map<Uuid, MessageAggregates> aggregatesFor(const Context& ctx, const ent::Client& db,
                                                          const imapproto::StatusOptions& o,
                                                          std::span<const Uuid> ids,
                                                          const LogEntry& log) {
  if (!needsAggregates(o)) return {};
  auto agg = messageAggregates(ctx, db, ids);
  if (!agg) {
    log.Debug("Failed to read mailbox message aggregates", {utils::Err(agg.error())});
    return {};
  }
  return std::move(*agg);
}

const MessageAggregates& aggregateOf(const std::unordered_map<Uuid, MessageAggregates>& m,
                                     const Uuid& id) {
  static const MessageAggregates kNone;
  auto it = m.find(id);
  return it == m.end() ? kNone : it->second;
}

Error invalidName(std::string text) {
  return imapproto::NewIMAPError(StatusResponseType::kNO, imapproto::kResponseCodeCannot,
                                 std::move(text));
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Whether the UTF-8 text holds a C0 or C1 control character or DEL.
bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) return true;
  }
  return false;
}

// The longest mailbox name stored, in bytes (names are keys of an index).
constexpr size_t kMaxMailboxName = 1024;

// The name a CREATE or RENAME gives a mailbox, or NO [CANNOT] saying what is wrong with it
// (NO [LIMIT] for a name past the longest).
// One trailing delimiter only declares that the mailbox is to hold children and is dropped;
// INBOX in any case is INBOX. Every level must be non-empty, without blanks at its ends and
// without control characters, so that the name reads back exactly as it is shown.
Result<std::string> newMailboxName(std::string_view name) {
  if (name.ends_with(kDelim)) name.remove_suffix(1);
  if (name.empty()) return Fail(invalidName("Mailbox name is empty"));
  if (name.size() > kMaxMailboxName) {
    return Fail(imapproto::NewIMAPError(
        StatusResponseType::kNO, imapproto::kResponseCodeLimit,
        fmt::format("Mailbox name is too long: at most {} bytes", kMaxMailboxName)));
  }
  if (hasControl(name)) return Fail(invalidName("Mailbox name contains a control character"));
  for (size_t start = 0;;) {
    const size_t end = std::min(name.find(kDelim, start), name.size());
    std::string_view level = name.substr(start, end - start);
    if (level.empty()) return Fail(invalidName("Mailbox name has an empty level"));
    if (isBlank(level.front()) || isBlank(level.back())) {
      return Fail(invalidName("Mailbox name or level begins or ends with a blank"));
    }
    if (end == name.size()) break;
    start = end + 1;
  }
  if (isInbox(name)) return std::string("INBOX");
  return std::string(name);
}

// One name of the hierarchy: a mailbox, or a level that only its inferiors make.
struct ListNode {
  const MailboxRow* row = nullptr;
  bool has_children = false;             // some mailbox lies below
  bool has_subscribed_children = false;  // some subscribed mailbox lies below
};

// Every mailbox and every level above one, in byte order of the names.
std::map<std::string, ListNode, std::less<>> buildListTree(const std::vector<MailboxRow>& rows) {
  std::map<std::string, ListNode, std::less<>> tree;
  for (const MailboxRow& m : rows) {
    tree[m.name].row = &m;
    for (size_t at = m.name.find(kDelim); at != std::string::npos;
         at = m.name.find(kDelim, at + 1)) {
      ListNode& parent = tree[m.name.substr(0, at)];
      parent.has_children = true;
      parent.has_subscribed_children = parent.has_subscribed_children || m.subscribed;
    }
  }
  return tree;
}

// A line to write; `row` is the mailbox whose status it carries, null for a level without
// a mailbox and for a mailbox shown only for its subscribed inferiors.
struct ListEntry {
  const MailboxRow* row = nullptr;
  imapproto::ListData data;
};

using ListMatch = std::function<bool(std::string_view name, std::string_view pattern)>;

// The lines LIST or LSUB gives for the tree.
//
// A level is shown when a pattern matches it but none of the names below it that the command
// lists, so that a client that walks the hierarchy level by level ("%") still reaches every
// mailbox: plain LIST shows it \Noselect, the extended form \NonExistent, LSUB \Noselect.
// With the SUBSCRIBED selection only subscribed mailboxes are listed, and RECURSIVEMATCH adds
// each matching name with subscribed mailboxes below it, with CHILDINFO ("SUBSCRIBED").
std::vector<ListEntry> listEntries(const std::map<std::string, ListNode, std::less<>>& tree,
                                   const std::vector<std::string>& patterns,
                                   const ListMatch& matches, const imapproto::ListOptions& o) {
  const bool by_subscription = o.SelectSubscribed;
  const bool lsub = by_subscription && !o.Extended;
  auto listed = [&](const ListNode& n) {
    return n.row != nullptr && (!by_subscription || n.row->subscribed);
  };
  // Whether the pattern matches no listed name below `name`.
  auto nothingBelow = [&](const std::string& name, std::string_view pattern) {
    const std::string prefix = name + kDelim;
    for (auto it = tree.upper_bound(prefix); it != tree.end() && it->first.starts_with(prefix);
         ++it) {
      if (listed(it->second) && matches(it->first, pattern)) return false;
    }
    return true;
  };

  std::vector<ListEntry> out;
  for (const auto& [name, node] : tree) {
    if (std::none_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return matches(name, p); })) {
      continue;
    }
    const bool children_below = by_subscription ? node.has_subscribed_children : node.has_children;
    ListEntry e;
    e.row = listed(node) ? node.row : nullptr;
    imapproto::ListData& d = e.data;
    d.Delim = kDelim;
    d.Mailbox = name;
    if (e.row == nullptr) {
      if (!children_below) continue;
      if (o.SelectRecursiveMatch) {
        // Shown for its subscribed inferiors.
      } else if (!by_subscription || lsub) {
        bool hidden = true;
        for (const std::string& p : patterns) {
          if (matches(name, p) && nothingBelow(name, p)) hidden = false;
        }
        if (hidden) continue;
      } else {
        continue;
      }
    }
    if (lsub && e.row == nullptr) {
      d.Attrs.emplace_back(imapproto::kMailboxAttrNoSelect);
      out.push_back(std::move(e));
      continue;
    }
    if (node.row == nullptr) {
      d.Attrs.emplace_back(o.Extended ? imapproto::kMailboxAttrNonExistent
                                      : imapproto::kMailboxAttrNoSelect);
    } else if (std::string_view attr = specialUseAttr(node.row->type); !attr.empty()) {
      d.Attrs.emplace_back(attr);
    }
    d.Attrs.emplace_back(node.has_children ? imapproto::kMailboxAttrHasChildren
                                           : imapproto::kMailboxAttrHasNoChildren);
    if (!lsub && node.row != nullptr && node.row->subscribed &&
        (by_subscription || o.ReturnSubscribed)) {
      d.Attrs.emplace_back(imapproto::kMailboxAttrSubscribed);
    }
    if (o.SelectRecursiveMatch && node.has_subscribed_children) {
      d.ChildInfo = imapproto::ListDataChildInfo{.Subscribed = true};
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

Error PostgresSession::Create(const std::string& mailbox, const imapproto::CreateOptions& options) {
  OpContext ctx = opCtx();
  if (!user_) return notAuthenticated();
  auto name = newMailboxName(mailbox);
  if (!name) return name.error();
  auto created =
      mailboxtx::CreateMailbox(ctx, backend_->db(),
                               {.owner = user_->ID,
                                .name = *name,
                                .type = std::string(mailboxTypeFor(*name, options.SpecialUse))},
                               LoggedChangeHooks(logger_));
  return created ? Error() : MailboxChangeAnswer(created.error());
}

Error PostgresSession::Delete(const std::string& mailbox) {
  OpContext ctx = opCtx();
  if (!user_) return notAuthenticated();
  if (isInbox(mailbox)) {
    return imapproto::NewIMAPError(StatusResponseType::kNO, imapproto::kResponseCodeCannot,
                                   "Cannot delete INBOX");
  }
  return MailboxChangeAnswer(mailboxtx::DeleteMailbox(ctx, backend_->db(),
                                                      backend_->storage().get(), user_->ID, mailbox,
                                                      LoggedChangeHooks(logger_)));
}

Error PostgresSession::Rename(const std::string& mailbox, const std::string& new_name,
                              const imapproto::RenameOptions&) {
  OpContext ctx = opCtx();
  if (!user_) return notAuthenticated();
  if (isInbox(mailbox)) {
    return imapproto::NewIMAPError(StatusResponseType::kNO, imapproto::kResponseCodeCannot,
                                   "Cannot rename INBOX");
  }
  auto to = newMailboxName(new_name);
  if (!to) return to.error();
  Error err = mailboxtx::RenameMailbox(ctx, backend_->db(), user_->ID, mailbox, *to,
                                       LoggedChangeHooks(logger_));
  if (err.Is<mailboxtx::RenameIntoItselfError>()) {
    return imapproto::NewIMAPError(StatusResponseType::kNO, imapproto::kResponseCodeCannot,
                                   "Cannot rename a mailbox into its own hierarchy");
  }
  return MailboxChangeAnswer(std::move(err), "Target mailbox already exists");
}

Error PostgresSession::setSubscribed(const std::string& mailbox, bool subscribed) {
  OpContext ctx = opCtx();
  if (!user_) return notAuthenticated();
  Error err = mailboxtx::SetSubscribed(ctx, backend_->db(), user_->ID, mailbox, subscribed,
                                       LoggedChangeHooks(logger_));
  // A subscription ends with its mailbox: unsubscribing a name that is gone is done.
  if (!subscribed && err.Is<mailboxtx::NoSuchMailboxError>()) return Error();
  return MailboxChangeAnswer(std::move(err));
}

Error PostgresSession::Subscribe(const std::string& mailbox) {
  return setSubscribed(mailbox, true);
}

Error PostgresSession::Unsubscribe(const std::string& mailbox) {
  return setSubscribed(mailbox, false);
}

Error PostgresSession::List(imapserver::ListWriter& w, const std::string& ref,
                            const std::vector<std::string>& patterns,
                            const imapproto::ListOptions& options) {
  OpContext ctx = opCtx();
  if (!user_) return notAuthenticated();
  if (patterns.empty()) {
    // The empty name asks for the delimiter and the root of the hierarchy.
    imapproto::ListData root;
    root.Delim = kDelim;
    root.Attrs.emplace_back(imapproto::kMailboxAttrNoSelect);
    return w.WriteList(root);
  }
  const ent::Client& db = backend_->db();
  auto all = userMailboxes(ctx, db, user_->ID);
  if (!all) return Wrap(all.error(), "failed to list mailboxes");

  std::vector<ListEntry> entries = listEntries(
      buildListTree(*all), patterns,
      [&](std::string_view name, std::string_view pattern) {
        return imapserver::MatchList(name, kDelim, ref, pattern);
      },
      options);
  std::vector<Uuid> ids;
  for (const ListEntry& e : entries) {
    if (e.row != nullptr) ids.push_back(e.row->id);
  }
  std::unordered_map<Uuid, MessageAggregates> agg;
  if (options.ReturnStatus) agg = aggregatesFor(ctx, db, *options.ReturnStatus, ids, logger_);

  for (ListEntry& e : entries) {
    imapproto::ListData& data = e.data;
    if (options.ReturnStatus && e.row != nullptr) {
      data.Status = buildStatusData(*e.row, &*options.ReturnStatus, aggregateOf(agg, e.row->id));
      countRecentHere(*this, e.row->id, *options.ReturnStatus, *data.Status);
    }
    if (Error err = w.WriteList(data)) return err;
  }
  return Error();
}

Result<imapproto::StatusData> PostgresSession::Status(const std::string& mailbox,
                                                      const imapproto::StatusOptions& options) {
  OpContext ctx = opCtx();
  if (!user_) return Fail(notAuthenticated());
  const ent::Client& db = backend_->db();
  auto mb = findOwnMailbox(ctx, db, user_->ID, mailbox, "failed to get mailbox");
  if (!mb) return Fail(mb.error());
  auto agg = aggregatesFor(ctx, db, options, std::span<const Uuid>(&mb->id, 1), logger_);
  imapproto::StatusData d = buildStatusData(*mb, &options, aggregateOf(agg, mb->id));
  countRecentHere(*this, mb->id, options, d);
  return d;
}

}  // namespace tavro::imap
