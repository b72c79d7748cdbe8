// The Metadata change set, builders and sub-client live with the record in metadata.h.
#pragma once

#include "pkg/ent/metadata/metadata.h"
