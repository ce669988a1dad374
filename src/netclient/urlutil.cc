/*
 * Decides which parts of a redirect target come from the reference and which from the base, then
 * merges the paths and removes dot segments. Paths are handled in escaped form, so an encoded
 * slash is not mistaken for a separator.
 */
#include "netclient/urlutil.h"

namespace qm::netclient {
namespace {

// For base "/a/b/c" and ref "../d", full is "/a/b/../d". The empty element before the leading
// slash makes dst grow as "//a", "//a/b", then ".." cuts it to "//a" and "d" gives "//a/d"; the
// last step drops the doubled slash.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = std::string(base);
  } else if (ref[0] != '/') {
    size_t i = base.rfind('/');
    full = std::string(i == std::string_view::npos ? std::string_view() : base.substr(0, i + 1));
    full += ref;
  } else {
    full = std::string(ref);
  }
  if (full.empty()) return "";

  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = found ? remaining.substr(0, slash) : remaining;
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A final dot segment names a directory, so "/a/b/." becomes "/a/b/".
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst = dst.substr(1);
  return dst;
}

}  // namespace

Result<url::URL> ResolveReference(const url::URL& base, std::string_view ref_text) {
  QM_ASSIGN_OR_RETURN(url::URL ref, url::Parse(ref_text));
  url::URL out = ref;
  if (ref.scheme.empty()) out.scheme = base.scheme;
  std::string path;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    path = ResolvePath(ref.EscapedPath(), "");
  } else if (!ref.opaque.empty()) {
    out.user.reset();
    out.host.clear();
    return out;
  } else {
    if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
      out.raw_query = base.raw_query;
      out.force_query = base.force_query;
      if (ref.fragment.empty()) {
        out.fragment = base.fragment;
        out.raw_fragment = base.raw_fragment;
      }
    }
    out.host = base.host;
    out.user = base.user;
    path = ResolvePath(base.EscapedPath(), ref.EscapedPath());
  }
  // The path is set in its escaped form by reading the whole URL once more.
  std::string text = out.scheme + "://";
  if (out.user) text += out.user->String() + "@";
  text += out.host;
  text += path;
  if (out.force_query || !out.raw_query.empty()) text += "?" + out.raw_query;
  if (!out.fragment.empty()) text += "#" + out.EscapedFragment();
  return url::Parse(text);
}

}  // namespace qm::netclient
