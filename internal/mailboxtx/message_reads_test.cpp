// Statement texts of one message: the array parameters become one-element arrays of a scalar
// parameter everywhere they are used, and no other parameter is touched.
#include "internal/mailboxtx/message_reads.h"

#include <gtest/gtest.h>

#include <string>

namespace tavro::mailboxtx {
namespace {

TEST(OneElementText, ArraysOfOneParameterEverywhereTheyAreUsed) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"(DELETE FROM t WHERE id = ANY($1) AND box = $2)",
       R"(DELETE FROM t WHERE id = ANY(ARRAY[$1::uuid]) AND box = $2)"},
      {R"(SELECT m FROM unnest($1::uuid[]) AS m WHERE m = ANY($1))",
       R"(SELECT m FROM unnest(ARRAY[$1::uuid]) AS m WHERE m = ANY(ARRAY[$1::uuid]))"},
      // Names: both forms, and the cardinality of the array, which is then 1.
      {R"(SELECT count(*) = cardinality($2::text[]) FROM f WHERE n = ANY($2::text[]))",
       R"(SELECT count(*) = cardinality(ARRAY[$2::text]) FROM f WHERE n = ANY(ARRAY[$2::text]))"},
      // $10 and $12 are other parameters; arrays of another type are left as they are.
      {R"(SELECT 1 WHERE a = ANY($10) AND b = ANY($12::uuid[]) AND c = ANY($1::int8[]))",
       R"(SELECT 1 WHERE a = ANY($10) AND b = ANY($12::uuid[]) AND c = ANY($1::int8[]))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OneElementText(c.text, {{1, "uuid"}, {2, "text"}}), c.want) << c.text;
  }
}

}  // namespace
}  // namespace tavro::mailboxtx
