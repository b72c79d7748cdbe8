// The protocol types in one include: names, number sets, capability sets, the status
// error, the literal contract and the records of the backend contract.
#pragma once

#include "imapproto/acl.h"
#include "imapproto/capset.h"
#include "imapproto/datetime.h"
#include "imapproto/literal.h"
#include "imapproto/mailbox.h"
#include "imapproto/message.h"
#include "imapproto/names.h"
#include "imapproto/numset.h"
#include "imapproto/search.h"
#include "imapproto/status_error.h"
