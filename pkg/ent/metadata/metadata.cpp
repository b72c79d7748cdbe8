/*
 * Expands the generated Metadata definitions and checks scope texts by exact match, quoting a
 * refused text in the error.
 */
#include "pkg/ent/metadata/metadata.h"

#include "base/quote.h"
#include "pkg/ent/gen/macros.h"

namespace tavro::ent {

ENT_GEN_DEFINITIONS(Metadata)

namespace metadata {

Error ScopeValidator(std::string_view scope) {
  if (scope == kScopePrivate || scope == kScopeShared) return Error();
  return Errorf("metadata: invalid enum value for scope field: {}", Quote(scope));
}

}  // namespace metadata
}  // namespace tavro::ent
