// Helpers of the C boundary: no exception escapes, fatal results end the process.
#pragma once

#include <memory>
#include <new>

#include "common/process.h"
#include "common/status.h"

namespace romsmith::capi {

// Runs `fn`; maps std::bad_alloc and other exceptions to `failure`, rethrowing only
// ProcessEnded (a test hook's way of ending the process).
template <typename T, typename Fn>
T guard(T failure, Fn&& fn) {
  try {
    return fn();
  } catch (const ProcessEnded&) {
    throw;
  } catch (...) {
    return failure;
  }
}

// A Status at the boundary: fatal ends the process, failed gives its C value.
inline int finish(const Status& st) {
  if (st.is_fatal()) end_process(st.exit_status());
  return st.is_ok() ? 0 : st.c_value();
}

// An owned object at the boundary: fatal ends the process, failed gives null, else the
// caller takes the object.
template <typename T>
T* finish(Result<std::unique_ptr<T>> r) {
  if (!r) {
    finish(r.status());
    return nullptr;
  }
  return r.take().release();
}

}  // namespace romsmith::capi
