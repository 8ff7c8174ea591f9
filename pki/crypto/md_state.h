// The rules digest and HMAC states share: update, size, final and release
// over a state record { context, finished }. `Ops` supplies the context's
// operations and `push`, which names the including source file in the
// entries it pushes.
#pragma once

#include <cstddef>

#include "mvpki_interface.h"
#include "pki/base/error_stack.h"

namespace zrpki::md {

// The refusals of update and size: a null state, a finished one.
template <typename Ops, typename State>
bool open(int version, State* state, const char* afterFinal) {
  if (state == nullptr) {
    Ops::push(version, kErrParameter, "state parameter must be non NULL");
    return false;
  }
  if (state->finished != 0) {
    Ops::push(version, kErrUnderlying, afterFinal);
    return false;
  }
  return true;
}

template <typename Ops, typename State>
int update(int version, State* state, const void* data, size_t length) {
  if (!open<Ops>(version, state, "cannot call update after final")) return -1;
  Ops::update(state->ctx, data, length);  // its result is not examined
  return 0;
}

template <typename Ops, typename State>
int size(int version, State* state, const char* afterFinal) {
  if (!open<Ops>(version, state, afterFinal)) return -1;
  return Ops::size(state->ctx);
}

// A failed final leaves the state finished: later calls are refused.
template <typename Ops, typename State>
int failFinal(State* state) {
  Ops::abandon(state->ctx);
  state->finished = 1;
  return -1;
}

// Into the caller's buffer, or into a new one of the state's size when
// `*out` holds null. The length, or -1 (a buffer made here is freed).
template <typename Ops, typename State>
int final(int version, State* state, unsigned char** out) {
  if (state == nullptr || out == nullptr) {
    Ops::push(version, kErrParameter, "state and/or digest parameter was NULL");
    return state != nullptr ? failFinal<Ops>(state) : -1;
  }
  if (state->finished != 0) {
    Ops::push(version, kErrUnderlying, "cannot call final multiple times");
    return -1;
  }
  const int size = Ops::size(state->ctx);
  bool allocated = false;
  if (*out == nullptr) {
    *out = size > 0 ? static_cast<unsigned char*>(zrpki_mem_alloc(version, size)) : nullptr;
    if (*out == nullptr) {
      Ops::push(version, kErrMemory, "allocating memory for digest buffer");
      return failFinal<Ops>(state);
    }
    allocated = true;
  }
  const int length = Ops::finish(state->ctx, *out, size);
  state->finished = 1;
  if (length < 0 && allocated) {
    zrpki_mem_free(version, *out);
    *out = nullptr;
  }
  return length;
}

// An unfinished state is finished into scratch memory first, so that
// OpenSSL lets go of what it holds.
template <typename Ops, typename State>
void release(int version, State* state) {
  if (state == nullptr) return;
  if (state->finished == 0) {
    unsigned char scratch[256];
    Ops::finish(state->ctx, scratch, sizeof scratch);
  }
  Ops::free(state->ctx);
  zrpki_mem_free(version, state);
}

}  // namespace zrpki::md
