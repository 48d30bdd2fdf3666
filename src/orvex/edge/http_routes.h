#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orvex/edge/http_server.h"

// The edge's one route table: every route's method, path pattern and
// handler. The pattern is also the route's label in /metrics, so that
// labels stay few whatever paths clients send.
namespace orvex::edge {

// A handler gets the exchange and the values of the pattern's {name}
// segments, in order.
using RouteHandler = std::function<void(const std::shared_ptr<HttpExchange>&, const std::vector<std::string>&)>;

// Thread safety: built once before serving, read-only (and so safe from any
// thread) afterwards.
class RouteTable {
 public:
  struct Route {
    std::string method;
    std::string pattern;  // "/v1/runs/{id}/cancel"
    RouteHandler handler;
    bool open = false;  // served without an API key
  };
  enum class Outcome { kFound, kWrongMethod, kNotFound };
  struct Match {
    Outcome outcome = Outcome::kNotFound;
    const Route* route = nullptr;
    std::vector<std::string> params;
    std::string allow;  // for kWrongMethod: the methods the path has, "GET, POST"
  };

  void Add(std::string method, std::string pattern, RouteHandler handler, bool open = false);
  Match Find(std::string_view method, std::string_view path) const;
  // "METHOD pattern" of the route the request matches, or "other".
  std::string Label(std::string_view method, std::string_view path) const;

 private:
  std::vector<Route> routes_;
};

}  // namespace orvex::edge
