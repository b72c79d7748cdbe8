// The link columns the storage layer's statements name are declared ones: a renamed link
// in a .def would otherwise surface only as a failed statement at run time.
#include "internal/mailboxtx/sql_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/ent/acl/acl.h"
#include "pkg/ent/mailbox/mailbox.h"
#include "pkg/ent/message/message.h"
#include "pkg/ent/user/user.h"

namespace tavro::mailboxtx {
namespace {

TEST(SqlNames, LinksAreDeclaredForeignKeys) {
  struct Case {
    std::string_view link;
    const std::vector<std::string>& declared;
  };
  const Case cases[] = {
      {kMailboxLink, ent::message::ForeignKeys()}, {kMailboxOwner, ent::mailbox::ForeignKeys()},
      {kACLMailbox, ent::acl::ForeignKeys()},      {kACLUser, ent::acl::ForeignKeys()},
      {kUserTenant, ent::user::ForeignKeys()},
  };
  for (const Case& c : cases) {
    EXPECT_NE(std::find(c.declared.begin(), c.declared.end(), c.link), c.declared.end()) << c.link;
  }
}

}  // namespace
}  // namespace tavro::mailboxtx
