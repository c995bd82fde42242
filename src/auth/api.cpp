/*
 * Turns the sign-in service's JSON replies into typed records. RecordReader reads one record
 * either from an object by field name or from an array by position. Each accessor clears a single
 * ok flag on a wrong shape, so a read_* function fills every field and decides once through
 * finish. read_poll_status and read_web_session take objects only and choose their case from one
 * member. parse_retry_after reads a plain decimal number of seconds.
 */
#include "auth/api.h"

#include <limits>

namespace qlm::auth {

namespace {

// A record's fields, read from an object by name or from an array by
// position. `ok` turns false at the first field of the wrong shape.
class RecordReader {
 public:
  // Values other than objects and arrays fail at once; every accessor then returns absence or its
  // fallback, and finish reports false.
  explicit RecordReader(const Json& value) : value_(value), ok_(value.is_object() || value.is_array()) {}

  bool ok() const { return ok_; }
  // An array with more elements than the record has fields is not this record.
  bool finish(size_t fields) {
    // Shorter arrays pass: missing trailing positions read as absent. A two-element array given to
    // read_named_ref, for example, yields id and name with display_name and username empty.
    if (value_.is_array() && value_.size() > fields) ok_ = false;
    return ok_;
  }

  // The field's value; null when absent.
  const Json* find(size_t index, const char* name) const {
    // Objects ignore the index and arrays ignore the name.
    if (value_.is_object()) {
      auto it = value_.find(name);
      return it == value_.end() ? nullptr : &*it;
    }
    if (value_.is_array() && index < value_.size()) return &value_[index];
    return nullptr;
  }

  std::string required_text(size_t index, const char* name) {
    const Json* v = find(index, name);
    // Unlike the other accessors, absence fails here too.
    if (!v || !v->is_string()) return fail<std::string>();
    return v->get<std::string>();
  }
  std::optional<std::string> optional_text(size_t index, const char* name) {
    const Json* v = find(index, name);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) return fail<std::optional<std::string>>();
    return v->get<std::string>();
  }
  std::string text_or(size_t index, const char* name, const char* fallback) {
    const Json* v = find(index, name);
    // Only absence gives the fallback; an explicit null is a wrong shape and fails.
    if (!v) return fallback;
    if (!v->is_string()) return fail<std::string>();
    return v->get<std::string>();
  }
  bool boolean_or(size_t index, const char* name, bool fallback) {
    const Json* v = find(index, name);
    if (!v) return fallback;
    if (!v->is_boolean()) return fail<bool>();
    return v->get<bool>();
  }
  std::optional<bool> optional_boolean(size_t index, const char* name) {
    const Json* v = find(index, name);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_boolean()) return fail<std::optional<bool>>();
    return v->get<bool>();
  }
  // Only JSON integers from 0 to 2^64-1.
  uint64_t unsigned_or(size_t index, const char* name, uint64_t fallback) {
    const Json* v = find(index, name);
    if (!v) return fallback;
    // Negative or fractional numbers fail rather than being clamped or truncated.
    if (!v->is_number_unsigned()) return fail<uint64_t>();
    return v->get<uint64_t>();
  }
  std::optional<int64_t> optional_signed(size_t index, const char* name) {
    const Json* v = find(index, name);
    if (!v || v->is_null()) return std::nullopt;
    // Integers stored as signed pass directly; unsigned ones pass only up to INT64_MAX, so
    // 9223372036854775808 fails.
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
    if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
      return static_cast<int64_t>(v->get<uint64_t>());
    return fail<std::optional<int64_t>>();
  }
  template <typename T, typename Read>
  std::optional<T> optional_record(size_t index, const char* name, Read read) {
    const Json* v = find(index, name);
    if (!v || v->is_null()) return std::nullopt;
    auto r = read(*v);
    // A present but unreadable nested record fails the whole outer record, not just this field.
    if (!r) ok_ = false;
    return r;
  }

 private:
  template <typename T>
  T fail() {
    // Returns a default so the caller keeps reading; the failure shows only through ok or finish.
    ok_ = false;
    return T{};
  }
  const Json& value_;
  bool ok_;
};

}  // namespace

std::optional<StartResponse> read_start_response(const Json& value) {
  RecordReader r(value);
  StartResponse s;
  // verification_uri_complete is required while verification_uri may be missing; expires_in
  // defaults to 600 and interval to 2.
  s.request_id = r.required_text(0, "request_id");
  s.display_code = r.required_text(1, "display_code");
  s.verification_uri = r.optional_text(2, "verification_uri");
  s.verification_uri_complete = r.required_text(3, "verification_uri_complete");
  s.expires_in = r.unsigned_or(4, "expires_in", 600);
  s.interval = r.unsigned_or(5, "interval", 2);
  if (!r.finish(6)) return std::nullopt;
  return s;
}

