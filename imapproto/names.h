// Names and small value types of the protocol: flags, mailbox attributes, capabilities,
// connection states, status-response types and response codes, and the plain text types
// of the backend contract. Everything here is constant data or plain values.
//
// Canonical letter case (\Seen, \HasNoChildren, IMAP4rev2) is chosen by the readers of
// imapproto/internal; these types hold whatever text they are given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavro::imapproto {

using UID = uint32_t;

// A flag or keyword ("\Seen", "$Junk", "\*" in PERMANENTFLAGS).
using Flag = std::string;
inline constexpr std::string_view kFlagSeen = "\\Seen";
inline constexpr std::string_view kFlagAnswered = "\\Answered";
inline constexpr std::string_view kFlagFlagged = "\\Flagged";
inline constexpr std::string_view kFlagDeleted = "\\Deleted";
inline constexpr std::string_view kFlagDraft = "\\Draft";
inline constexpr std::string_view kFlagRecent = "\\Recent";
inline constexpr std::string_view kFlagWildcard = "\\*";
inline constexpr std::string_view kFlagForwarded = "$Forwarded";
inline constexpr std::string_view kFlagMDNSent = "$MDNSent";
inline constexpr std::string_view kFlagJunk = "$Junk";
inline constexpr std::string_view kFlagNotJunk = "$NotJunk";
inline constexpr std::string_view kFlagPhishing = "$Phishing";
inline constexpr std::string_view kFlagImportant = "$Important";

// A mailbox attribute ("\HasChildren", "\Sent").
using MailboxAttr = std::string;
inline constexpr std::string_view kMailboxAttrNonExistent = "\\NonExistent";
inline constexpr std::string_view kMailboxAttrNoInferiors = "\\Noinferiors";
inline constexpr std::string_view kMailboxAttrNoSelect = "\\Noselect";
inline constexpr std::string_view kMailboxAttrHasChildren = "\\HasChildren";
inline constexpr std::string_view kMailboxAttrHasNoChildren = "\\HasNoChildren";
inline constexpr std::string_view kMailboxAttrMarked = "\\Marked";
inline constexpr std::string_view kMailboxAttrUnmarked = "\\Unmarked";
inline constexpr std::string_view kMailboxAttrSubscribed = "\\Subscribed";
inline constexpr std::string_view kMailboxAttrRemote = "\\Remote";
inline constexpr std::string_view kMailboxAttrAll = "\\All";
inline constexpr std::string_view kMailboxAttrArchive = "\\Archive";
inline constexpr std::string_view kMailboxAttrDrafts = "\\Drafts";
inline constexpr std::string_view kMailboxAttrFlagged = "\\Flagged";
inline constexpr std::string_view kMailboxAttrJunk = "\\Junk";
inline constexpr std::string_view kMailboxAttrSent = "\\Sent";
inline constexpr std::string_view kMailboxAttrTrash = "\\Trash";
inline constexpr std::string_view kMailboxAttrImportant = "\\Important";

// One capability name as advertised ("IMAP4rev2", "AUTH=PLAIN").
using Cap = std::string;
inline constexpr std::string_view kCapIMAP4rev1 = "IMAP4rev1";
inline constexpr std::string_view kCapIMAP4rev2 = "IMAP4rev2";
inline constexpr std::string_view kCapStartTLS = "STARTTLS";
inline constexpr std::string_view kCapLoginDisabled = "LOGINDISABLED";
inline constexpr std::string_view kCapAuthPrefix = "AUTH=";
inline constexpr std::string_view kCapNamespace = "NAMESPACE";
inline constexpr std::string_view kCapUnselect = "UNSELECT";
inline constexpr std::string_view kCapUIDPlus = "UIDPLUS";
inline constexpr std::string_view kCapESearch = "ESEARCH";
inline constexpr std::string_view kCapSearchRes = "SEARCHRES";
inline constexpr std::string_view kCapEnable = "ENABLE";
inline constexpr std::string_view kCapIdle = "IDLE";
inline constexpr std::string_view kCapSASLIR = "SASL-IR";
inline constexpr std::string_view kCapListExtended = "LIST-EXTENDED";
inline constexpr std::string_view kCapListStatus = "LIST-STATUS";
inline constexpr std::string_view kCapMove = "MOVE";
inline constexpr std::string_view kCapLiteralMinus = "LITERAL-";
inline constexpr std::string_view kCapLiteralPlus = "LITERAL+";
inline constexpr std::string_view kCapStatusSize = "STATUS=SIZE";
inline constexpr std::string_view kCapChildren = "CHILDREN";
inline constexpr std::string_view kCapCondStore = "CONDSTORE";
inline constexpr std::string_view kCapQResync = "QRESYNC";
inline constexpr std::string_view kCapUTF8Accept = "UTF8=ACCEPT";
inline constexpr std::string_view kCapUTF8Only = "UTF8=ONLY";
inline constexpr std::string_view kCapAppendLimit = "APPENDLIMIT";
inline constexpr std::string_view kCapAppendLimitPrefix = "APPENDLIMIT=";
inline constexpr std::string_view kCapQuotaResPrefix = "QUOTA=RES-";
inline constexpr std::string_view kCapThreadPrefix = "THREAD=";
inline constexpr std::string_view kCapUnauthenticate = "UNAUTHENTICATE";
inline constexpr std::string_view kCapID = "ID";
inline constexpr std::string_view kCapSort = "SORT";
inline constexpr std::string_view kCapACL = "ACL";
// The rights beyond the older ACL alphabet that an ACL server grants one by one.
inline constexpr std::string_view kCapACLRights = "RIGHTS=texk";
inline constexpr std::string_view kCapQuota = "QUOTA";
inline constexpr std::string_view kCapMetadata = "METADATA";
inline constexpr std::string_view kCapSpecialUse = "SPECIAL-USE";
inline constexpr std::string_view kCapCreateSpecialUse = "CREATE-SPECIAL-USE";

