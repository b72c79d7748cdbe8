// Message rows of the selected mailbox as the read commands (FETCH, SEARCH, SORT, THREAD)
// need them: the storage layer's named read (internal/mailboxtx/message_rows.h), named here
// for the session's code.
#pragma once

#include "internal/mailboxtx/message_rows.h"

namespace tavro::imap {

using mailboxtx::ForEachRowBatch;
using mailboxtx::MessageRow;
using mailboxtx::RowColumns;
using mailboxtx::RowSelection;
using mailboxtx::RowTest;

using mailboxtx::kColBody;
using mailboxtx::kColBodyStructure;
using mailboxtx::kColDate;
using mailboxtx::kColEnvelope;
using mailboxtx::kColFrom;
using mailboxtx::kColHeaders;
using mailboxtx::kColIdentifiers;
using mailboxtx::kColModseq;
using mailboxtx::kColReceivedAt;
using mailboxtx::kColRecipients;
using mailboxtx::kColReferences;
using mailboxtx::kColSize;
using mailboxtx::kColStorageLocation;
using mailboxtx::kColSubject;

}  // namespace tavro::imap
