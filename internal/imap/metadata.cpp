// METADATA entry names, the metadata rows, and the METADATA commands of the session.
#include "internal/imap/metadata.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "internal/imap/acl.h"
#include "internal/imap/mailbox_changes.h"
#include "internal/imap/session.h"
#include "internal/mailboxtx/mailbox_reads.h"
#include "pkg/ent/errors.h"

namespace tavro::imap {

// SetMetadata asks for the scope before any name is checked, so a malformed name without the
// private prefix, such as "/other", falls under the stricter rules for shared entries.
MetadataScope GetMetadataScope(std::string_view entry) {
  return entry.starts_with("/private") ? MetadataScope::kPrivate : MetadataScope::kShared;
}

Error ValidateMetadataEntry(std::string_view entry) {
  // A NUL byte anywhere makes the name invalid too. A bare "/private" passes, while "/private/"
  // fails on its last slash and "/" fails for the same reason.
  const bool valid = entry.starts_with('/') && entry.find("//") == std::string_view::npos &&
                     entry.find('\0') == std::string_view::npos && !entry.ends_with('/') &&
                     (entry.starts_with("/private") || entry.starts_with("/shared"));
  return valid ? Error() : Error::New("invalid metadata entry name");
}

bool matchesDepth(std::string_view entry, const std::vector<std::string>& requested, int depth) {
  // Infinity admits the entry without looking at the requested names, so the caller must already
  // have narrowed the rows to those below a name, as entriesBelow does.
  if (depth < 0) return true;
  for (const std::string& name : requested) {
    if (entry == name) return true;
    // The length test comes first: it keeps entry[name.size()] in range and demands at least one
    // byte after the slash. For "/shared" (7 bytes), "/shared/comment" has its slash at index 7
    // and none from index 8 on, so it matches; "/shared/a/b" has another at index 9 and does not.
    if (depth == 1 && entry.size() > name.size() + 1 && entry.starts_with(name) &&
        entry[name.size()] == '/' && entry.find('/', name.size() + 1) == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

namespace {

// The identity of the entry's row (or of those below it): a private entry is the user's.
mailboxtx::MetadataKey keyOf(const MetadataOwner& owner, std::string_view entry) {
  mailboxtx::MetadataKey key{.tenant = owner.tenant, .entry = entry};
  if (owner.mailbox) key.mailbox = owner.mailbox->id;
  // A shared entry leaves the user unset, so everyone who reaches the mailbox addresses the same
  // row; a private one is found only under the user who wrote it.
  if (GetMetadataScope(entry) == MetadataScope::kPrivate) key.user = owner.user;
  return key;
}

Error lookupFailure(std::string_view entry, Error cause) {
  return Wrapf(std::move(cause), "failed to look up metadata entry {}", Quote(entry));
}

}  // namespace

Result<std::optional<std::string>> MetadataStore::lookupEntry(const Context& ctx,
                                                              const MetadataOwner& owner,
                                                              std::string_view entry) const {
  auto rows = mailboxtx::ReadMetadataValue(ctx, client_, keyOf(owner, entry));
  if (!rows) return Fail(lookupFailure(entry, rows.error()));
  // Several rows for one identity are an error, not a choice among them: returning the first would
  // hide that the one-row rule had been broken.
  if (rows->RowCount() > 1) return Fail(lookupFailure(entry, ent::MakeNotSingular("metadata")));
  if (rows->RowCount() == 0 || rows->IsNull(0, 0)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(rows->Text(0, 0)));
}

Result<std::vector<MetadataEntry>> MetadataStore::entriesBelow(const Context& ctx,
                                                               const MetadataOwner& owner,
                                                               const std::string& name,
                                                               int depth) const {
  // The scope of `name` decides the key for the whole read, so a private name looks only among the
  // user's own rows.
  auto rows = mailboxtx::ReadMetadataBelow(ctx, client_, keyOf(owner, name));
  if (!rows) return Fail(lookupFailure(name, rows.error()));
  std::vector<MetadataEntry> out;
  const std::vector<std::string> requested{name};
  for (int i = 0; i < rows->RowCount(); ++i) {
    std::string entry(rows->Text(i, 0));
    // The read returns entries at every level below the name, and the depth is applied here. For
    // "/private/a" at depth 1, "/private/a/b" stays and "/private/a/b/c" is dropped.
    if (!matchesDepth(entry, requested, depth)) continue;
    std::optional<std::string> value;
    // A NULL value is passed on as an absent one; getMetadata then leaves such an entry out.
    if (!rows->IsNull(i, 1)) value = std::string(rows->Text(i, 1));
    out.push_back(MetadataEntry{std::move(entry), std::move(value)});
  }
  return out;
}

Result<std::vector<MetadataEntry>> MetadataStore::getMetadata(
    const Context& ctx, const MetadataOwner& owner, const std::vector<std::string>& names,
    const MetadataOptions& options) const {
  std::vector<MetadataEntry> out;
  // An oversized value keeps its entry in the answer with no value, which tells the client that it
  // exists, whereas a missing entry is not listed. With MaxSize 10, a value of 10 bytes comes back
  // whole and one of 11 comes back absent.
  auto add = [&](std::string name, std::string value) {
    if (options.MaxSize > 0 && static_cast<int64_t>(value.size()) > options.MaxSize) {
      out.push_back(MetadataEntry{std::move(name), std::nullopt});
    } else {
      out.push_back(MetadataEntry{std::move(name), std::move(value)});
    }
  };
  for (const std::string& name : names) {
    // An Error is true when it holds a failure, so this skips the invalid name and the rest of the
    // request goes on.
    if (ValidateMetadataEntry(name)) continue;
    auto value = lookupEntry(ctx, owner, name);
    if (!value) return Fail(value.error());
    // The outer result has been checked for failure by now; the inner optional says whether the
    // entry exists. A missing name does not stop the search below it.
    if (*value) add(name, std::move(**value));
    if (options.Depth == 0) continue;
    // DEPTH 1 adds the entries one level below the name, infinity all below it.
    auto below = entriesBelow(ctx, owner, name, options.Depth);
    if (!below) return Fail(below.error());
    for (MetadataEntry& e : *below) {
      if (e.Value) add(std::move(e.Entry), std::move(*e.Value));
    }
  }
  return out;
}

Error MetadataStore::checkEntry(const MetadataEntry& e) const {
  if (Error err = ValidateMetadataEntry(e.Entry)) {
    return Wrapf(err, "invalid entry {}", Quote(e.Entry));
  }
  // An absent value is a removal, so there is nothing to measure, but its name has still been
  // checked.
  if (!e.Value) return Error();
  if (e.Value->find('\0') != std::string::npos) {
    return Errorf("metadata entry {} value contains a NUL byte: binary values are not supported",
                  Quote(e.Entry));
  }
  // The limit itself is allowed: at the default, 65536 bytes pass and 65537 are refused. This
  // refusal has its own error type so that its code reaches the client, unlike the plain errors
  // above.
  if (static_cast<int64_t>(e.Value->size()) > config_.MaxValueSize) {
    return Error::Make<MetadataError>(
        std::string(kMetadataTooBig),
        fmt::format("entry {} exceeds maximum size {}", Quote(e.Entry), config_.MaxValueSize));
  }
  return Error();
}

Error MetadataStore::setMetadata(const Context& ctx, const MetadataOwner& owner,
                                 const std::vector<MetadataEntry>& entries,
                                 const mailboxtx::ChangeHooks& hooks) const {
  std::vector<mailboxtx::MetadataWrite> writes;
  writes.reserve(entries.size());
  for (const MetadataEntry& e : entries) {
    // Returning from inside the loop is what keeps a command whole: the store is not called until
    // the last entry has passed, so a bad second entry also stops a good first one.
    if (Error err = checkEntry(e)) return err;
    writes.push_back({.entry = e.Entry,
                      .value = e.Value,
                      .is_private = GetMetadataScope(e.Entry) == MetadataScope::kPrivate});
  }
  return mailboxtx::StoreMetadata(
      ctx, client_, {.tenant = owner.tenant, .mailbox = owner.mailbox, .user = owner.user}, writes,
      hooks);
}

// ---- session commands ----

namespace {

// The tenant of the logged-in user. Errors: "not authenticated"; "no tenant context for
// metadata operation".
Result<Uuid> sessionTenantID(const std::shared_ptr<ent::User>& user) {
  if (!user) return Fail(PostgresSession::notAuthenticated());
  auto tenant = user->TenantOrErr();
  // A failed tenant lookup and a user without a tenant give the same answer, since the line below
  // dereferences both the result and the pointer in it.
  if (!tenant || !*tenant) return Fail(Error::New("no tenant context for metadata operation"));
  return (*tenant)->ID;
}

// The client's entries that the store cannot take, refused before anything is stored: a
// name that is not an entry name is a syntax error, a name past the limit or a value with a
// NUL byte is refused. Neither the name nor the value is echoed: either may hold any byte.
Error checkRequestedEntry(const std::string& name, const std::optional<std::string>& value) {
  if (ValidateMetadataEntry(name)) {
    return imapproto::NewIMAPError(imapproto::StatusResponseType::kBAD,
                                   imapproto::kResponseCodeClientBug,
                                   "Invalid metadata entry name: it must begin with /private/ or "
                                   "/shared/ and have no empty level");
  }
  if (name.size() > kMaxMetadataEntryName) {
    return imapproto::NewIMAPError(
        imapproto::StatusResponseType::kNO, imapproto::kResponseCodeLimit,
        fmt::format("Metadata entry name is too long: at most {} bytes", kMaxMetadataEntryName));
  }
  // An absent value, which asks for removal, passes this check.
  if (value && value->find('\0') != std::string::npos) {
    return imapproto::NewIMAPError(imapproto::StatusResponseType::kNO,
                                   imapproto::kResponseCodeCannot,
                                   "Metadata values holding a NUL byte are not supported");
  }
  return Error();
}

Error noPerm(std::string text) {
  return imapproto::NewIMAPError(imapproto::StatusResponseType::kNO, imapproto::kResponseCodeNoPerm,
                                 std::move(text));
}

}  // namespace

Result<imapserver::GetMetadataData> PostgresSession::GetMetadata(
    const std::string& mailbox, const std::vector<std::string>& entries,
    const imapserver::GetMetadataOptions& options) {
  OpContext ctx = opCtx();
  auto tenant = sessionTenantID(user_);
  if (!tenant) return Fail(tenant.error());
  // A client that sends no MAXSIZE gets 0, which the store reads as no limit.
  MetadataOptions lookup{.MaxSize = options.MaxSize.value_or(0), .Depth = options.Depth};
  MetadataOwner owner{.tenant = *tenant, .mailbox = std::nullopt, .user = user_->ID};
  // An empty mailbox name means the server entries: the owner then keeps no mailbox, and no
  // mailbox lookup is made.
  if (!mailbox.empty()) {
    auto mb = findMailboxByName(ctx, mailbox);
    if (!mb) return Fail(mb.error());
    owner.mailbox = mailboxtx::NamedMailbox{.id = (*mb)->ID, .name = (*mb)->Name};
  }
  auto found = NewMetadataStore(backend_->db()).getMetadata(ctx, owner, entries, lookup);
  if (!found) return Fail(found.error());
  imapserver::GetMetadataData data;
  data.Mailbox = mailbox;
  // Entries are keyed by name, so one reached twice is answered once: asking for both "/private/a"
  // and "/private/a/b" at depth 1 finds the second name twice.
  for (MetadataEntry& e : *found) data.Entries[e.Entry] = std::move(e.Value);
  return data;
}

Error PostgresSession::SetMetadata(
    const std::string& mailbox, const std::map<std::string, std::optional<std::string>>& entries) {
  OpContext ctx = opCtx();
  auto tenant = sessionTenantID(user_);
  if (!tenant) return tenant.error();
  std::vector<MetadataEntry> list;
  bool shared = false;
  for (const auto& [name, value] : entries) {
    // One shared entry is enough to put the whole command under the rules for shared entries,
    // private entries in the same list included.
    shared = shared || GetMetadataScope(name) == MetadataScope::kShared;
    list.push_back(MetadataEntry{name, value});
  }
  MetadataOwner owner{.tenant = *tenant, .mailbox = std::nullopt, .user = user_->ID};
  const ent::Client& db = backend_->db();
  if (!mailbox.empty()) {
    auto mb = findMailboxByName(ctx, mailbox);
    if (!mb) return mb.error();
    owner.mailbox = mailboxtx::NamedMailbox{.id = (*mb)->ID, .name = (*mb)->Name};
    // Private entries need no right beyond finding the mailbox; the rights are looked up only when
    // a shared entry is to be written or removed.
    if (shared) {
      auto rights = NewACLManager(db).GetMyRights(ctx, user_->ID, (*mb)->ID);
      if (!rights) return Wrap(rights.error(), "failed to get user rights");
      if (!rights->HasAdmin()) {
        return noPerm("Permission denied - admin right required for shared metadata");
      }
    }
  } else if (shared) {
    // There is no mailbox here whose rights could be asked, so shared server entries are refused
    // whoever the user is.
    return noPerm("Setting shared server-level metadata is not permitted");
  }
  // These checks come after the permission checks, so a bad name for the server is answered
  // NOPERM, while the same name on a mailbox the user administers is answered BAD. They run over
  // the whole list before the store is called.
  for (const auto& [name, value] : entries) {
    if (Error e = checkRequestedEntry(name, value)) return e;
  }
  return MailboxChangeAnswer(
      NewMetadataStore(db).setMetadata(ctx, owner, list, LoggedChangeHooks(logger_)));
}

}  // namespace tavro::imap