std::optional<NamedRef> read_named_ref(const Json& value) {
  RecordReader r(value);
  NamedRef n;
  n.id = r.optional_text(0, "id");
  n.name = r.optional_text(1, "name");
  n.display_name = r.optional_text(2, "display_name");
  n.username = r.optional_text(3, "username");
  if (!r.finish(4)) return std::nullopt;
  return n;
}

std::optional<Tokens> read_tokens(const Json& value) {
  RecordReader r(value);
  Tokens t;
  t.access_token = r.required_text(0, "access_token");
  t.access_expires_at = r.optional_text(1, "access_expires_at");
  t.refresh_token = r.required_text(2, "refresh_token");
  t.session_id = r.optional_text(3, "session_id");
  // user and tenant may be absent or null, but a malformed one rejects the tokens.
  t.user = r.optional_record<NamedRef>(4, "user", read_named_ref);
  t.tenant = r.optional_record<NamedRef>(5, "tenant", read_named_ref);
  t.paired = r.optional_boolean(6, "paired");
  if (!r.finish(7)) return std::nullopt;
  return t;
}

std::optional<ServiceCookie> read_service_cookie(const Json& value) {
  RecordReader r(value);
  ServiceCookie c;
  c.name = r.required_text(0, "name");
  c.value = r.required_text(1, "value");
  // With path, http_only and secure absent, the cookie gets "/" and true for both flags.
  c.path = r.text_or(2, "path", "/");
  c.domain = r.optional_text(3, "domain");
  c.http_only = r.boolean_or(4, "http_only", true);
  c.secure = r.boolean_or(5, "secure", true);
  c.same_site = r.optional_text(6, "same_site");
  c.max_age = r.optional_signed(7, "max_age");
  if (!r.finish(8)) return std::nullopt;
  return c;
}

std::optional<PollStatus> read_poll_status(const Json& value) {
  // Poll replies are never arrays: an object with a string status is required.
  if (!value.is_object()) return std::nullopt;
  auto member = [&value](const char* name) -> const Json* {
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
  };
  const Json* status = member("status");
  if (!status || !status->is_string()) return std::nullopt;
  const std::string& s = status->get_ref<const std::string&>();
  using K = PollStatus::Kind;
  if (s == "pending") return PollStatus{K::Pending, {}, {}};
  if (s == "slow_down") {
    const Json* interval = member("interval");
    std::optional<uint64_t> v;
    // A missing or non-unsigned interval leaves it empty instead of rejecting the reply.
    if (interval && interval->is_number_unsigned()) v = interval->get<uint64_t>();
    return PollStatus{K::SlowDown, v, {}};
  }
  if (s == "denied") {
    const Json* reason = member("reason");
    // Any other reason, or none, counts as plain Denied.
    const bool too_many = reason && reason->is_string() && reason->get_ref<const std::string&>() == "too_many_attempts";
    return PollStatus{too_many ? K::TooManyAttempts : K::Denied, {}, {}};
  }
  if (s == "expired") return PollStatus{K::Expired, {}, {}};
  if (s == "approved") {
    const Json* tokens = member("tokens");
    // An approval without readable tokens is rejected as a whole.
    auto t = tokens ? read_tokens(*tokens) : std::nullopt;
    if (!t) return std::nullopt;
    return PollStatus{K::Approved, {}, std::move(t)};
  }
  // An unknown status string also gives nullopt.
  return std::nullopt;
}

std::optional<WebSession> read_web_session(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  WebSession w;
  auto enter = value.find("enter_url");
  // A string enter_url wins and the cookie is not read; a non-string enter_url falls through to
  // the cookie case.
  if (enter != value.end() && enter->is_string()) {
    w.enter_url = enter->get<std::string>();
    return w;
  }
  auto cookie = value.find("cookie");
  if (cookie == value.end()) return std::nullopt;
  w.cookie = read_service_cookie(*cookie);
  if (!w.cookie) return std::nullopt;
  auto dashboard = value.find("dashboard_url");
  // dashboard_url is optional, and a non-string one is ignored.
  if (dashboard != value.end() && dashboard->is_string()) w.dashboard_url = dashboard->get<std::string>();
  return w;
}

// Accepts only surrounding whitespace, one optional '+' and decimal digits. " +30\r\n" gives 30,
// while "+", "-3" and "1.5" give nullopt.
std::optional<uint64_t> parse_retry_after(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return std::nullopt;
  s = s.substr(b, s.find_last_not_of(ws) - b + 1);
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // v*10+d fits only while v <= (max-d)/10, so a value above 2^64-1 such as
    // "18446744073709551616" is rejected before it wraps.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace qlm::auth
