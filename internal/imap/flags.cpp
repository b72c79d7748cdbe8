/*
 * Answers keyword questions about a mailbox from one storage read, which runs either unrestricted
 * or limited to a list of names. The flag list puts the system flags first and appends what that
 * read returns. The check for new keywords reduces its names to distinct keywords and compares
 * counts. A failed read is passed on as its error.
 */
#include "internal/imap/flags.h"

#include <algorithm>
#include <set>

#include "internal/mailboxtx/mailbox_keywords.h"
#include "pkg/ent/flag/flag.h"

namespace tavro::imap {

Result<std::vector<std::string>> MailboxKeywords(const Context& ctx, const ent::Client& client,
                                                 const Uuid& mailbox_id,
                                                 std::optional<int64_t> messages) {
  return mailboxtx::ReadMailboxKeywords(ctx, client, mailbox_id, nullptr, messages);
}

std::vector<std::string> KeywordsAmong(const std::vector<std::string>& names) {
  std::set<std::string> keywords;
  for (const std::string& n : names) {
    // System names drop out here, and the set removes duplicates, which the size comparison in
    // IntroducesKeyword depends on.
    if (!IsSystemFlagName(n)) keywords.insert(n);
  }
  return {keywords.begin(), keywords.end()};
}

Result<bool> IntroducesKeyword(const Context& ctx, const ent::Client& client,
                               const Uuid& mailbox_id, const std::vector<std::string>& names,
                               std::optional<int64_t> messages) {
  const std::vector<std::string> list = KeywordsAmong(names);
  if (list.empty()) return false;
  auto known = mailboxtx::ReadMailboxKeywords(ctx, client, mailbox_id, &list, messages);
  if (!known) return Fail(known.error());
  // With names {"\Seen", "$A", "$A", "$B"} the list is {"$A", "$B"}; if the mailbox carries only
  // "$A", 1 < 2 gives true.
  return known->size() < list.size();
}

Result<std::vector<std::string>> MailboxFlagList(const Context& ctx, const ent::Client& client,
                                                 const Uuid& mailbox_id) {
  auto keywords = MailboxKeywords(ctx, client, mailbox_id);
  if (!keywords) return Fail(keywords.error());
  std::vector<std::string> out = SystemFlagList();
  out.insert(out.end(), keywords->begin(), keywords->end());
  return out;
}

}  // namespace tavro::imap
