// The operating system whose folder layout the storage roots and well-known
// paths follow: the host's, replaceable in tests so that the Windows layout
// (application-data folders, drive paths) is exercised on any host.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "path/style.h"

namespace qm::config {

// "windows", "linux", ... (Go's GOOS spelling).
std::string layoutOS();
bool layoutWindows();
path::PathStyle layoutStyle();

// Replaces the layout for its lifetime; nests. Not for concurrent tests.
class ScopedLayout {
 public:
  explicit ScopedLayout(std::string_view goos);
  ~ScopedLayout();
  ScopedLayout(const ScopedLayout&) = delete;
  ScopedLayout& operator=(const ScopedLayout&) = delete;

 private:
  std::string prev_;
  bool had_prev_;
};

// Lexical path operations in the layout's style.
std::string joinPath(std::initializer_list<std::string_view> elems);
std::string cleanPath(std::string_view p);
bool isAbsPath(std::string_view p);
std::string dirOf(std::string_view p);
// p made absolute against the current folder and cleaned.
Result<std::string> absPath(std::string_view p);

}  // namespace qm::config
