// How a hub names one of its panes: the answer of POST /runtimes and an
// entry of the pane list, written by the hub and read back by a hub that
// opens a pane on a far one.
#pragma once

#include <string>

#include "json/fields.h"

namespace qm::serve {

struct paneView {
  std::string id{};
  std::string base{};  // "/rt/<id>"
  std::string root{};
  std::string name{};
  std::string sessionPath{};
  std::string host{};  // a remote pane's
};

struct paneViewFields {
  template <class V, class M>
  void operator()(V& v, M& p) const {
    v.String("id", p.id);
    v.String("base", p.base);
    v.String("root", p.root);
    v.String("name", p.name);
    v.String("sessionPath", p.sessionPath, json::kOmitEmpty);
    v.String("host", p.host, json::kOmitEmpty);
  }
};

}  // namespace qm::serve
