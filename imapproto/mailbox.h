// Mailbox records of the backend contract: CREATE, RENAME, LIST, STATUS, SELECT and
// NAMESPACE. Plain values: a record built for one command is owned by that command and
// handed to the backend for one call; a record returned by the backend is owned by the
// engine afterwards. Mailbox names are UTF-8, INBOX always as "INBOX".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imapproto/names.h"
#include "imapproto/numset.h"

namespace tavro::imapproto {

struct CreateOptions {
  std::vector<MailboxAttr> SpecialUse;  // CREATE ... USE (...)
};

struct RenameOptions {};

// Which STATUS items were asked for.
struct StatusOptions {
  bool NumMessages = false;
  bool NumRecent = false;
  bool UIDNext = false;
  bool UIDValidity = false;
  bool NumUnseen = false;
  bool NumDeleted = false;
  bool Size = false;
  bool AppendLimit = false;
  bool DeletedStorage = false;
  bool HighestModSeq = false;
  bool MailboxID = false;
};

struct StatusData {
  std::string Mailbox;
  std::optional<uint32_t> NumMessages;
  std::optional<uint32_t> NumRecent;
  UID UIDNext = 0;
  uint32_t UIDValidity = 0;
  std::optional<uint32_t> NumUnseen;
  std::optional<uint32_t> NumDeleted;
  std::optional<int64_t> Size;
  std::optional<uint32_t> AppendLimit;
  std::optional<int64_t> DeletedStorage;
  uint64_t HighestModSeq = 0;
  std::string MailboxID;  // empty for none
};

struct ListOptions {
  bool SelectSubscribed = false;
  bool SelectRemote = false;
  bool SelectRecursiveMatch = false;
  bool SelectSpecialUse = false;
  bool ReturnSubscribed = false;
  bool ReturnChildren = false;
  std::optional<StatusOptions> ReturnStatus;  // RETURN (STATUS ...)
  bool ReturnSpecialUse = false;
  // The command used the extended form: selection options, a pattern list or RETURN.
  bool Extended = false;
};

struct ListDataChildInfo {
  bool Subscribed = false;  // CHILDINFO ("SUBSCRIBED")
};

// One LIST or LSUB line.
struct ListData {
  std::vector<MailboxAttr> Attrs;
  char Delim = 0;  // 0: none, written NIL
  std::string Mailbox;
  std::optional<ListDataChildInfo> ChildInfo;
  std::string OldName;  // empty for none
  std::optional<StatusData> Status;
};

struct QResyncSeqMatch {
  UIDSet SeqNums;
  UIDSet UIDs;
};

struct QResyncData {
  uint32_t UIDValidity = 0;
  uint64_t ModSeq = 0;
  UIDSet KnownUIDs;
  std::optional<QResyncSeqMatch> SeqMatch;
};

struct SelectOptions {
  bool ReadOnly = false;   // EXAMINE
  bool CondStore = false;  // the CONDSTORE parameter
  std::optional<QResyncData> QResync;
};

struct SelectModifiedData {
  uint32_t SeqNum = 0;
  imapproto::UID UID = 0;
  std::vector<Flag> Flags;
  uint64_t ModSeq = 0;
};

struct SelectData {
  std::vector<Flag> Flags;
  std::vector<Flag> PermanentFlags;
  uint32_t NumMessages = 0;
  uint32_t FirstUnseenSeqNum = 0;  // 0 for none
  uint32_t NumRecent = 0;
  imapproto::UID UIDNext = 0;
  uint32_t UIDValidity = 0;
  std::optional<ListData> List;
  uint64_t HighestModSeq = 0;  // 0 for none
  UIDSet Vanished;
  std::vector<SelectModifiedData> Modified;
};

struct NamespaceDescriptor {
  std::string Prefix;
  char Delim = 0;  // 0 for none
};

// Each list may be absent, which NAMESPACE writes as NIL.
struct NamespaceData {
  std::optional<std::vector<NamespaceDescriptor>> Personal;
  std::optional<std::vector<NamespaceDescriptor>> Other;
  std::optional<std::vector<NamespaceDescriptor>> Shared;
};

}  // namespace tavro::imapproto
