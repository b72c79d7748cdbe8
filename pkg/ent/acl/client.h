// The ACL change set, builders and sub-client live with the record in acl.h.
#pragma once

#include "pkg/ent/acl/acl.h"
