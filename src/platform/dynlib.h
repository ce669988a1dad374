// Shared libraries loaded at run time, for dependencies only some runs need:
// the program starts without them and a missing one fails only the feature
// that asked for it (dlopen here, LoadLibrary on Windows).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::platform {

class DynamicLibrary {
 public:
  // Loads the library by its file name (searched as the system loader does) or
  // path. The error carries the loader's own reason.
  static Result<DynamicLibrary> Open(std::string_view name);

  DynamicLibrary() = default;
  ~DynamicLibrary();
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // The address of an exported function or variable.
  Result<void*> Symbol(std::string_view symbol) const;
  const std::string& Name() const { return name_; }

 private:
  void* handle_ = nullptr;
  std::string name_;
};

}  // namespace qm::platform
