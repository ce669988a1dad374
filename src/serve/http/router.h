// The route table: a method and a path pattern per handler. "{name}" stands
// for one path segment and "/" alone matches every path; the most specific
// pattern wins; a GET route also serves HEAD. A path that some route names
// for other methods only gets 405 with "Allow" listing them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "serve/http/http.h"

namespace qm::serve {

class Router {
 public:
  // pattern: "GET /sessions/{id}".
  void Handle(std::string_view pattern, Handler h);
  void Serve(ResponseWriter& w, const Request& r) const;
  // Whether some route, of any method, names the path (the catch-all aside).
  bool Has(std::string_view path) const;
  // Every pattern, in registration order.
  std::vector<std::string> Patterns() const;

 private:
  struct route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;  // empty for the catch-all "/"
    Handler handler;
  };
  // The score of the match (higher is more specific), or -1.
  static int match(const route& rt, const std::vector<std::string_view>& segs,
                   std::vector<std::pair<std::string, std::string>>* values);
  std::vector<route> routes_;
};

}  // namespace qm::serve
