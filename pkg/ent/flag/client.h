// The Flag change set, builders and sub-client live with the record in flag.h.
#pragma once

#include "pkg/ent/flag/flag.h"
