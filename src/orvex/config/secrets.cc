/*
 * Replaces the secret parts of a protobuf message's text with a fixed marker, guided by the option
 * on each field's descriptor. RedactSecrets walks the message by reflection and recurses into the
 * messages it holds; redactString rewrites a marked field, value by value, through RedactValue,
 * which picks the rule for the kind. A URL goes through RedactURL for its user information and
 * then redactQuery for its parameters. No state is kept between calls.
 */
#include "orvex/config/secrets.h"

#include <algorithm>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

namespace orvex::config {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

std::string redactEnvEntry(std::string_view entry) {
  // The first '=' ends the name, so a value may hold more of them: "A=b=c" gives "A=<redacted>".
  const size_t eq = entry.find('=');
  // Without a name the whole entry may be the secret.
  if (eq == std::string_view::npos || eq == 0) return std::string(kRedacted);
  if (eq + 1 == entry.size()) return std::string(entry);
  std::string out(entry.substr(0, eq + 1));
  out += kRedacted;
  return out;
}

void redactString(const Reflection* r, Message* m, const FieldDescriptor* f, orvex::SecretKind kind) {
  if (f->is_repeated()) {
    for (int i = 0; i < r->FieldSize(*m, f); ++i) {
      r->SetRepeatedString(m, f, i, RedactValue(kind, r->GetRepeatedString(*m, f, i)));
    }
    return;
  }
  const std::string v = r->GetString(*m, f);
  // Keeps an unset field unset: on a field that tracks presence, SetString would mark it as set
  // even with an empty text.
  if (!v.empty()) r->SetString(m, f, RedactValue(kind, v));
}

// Whether a query parameter's name says its value is a credential: key,
// token, secret, password and signature names, any name ending in _key,
// _token, _secret or _password; letter case and "-" for "_" do not matter.
bool isSecretQueryName(std::string_view name) {
  std::string n;
  n.reserve(name.size());
  for (char c : name) {
    // Plain ASCII arithmetic, so the locale plays no part: "X-Api-Key" becomes "x_api_key" and
    // matches the suffix "_key".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    n.push_back(c == '-' ? '_' : c);
  }
  static constexpr std::string_view kNames[] = {"key",          "apikey", "token",  "auth",     "secret",
                                                "client_secret", "password", "passwd", "signature", "sig"};
  for (std::string_view k : kNames) {
    if (n == k) return true;
  }
  // The underscore belongs to the suffix, so "monkey" does not match.
  for (std::string_view suffix : {"_key", "_token", "_secret", "_password"}) {
    if (n.ends_with(suffix)) return true;
  }
  return false;
}

// The query of url (from its first "?" before any "#") with the value of
// every secret parameter replaced by "<redacted>".
std::string redactQuery(std::string url) {
  // If '#' comes first, the fragment has begun and a later '?' is part of it, not the start of a
  // query.
  const size_t q = url.find_first_of("?#");
  if (q == std::string::npos || url[q] != '?') return url;
  const size_t end = std::min(url.find('#', q), url.size());
  std::string out = url.substr(0, q + 1);
  size_t pos = q + 1;
  while (pos <= end) {
    size_t amp = url.find('&', pos);
    // An '&' in the fragment lies past end and must not stretch the last parameter.
    if (amp == std::string::npos || amp > end) amp = end;
    const std::string_view param(url.data() + pos, amp - pos);
    const size_t eq = param.find('=');
    if (eq != std::string_view::npos && eq + 1 < param.size() && isSecretQueryName(param.substr(0, eq))) {
      out.append(param.substr(0, eq + 1));
      out.append(kRedacted);
    } else {
      out.append(param);
    }
    // The last parameter stops at end, where there is no '&' to copy; going on would add one the
    // URL does not have.
    if (amp == end) break;
    out.push_back('&');
    pos = amp + 1;
  }
  out.append(url, end, std::string::npos);
  return out;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // Stopping at the first of these keeps an '@' in the path or query from being read as the end of
  // user information.
  const size_t end = url.find_first_of("/?#", start);
  const std::string_view authority = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return redactQuery(std::string(url));
  std::string out(url.substr(0, start));
  out += kRedacted;
  out += url.substr(start + at);
  return redactQuery(std::move(out));
}

std::string RedactValue(orvex::SecretKind kind, std::string_view value) {
  if (value.empty()) return {};
  switch (kind) {
    case orvex::SECRET_KIND_NONE:
      return std::string(value);
    case orvex::SECRET_KIND_ENV_VALUE:
      return redactEnvEntry(value);
    case orvex::SECRET_KIND_URL_USERINFO:
      return RedactURL(value);
    // A kind without a rule of its own, including a number this switch does not list, loses the
    // whole value.
    default:
      return std::string(kRedacted);
  }
}

void RedactSecrets(Message* m) {
  const auto* d = m->GetDescriptor();
  const Reflection* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const auto kind = static_cast<orvex::SecretKind>(f->options().GetExtension(orvex::secret));
    if (f->is_map()) {
      // Map entries are messages of a key and a value; the mark applies to
      // the value.
      const FieldDescriptor* value = f->message_type()->map_value();
      for (int j = 0; j < r->FieldSize(*m, f); ++j) {
        Message* entry = r->MutableRepeatedMessage(m, f, j);
        const Reflection* er = entry->GetReflection();
        if (value->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
          if (er->HasField(*entry, value)) RedactSecrets(er->MutableMessage(entry, value));
        } else if (value->cpp_type() == FieldDescriptor::CPPTYPE_STRING && kind != orvex::SECRET_KIND_NONE) {
          redactString(er, entry, value, kind);
        }
      }
      continue;
    }
    // A mark on the message field itself is not consulted here; the marks on the fields inside it
    // decide.
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int j = 0; j < r->FieldSize(*m, f); ++j) RedactSecrets(r->MutableRepeatedMessage(m, f, j));
      } else if (r->HasField(*m, f)) {
        // Reached only for a message that is set: MutableMessage would create an absent one, and a
        // type that contains itself would then recurse without end.
        RedactSecrets(r->MutableMessage(m, f));
      }
      continue;
    }
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING && kind != orvex::SECRET_KIND_NONE) redactString(r, m, f, kind);
  }
}

}  // namespace orvex::config
