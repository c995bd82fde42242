// Public suffixes ("com", "co.uk", "github.io"): names under which unrelated
// parties hold their domains, so nothing may be scoped to one of them (a
// cookie for "co.uk" would reach every site under it).
#pragma once

#include <string_view>

namespace qlm::net {

// `domain` in lower case, without a leading or trailing dot. Names the list
// does not know count as public suffixes when they are a single label (the
// list's "*" rule), so an unknown top-level name is never taken for a
// registrable domain.
bool is_public_suffix(std::string_view domain);

}  // namespace qlm::net
