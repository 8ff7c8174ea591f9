// Libraries loaded at run time by name and their functions looked up by name.
// A library the system names "name.dll" is the file "libname.so" here (in the
// same directory when the name has one); other names are used as given, so
// "libname.so.1" or a full path to a ".so" also work. Lookups follow the
// dynamic loader's search rules; a library already loaded under that name
// (its file or its soname) is shared.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// "dir/Name.DLL" -> "dir/libName.so"; names without the ".dll" suffix (any
// case) stay as they are.
std::string libraryFileName(std::string_view name);

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary() { close(); }
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Loads the library (a library already open here is closed first): 0, or
  // 126 (ERROR_MOD_NOT_FOUND) when it cannot be loaded; the loader's
  // explanation is in errorText().
  int open(std::string_view name);
  // Unloads the library (its functions must no longer be called).
  void close() noexcept;
  bool isOpen() const noexcept { return handle_ != nullptr; }

  // The address of an exported symbol, or nullptr with *code (when given)
  // set to 127 (ERROR_PROC_NOT_FOUND), or 6 when no library is open.
  void* symbol(const char* name, int* code = nullptr);
  // The symbol as a function pointer of type F.
  template <class F>
  F function(const char* name, int* code = nullptr) {
    return reinterpret_cast<F>(symbol(name, code));
  }

  // The loader's text for the last failure of open() or symbol().
  const std::string& errorText() const noexcept { return error_; }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace platform
