// Helpers of the C boundary: no exception escapes, fatal results end the process.
#pragma once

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

}  // namespace romsmith::capi
