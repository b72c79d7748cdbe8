// The MessagePart change set, builders and sub-client live with the record in messagepart.h.
#pragma once

#include "pkg/ent/messagepart/messagepart.h"
