// The library's memory functions over the C heap. Everything the library
// hands to its callers comes from here and goes back through
// zrpki_mem_free.
#include <cstdlib>

#include "mvpki_interface.h"

void* zrpki_mem_alloc(int, size_t size) { return std::malloc(size); }

void* zrpki_mem_realloc(int, void* memory, size_t size) { return std::realloc(memory, size); }

void zrpki_mem_free(int, void* memory) { std::free(memory); }
