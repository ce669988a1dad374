// Lexical path functions with Go's path/filepath semantics for either style:
// nothing here touches the file system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "path/style.h"

namespace qm::path {

// '\' for Windows, '/' for Posix.
char Separator(PathStyle style);
// '/' always; '\' too for Windows.
bool IsPathSeparator(char c, PathStyle style);

// The shortest equivalent path: separators collapsed (written as the style's
// own), "." elements dropped, ".." removing the element before it, ".." above a
// root dropped and ".." at the start of a relative path kept; "" gives ".".
// Windows keeps the volume ("C:", "\\server\share"): "C:\a\..\b" -> "C:\b",
// "C:" -> "C:.", "\\server\share\..\x" -> "\\server\share\x".
std::string Clean(std::string_view path, PathStyle style);

// The non-empty elements joined by separators and cleaned; "" when all are
// empty. Windows does not make a UNC path from plain elements, and keeps
// "C:" + "f" as "C:f" (relative to that drive's current folder).
std::string Join(std::initializer_list<std::string_view> elems, PathStyle style);
std::string Join(const std::vector<std::string>& elems, PathStyle style);

// Posix: starts with '/'. Windows: a UNC path, or a drive followed by a
// separator ("C:\x"); "\x" and "C:x" are not absolute.
bool IsAbs(std::string_view path, PathStyle style);

// The leading volume: "C:", "\\server\share" (written with '\'), "" for Posix.
std::string VolumeName(std::string_view path, PathStyle style);

// The last element, trailing separators ignored; "." for "", the separator for
// a root.
std::string Base(std::string_view path, PathStyle style);
// All but the last element, cleaned; "." when there is none.
std::string Dir(std::string_view path, PathStyle style);
// The extension of the last element with its dot (".gz" of "a.tar.gz"), or "".
std::string Ext(std::string_view path, PathStyle style);

struct SplitResult {
  std::string dir;   // up to and including the last separator
  std::string file;  // the rest
};
SplitResult Split(std::string_view path, PathStyle style);

// targ relative to base, both cleaned first: Rel("/a", "/a/b/c") is "b/c".
// Fails with "Rel: can't make <targ> relative to <base>" when one is rooted
// and the other not, the volumes differ, or base climbs out with "..".
// Windows compares names without regard to case.
Result<std::string> Rel(std::string_view base, std::string_view targ, PathStyle style);

// Separators as '/' (Windows) / as the style's own; identity for Posix.
std::string ToSlash(std::string_view path, PathStyle style);
std::string FromSlash(std::string_view path, PathStyle style);

// Whether path is root or lies inside it, compared after Clean, by whole
// elements ("/ab" is not inside "/a"), without regard to case for Windows.
// A root of "." holds every relative path that does not climb out.
bool HasPrefixPath(std::string_view path, std::string_view root, PathStyle style);

// The key under which two spellings of one path compare equal: the cleaned
// path, lower-cased for Windows only. A comparison key, never a path to open.
std::string ComparisonKey(std::string_view path, PathStyle style);

}  // namespace qm::path
