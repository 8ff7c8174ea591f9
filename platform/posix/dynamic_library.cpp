#include "platform/dynamic_library.h"

#include <dlfcn.h>

#include <utility>

#include "platform/errors.h"

namespace platform {

std::string libraryFileName(std::string_view name) {
  static constexpr std::string_view kSuffix = ".dll";
  const std::size_t slash = name.rfind('/');
  const std::size_t base = slash == std::string_view::npos ? 0 : slash + 1;
  if (name.size() - base <= kSuffix.size()) return std::string(name);
  const std::string_view tail = name.substr(name.size() - kSuffix.size());
  for (std::size_t i = 0; i < kSuffix.size(); ++i) {
    const char c = tail[i] >= 'A' && tail[i] <= 'Z' ? static_cast<char>(tail[i] + 32) : tail[i];
    if (c != kSuffix[i]) return std::string(name);
  }
  std::string file(name.substr(0, base));
  file.append("lib").append(name.substr(base, name.size() - base - kSuffix.size())).append(".so");
  return file;
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    error_ = std::move(other.error_);
  }
  return *this;
}

int DynamicLibrary::open(std::string_view name) {
  close();
  const std::string file = libraryFileName(name);
  handle_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* text = ::dlerror();
    error_ = text != nullptr ? text : file;
    return ERROR_MOD_NOT_FOUND;
  }
  error_.clear();
  return 0;
}

void DynamicLibrary::close() noexcept {
  if (handle_ != nullptr) ::dlclose(std::exchange(handle_, nullptr));
}

void* DynamicLibrary::symbol(const char* name, int* code) {
  if (handle_ == nullptr) {
    if (code != nullptr) *code = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  ::dlerror();  // a symbol may be null by right: only dlerror tells
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) {
    const char* text = ::dlerror();
    error_ = text != nullptr ? text : name;
    if (code != nullptr) *code = ERROR_PROC_NOT_FOUND;
    return nullptr;
  }
  if (code != nullptr) *code = 0;
  return address;
}

}  // namespace platform
