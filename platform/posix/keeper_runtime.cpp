// The static keeper's own runtime pieces: memory for its containers and the
// failures of the standard library's containers, without the exception
// machinery (its emergency pool, unwinder, demangler and printf) that would
// otherwise be linked in and set up at every job's start. The keeper is
// compiled without exceptions: what would have thrown ends the keeper, and
// the agent sees a keeper that ended without a report.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <new>

namespace {

[[noreturn]] void failed(const char* what) noexcept {
  char text[256] = "jxkeeper: ";
  std::size_t n = 10;
  while (*what != '\0' && n + 1 < sizeof text) text[n++] = *what++;
  text[n++] = '\n';
  [[maybe_unused]] ssize_t written = ::write(2, text, n);
  abort();
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = malloc(size == 0 ? 1 : size)) return p;
  failed("out of memory");
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, std::size_t) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete[](void* p, std::size_t) noexcept { free(p); }

namespace std {
void __throw_bad_alloc() { failed("out of memory"); }
void __throw_bad_array_new_length() { failed("bad array length"); }
void __throw_length_error(const char* what) { failed(what); }
void __throw_logic_error(const char* what) { failed(what); }
void __throw_out_of_range(const char* what) { failed(what); }
void __throw_out_of_range_fmt(const char* what, ...) { failed(what); }
void __throw_invalid_argument(const char* what) { failed(what); }
void __throw_system_error(int) { failed("system error"); }
}  // namespace std
