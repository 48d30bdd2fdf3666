#include "orvex/edge/http_routes.h"

namespace orvex::edge {

namespace {

// Matches path against pattern segment by segment; a "{name}" segment takes
// any one non-empty segment.
bool matchPattern(std::string_view pattern, std::string_view path, std::vector<std::string>* params) {
  if (params != nullptr) params->clear();
  size_t pi = 0;
  size_t si = 0;
  while (true) {
    const bool pEnd = pi >= pattern.size();
    const bool sEnd = si >= path.size();
    if (pEnd || sEnd) return pEnd && sEnd;
    if (pattern[pi] != '/' || path[si] != '/') return false;
    ++pi;
    ++si;
    const size_t pNext = std::min(pattern.find('/', pi), pattern.size());
    const size_t sNext = std::min(path.find('/', si), path.size());
    const std::string_view pSeg = pattern.substr(pi, pNext - pi);
    const std::string_view sSeg = path.substr(si, sNext - si);
    if (pSeg.size() >= 2 && pSeg.front() == '{' && pSeg.back() == '}') {
      if (sSeg.empty()) return false;
      if (params != nullptr) params->emplace_back(sSeg);
    } else if (pSeg != sSeg) {
      return false;
    }
    pi = pNext;
    si = sNext;
  }
}

// HEAD is served by the GET route of the path (the server sends the head of
// the answer GET would get, without its body).
bool methodMatches(std::string_view routeMethod, std::string_view method) {
  return routeMethod == method || (method == "HEAD" && routeMethod == "GET");
}

// Adds method to a list such as "GET, HEAD" unless it is there.
void addAllowed(std::string& allow, std::string_view method) {
  size_t pos = 0;
  while (pos < allow.size()) {
    const size_t end = std::min(allow.find(", ", pos), allow.size());
    if (std::string_view(allow).substr(pos, end - pos) == method) return;
    pos = end + 2;
  }
  if (!allow.empty()) allow += ", ";
  allow += method;
}

}  // namespace

void RouteTable::Add(std::string method, std::string pattern, RouteHandler handler, bool open) {
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(handler), open});
}

RouteTable::Match RouteTable::Find(std::string_view method, std::string_view path) const {
  Match m;
  for (const auto& r : routes_) {
    std::vector<std::string> params;
    if (!matchPattern(r.pattern, path, &params)) continue;
    if (methodMatches(r.method, method)) {
      m.outcome = Outcome::kFound;
      m.route = &r;
      m.params = std::move(params);
      return m;
    }
    m.outcome = Outcome::kWrongMethod;
    addAllowed(m.allow, r.method);
    if (r.method == "GET") addAllowed(m.allow, "HEAD");
  }
  return m;
}

std::string RouteTable::Label(std::string_view method, std::string_view path) const {
  for (const auto& r : routes_) {
    if (methodMatches(r.method, method) && matchPattern(r.pattern, path, nullptr)) return r.method + " " + r.pattern;
  }
  return "other";
}

}  // namespace orvex::edge
