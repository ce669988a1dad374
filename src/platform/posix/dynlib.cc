#include <dlfcn.h>

#include <mutex>
#include <utility>

#include "platform/dynlib.h"

namespace qm::platform {

namespace {

// dlerror's text is per thread but the loader's state is not; one lock keeps
// the call and its reason together.
std::mutex& LoaderMutex() {
  static std::mutex mu;
  return mu;
}

std::string LoaderReason() {
  const char* why = dlerror();
  return why != nullptr ? std::string(why) : std::string("unknown loader error");
}

}  // namespace

Result<DynamicLibrary> DynamicLibrary::Open(std::string_view name) {
  std::string file(name);
  std::lock_guard lock(LoaderMutex());
  dlerror();
  // RTLD_LOCAL: the library's symbols do not become ours or another library's.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Failf("cannot load {}: {}", file, LoaderReason());
  DynamicLibrary lib;
  lib.handle_ = handle;
  lib.name_ = std::move(file);
  return lib;
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), name_(std::move(other.name_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    name_ = std::move(other.name_);
  }
  return *this;
}

Result<void*> DynamicLibrary::Symbol(std::string_view symbol) const {
  std::string sym(symbol);
  if (handle_ == nullptr) return Failf("cannot find {} in {}: the library is not loaded", sym, name_);
  std::lock_guard lock(LoaderMutex());
  dlerror();
  void* addr = dlsym(handle_, sym.c_str());
  // A symbol may have the address 0; only dlerror tells.
  if (addr == nullptr) {
    if (const char* why = dlerror()) return Failf("cannot find {} in {}: {}", sym, name_, why);
  }
  return addr;
}

}  // namespace qm::platform
