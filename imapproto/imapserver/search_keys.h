// The search-program reader shared by SEARCH, SORT and THREAD.
//
// Keys given one after another, and keys inside parentheses, all go into the same criteria
// record. Nesting through NOT, OR and parentheses is bounded (kMaxSearchKeyDepth levels):
// deeper input is a syntax error ("search keys nested too deeply"), so no command line can
// exhaust the connection thread's stack.
#pragma once

#include <string>

#include "base/error.h"
#include "imapproto/internal/imapwire/decoder.h"
#include "imapproto/search.h"

namespace tavro::imapserver {

inline constexpr int kMaxSearchKeyDepth = 100;

// An optional atom in which "*" counts too (so 1:* is one atom); false when none is next.
bool maybeReadSearchKeyAtom(imapwire::Decoder& dec, std::string* atom);
// One key, or one parenthesised list of keys, into the criteria.
Error readSearchKey(imapproto::SearchCriteria& criteria, imapwire::Decoder& dec, int depth = 0);
// A key whose first atom has been read.
Error readSearchKeyWithAtom(imapproto::SearchCriteria& criteria, imapwire::Decoder& dec,
                            const std::string& atom, int depth = 0);
// One or more keys separated by single spaces, the first starting with `atom` when it is not
// empty; failures are wrapped "in search-key: ...".
Error readSearchProgram(imapproto::SearchCriteria& criteria, imapwire::Decoder& dec,
                        const std::string& atom);
// "US-ASCII" or "UTF-8" in any case; otherwise NO [BADCHARSET] with the command's text
// ("Only US-ASCII and UTF-8 are supported <command> charsets").
Error checkSearchCharset(const std::string& charset, std::string_view command);

}  // namespace tavro::imapserver
