/*
 * Derives the instance identifier from the home folder so that a symbolic link to it or a trailing
 * slash gives the same one.
 */
#include "desktop/instance.h"

#include <filesystem>

#include "base/ascii.h"
#include "hash/hash.h"
#include "store/layout.h"

namespace qm::desktop {

std::string singleInstanceID(std::string_view home) {
  std::string_view h = ascii::TrimSpace(home);
  if (h.empty()) return std::string(kInstanceBaseID);
  std::filesystem::path dir(std::string{h});
  // Resolves a name inside the home and takes its parent; if that yields nothing, the trimmed home
  // itself is hashed.
  const std::string canon =
      store::CanonicalSessionPath((std::filesystem::path(std::string(h)) / ".quillmot-home.identity").string());
  if (!canon.empty()) dir = std::filesystem::path(canon).parent_path();
  const std::string clean = dir.lexically_normal().string();
  const auto digest = hash::Sha256(clean);
  return std::string(kInstanceBaseID) + "." +
         hash::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
}

}  // namespace qm::desktop