// Connection state: 0 none, 1 not authenticated, 2 authenticated, 3 selected, 4 logout.
enum class ConnState : int {
  kNone = 0,
  kNotAuthenticated = 1,
  kAuthenticated = 2,
  kSelected = 3,
  kLogout = 4,
};
// "none", "not authenticated", "authenticated", "selected", "logout"; any other value is a
// programming error and throws FaultError ("imap: unknown connection state %v").
std::string ToString(ConnState state);

// The type of a status response.
enum class StatusResponseType { kOK, kNO, kBAD, kPREAUTH, kBYE };
// "OK", "NO", "BAD", "PREAUTH", "BYE".
std::string_view ToString(StatusResponseType type);

// The bracketed code of a status response; empty for none.
using ResponseCode = std::string;
inline constexpr std::string_view kResponseCodeAlreadyExists = "ALREADYEXISTS";
inline constexpr std::string_view kResponseCodeAppendUID = "APPENDUID";
inline constexpr std::string_view kResponseCodeAuthorizationFailed = "AUTHORIZATIONFAILED";
inline constexpr std::string_view kResponseCodeBadCharset = "BADCHARSET";
inline constexpr std::string_view kResponseCodeCannot = "CANNOT";
inline constexpr std::string_view kResponseCodeCapability = "CAPABILITY";
inline constexpr std::string_view kResponseCodeClientBug = "CLIENTBUG";
inline constexpr std::string_view kResponseCodeClosed = "CLOSED";
inline constexpr std::string_view kResponseCodeCopyUID = "COPYUID";
inline constexpr std::string_view kResponseCodeExpungeIssued = "EXPUNGEISSUED";
inline constexpr std::string_view kResponseCodeHighestModSeq = "HIGHESTMODSEQ";
inline constexpr std::string_view kResponseCodeLimit = "LIMIT";
inline constexpr std::string_view kResponseCodeNoModSeq = "NOMODSEQ";
inline constexpr std::string_view kResponseCodeNonExistent = "NONEXISTENT";
inline constexpr std::string_view kResponseCodeNoPerm = "NOPERM";
inline constexpr std::string_view kResponseCodeOverQuota = "OVERQUOTA";
inline constexpr std::string_view kResponseCodePermanentFlags = "PERMANENTFLAGS";
inline constexpr std::string_view kResponseCodePrivacyRequired = "PRIVACYREQUIRED";
inline constexpr std::string_view kResponseCodeReadOnly = "READ-ONLY";
inline constexpr std::string_view kResponseCodeReadWrite = "READ-WRITE";
inline constexpr std::string_view kResponseCodeServerBug = "SERVERBUG";
inline constexpr std::string_view kResponseCodeTooBig = "TOOBIG";
inline constexpr std::string_view kResponseCodeTryCreate = "TRYCREATE";
inline constexpr std::string_view kResponseCodeUIDNext = "UIDNEXT";
inline constexpr std::string_view kResponseCodeUIDValidity = "UIDVALIDITY";
inline constexpr std::string_view kResponseCodeUnavailable = "UNAVAILABLE";
inline constexpr std::string_view kResponseCodeUnknownCTE = "UNKNOWN-CTE";

// A body-section kind: "" (the whole part), "HEADER", "TEXT", "MIME".
using PartSpecifier = std::string;
inline constexpr std::string_view kPartSpecifierNone = "";
inline constexpr std::string_view kPartSpecifierHeader = "HEADER";
inline constexpr std::string_view kPartSpecifierText = "TEXT";
inline constexpr std::string_view kPartSpecifierMIME = "MIME";

// A SORT key.
using SortKey = std::string;
inline constexpr std::string_view kSortKeyArrival = "ARRIVAL";
inline constexpr std::string_view kSortKeyCc = "CC";
inline constexpr std::string_view kSortKeyDate = "DATE";
inline constexpr std::string_view kSortKeyFrom = "FROM";
inline constexpr std::string_view kSortKeySize = "SIZE";
inline constexpr std::string_view kSortKeySubject = "SUBJECT";
inline constexpr std::string_view kSortKeyTo = "TO";
inline constexpr std::string_view kSortKeyDisplayFrom = "DISPLAYFROM";
inline constexpr std::string_view kSortKeyDisplayTo = "DISPLAYTO";

using ThreadAlgorithm = std::string;
inline constexpr std::string_view kThreadOrderedSubject = "ORDEREDSUBJECT";
inline constexpr std::string_view kThreadReferences = "REFERENCES";

// A quota resource name such as "STORAGE".
using QuotaResourceType = std::string;
inline constexpr std::string_view kQuotaResourceStorage = "STORAGE";
inline constexpr std::string_view kQuotaResourceMessage = "MESSAGE";

// The entry type of a MODSEQ search key, in lower case ("priv", "shared", "all").
using SearchCriteriaMetadataType = std::string;

// The identifier of an access-control entry (a user, "anyone", "-" for negative rights).
using RightsIdentifier = std::string;

// STORE mode: FLAGS, +FLAGS, -FLAGS.
enum class StoreFlagsOp : int { kSet = 0, kAdd = 1, kDel = 2 };

// SETACL mode: replace, "+" add, "-" remove.
enum class RightModification : char { kReplace = 0, kAdd = '+', kRemove = '-' };

}  // namespace tavro::imapproto
