// Message records of the backend contract: APPEND, COPY, STORE, FETCH options, envelopes
// and body structures. Plain values with the ownership rules of mailbox.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imapproto/datetime.h"
#include "imapproto/names.h"
#include "imapproto/numset.h"

namespace tavro::imapproto {

struct AppendOptions {
  std::vector<Flag> Flags;
  imapproto::Time Time;  // the zero time: the command gave no date
};

// Written as the APPENDUID code.
struct AppendData {
  imapproto::UID UID = 0;
  uint32_t UIDValidity = 0;
};

// Written as the COPYUID code.
struct CopyData {
  uint32_t UIDValidity = 0;  // of the destination
  UIDSet SourceUIDs;
  UIDSet DestUIDs;  // in matching order
};

struct StoreFlags {
  StoreFlagsOp Op = StoreFlagsOp::kSet;
  bool Silent = false;  // the .SILENT form
  std::vector<Flag> Flags;
};

struct StoreOptions {
  // Absent without the modifier; UNCHANGEDSINCE 0 is a test no message passes.
  std::optional<uint64_t> UnchangedSince;
};

struct SectionPartial {
  int64_t Offset = 0;
  int64_t Size = 0;

  friend bool operator==(const SectionPartial&, const SectionPartial&) = default;
};

struct FetchItemBodyStructure {
  bool Extended = false;  // BODYSTRUCTURE rather than BODY
};

struct FetchItemBodySection {
  PartSpecifier Specifier;
  std::vector<int> Part;  // the part path; empty for the whole message
  std::vector<std::string> HeaderFields;
  std::vector<std::string> HeaderFieldsNot;
  std::optional<SectionPartial> Partial;
  bool Peek = false;  // BODY.PEEK

  friend bool operator==(const FetchItemBodySection&, const FetchItemBodySection&) = default;
};

struct FetchItemBinarySection {
  std::vector<int> Part;
  std::optional<SectionPartial> Partial;
  bool Peek = false;
};

struct FetchItemBinarySectionSize {
  std::vector<int> Part;
};

// What a FETCH asks for.
struct FetchOptions {
  std::optional<FetchItemBodyStructure> BodyStructure;
  bool Envelope = false;
  bool Flags = false;
  bool InternalDate = false;
  bool RFC822Size = false;
  bool UID = false;
  std::vector<FetchItemBodySection> BodySection;
  std::vector<FetchItemBinarySection> BinarySection;
  std::vector<FetchItemBinarySectionSize> BinarySectionSize;
  bool ModSeq = false;
  bool EmailID = false;
  bool ThreadID = false;
  uint64_t ChangedSince = 0;  // 0 for none
  bool Vanished = false;
};

struct Address {
  std::string Name;
  std::string Mailbox;
  std::string Host;
  std::string Adl;  // the source route ("@relay.example"), empty for none

  // mailbox@host when both are non-empty, else "".
  std::string Addr() const;
  // The start of a group named by Mailbox (Host empty, Mailbox not).
  bool IsGroupStart() const { return Host.empty() && !Mailbox.empty(); }
  // The end of a group (both empty).
  bool IsGroupEnd() const { return Host.empty() && Mailbox.empty(); }
};

struct Envelope {
  imapproto::Time Date;
  std::string Subject;
  std::vector<Address> From;
  std::vector<Address> Sender;
  std::vector<Address> ReplyTo;
  std::vector<Address> To;
  std::vector<Address> Cc;
  std::vector<Address> Bcc;
  std::vector<std::string> InReplyTo;  // message identifiers
  std::string MessageID;
};

using BodyParams = std::map<std::string, std::string>;

struct BodyStructureDisposition {
  std::string Value;
  BodyParams Params;
};

class BodyStructure;
// Visits one part: its path (1-based part numbers, empty for the top) and the part; gives
// whether to visit the part's children.
using BodyStructureWalkFunc =
    std::function<bool(const std::vector<int>& path, const BodyStructure& part)>;

// A message part's structure; the only kinds are BodyStructureSinglePart and
// BodyStructureMultiPart.
class BodyStructure {
 public:
  virtual ~BodyStructure() = default;
  // "type/subtype" in lower case.
  virtual std::string MediaType() const = 0;
  // The part's disposition, or nullptr.
  virtual const BodyStructureDisposition* Disposition() const = 0;
  // Visits this part and, depth first, the parts below it while f gives true.
  void Walk(const BodyStructureWalkFunc& f) const;

 protected:
  virtual void walk(std::vector<int>& path, const BodyStructureWalkFunc& f) const = 0;
  friend class BodyStructureMultiPart;
  friend class BodyStructureSinglePart;
};

struct BodyStructureText {
  int64_t NumLines = 0;
};

struct BodyStructureSinglePartExt {
  std::optional<BodyStructureDisposition> Disposition;
  std::vector<std::string> Language;
  std::string Location;
  std::string MD5;  // the Content-MD5 field's value; empty: NIL
};

struct BodyStructureMultiPartExt {
  BodyParams Params;
  std::optional<BodyStructureDisposition> Disposition;
  std::vector<std::string> Language;
  std::string Location;
};

struct BodyStructureMessageRFC822 {
  std::optional<imapproto::Envelope> Envelope;
  std::shared_ptr<imapproto::BodyStructure> BodyStructure;
  int64_t NumLines = 0;
};

class BodyStructureSinglePart final : public BodyStructure {
 public:
  std::string Type;
  std::string Subtype;
  BodyParams Params;
  std::string ID;
  std::string Description;
  std::string Encoding;
  uint32_t Size = 0;
  std::shared_ptr<BodyStructureMessageRFC822> MessageRFC822;  // message/rfc822 parts
  std::optional<BodyStructureText> Text;                      // text parts
  std::optional<BodyStructureSinglePartExt> Extended;

  std::string MediaType() const override;
  const BodyStructureDisposition* Disposition() const override;
  // The disposition's "filename" parameter, else the "name" parameter, else "".
  std::string Filename() const;

 protected:
  void walk(std::vector<int>& path, const BodyStructureWalkFunc& f) const override;
};

class BodyStructureMultiPart final : public BodyStructure {
 public:
  std::vector<std::shared_ptr<BodyStructure>> Children;
  std::string Subtype;
  std::optional<BodyStructureMultiPartExt> Extended;

  std::string MediaType() const override;
  const BodyStructureDisposition* Disposition() const override;

 protected:
  void walk(std::vector<int>& path, const BodyStructureWalkFunc& f) const override;
};

}  // namespace tavro::imapproto
