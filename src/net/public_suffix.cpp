#include "net/public_suffix.h"

#include <libpsl.h>

#include <string>

namespace qlm::net {

namespace {

// The newer of libpsl's built-in list and the system's copy
// (/usr/share/publicsuffix), loaded once and kept.
const psl_ctx_t* suffix_list() {
  static const psl_ctx_t* list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return list;
}

}  // namespace

bool is_public_suffix(std::string_view domain) {
  if (domain.empty()) return true;
  const psl_ctx_t* list = suffix_list();
  const std::string name(domain);
  // Without any list, every name is treated as public: nothing is widened.
  if (!list) return true;
  return psl_is_public_suffix(list, name.c_str()) != 0;
}

}  // namespace qlm::net
