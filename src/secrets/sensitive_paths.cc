#include "secrets/secrets.h"

namespace qm::secrets {

std::vector<std::string> SensitiveHomePaths(std::string_view home) {
  std::vector<std::string> out;
  if (home.empty()) return out;
  std::string base(home);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  for (const char* rel : {".ssh", ".gnupg", ".aws", ".azure", ".config/gcloud", ".kube", ".docker/config.json",
                          ".netrc", ".git-credentials"}) {
    out.push_back(base + "/" + rel);
  }
  return out;
}

}  // namespace qm::secrets
