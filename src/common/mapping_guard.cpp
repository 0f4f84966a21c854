// The SIGBUS handler behind MappingGuard: a lock-free list of watched ranges that the
// handler walks, replacing the pages past a cut file's end with zero pages.
#include "common/mapping_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace romsmith::host_fs {

// Slots are never freed: the handler may be walking the list while a guard ends.
struct MappingGuard::Slot {
  std::atomic<std::uintptr_t> base{0};
  std::atomic<std::size_t> length{0};
  std::atomic<bool> cut{false};
  std::atomic<bool> taken{false};
  Slot* next = nullptr;
};

namespace {

std::atomic<MappingGuard::Slot*> g_slots{nullptr};
struct sigaction g_previous {};
std::uintptr_t g_page = 4096;

void pass_on(int sig, siginfo_t* info, void* context) {
  if ((g_previous.sa_flags & SA_SIGINFO) && g_previous.sa_sigaction) {
    g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  // The default action: returning re-runs the fault, which now ends the process.
  ::signal(sig, SIG_DFL);
}

void on_sigbus(int sig, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (MappingGuard::Slot* s = g_slots.load(std::memory_order_acquire); s; s = s->next) {
    const std::uintptr_t base = s->base.load(std::memory_order_acquire);
    const std::size_t length = s->length.load(std::memory_order_acquire);
    if (base == 0 || at < base || at - base >= length) continue;
    // Every page from the faulting one to the mapping's end lies past the file's end.
    const std::uintptr_t from = at & ~(g_page - 1);
    const std::uintptr_t to = (base + length + g_page - 1) & ~(g_page - 1);
    void* zeros = ::mmap(reinterpret_cast<void*>(from), to - from, PROT_READ,
                         MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (zeros == MAP_FAILED) break;
    s->cut.store(true, std::memory_order_release);
    return;
  }
  pass_on(sig, info, context);
}

void install() {
  g_page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  struct sigaction sa {};
  sa.sa_sigaction = on_sigbus;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGBUS, &sa, &g_previous);
}

MappingGuard::Slot* take_slot() {
  for (MappingGuard::Slot* s = g_slots.load(std::memory_order_acquire); s; s = s->next) {
    bool expected = false;
    if (s->taken.compare_exchange_strong(expected, true)) return s;
  }
  auto* s = new MappingGuard::Slot;
  s->taken.store(true);
  s->next = g_slots.load(std::memory_order_acquire);
  while (!g_slots.compare_exchange_weak(s->next, s, std::memory_order_acq_rel)) {
  }
  return s;
}

}  // namespace

MappingGuard::MappingGuard(const void* base, std::size_t length) : slot_(take_slot()) {
  static std::once_flag installed;
  std::call_once(installed, install);
  slot_->cut.store(false);
  slot_->length.store(length, std::memory_order_release);
  slot_->base.store(reinterpret_cast<std::uintptr_t>(base), std::memory_order_release);
}

MappingGuard::~MappingGuard() {
  slot_->base.store(0, std::memory_order_release);
  slot_->length.store(0, std::memory_order_release);
  slot_->taken.store(false, std::memory_order_release);
}

bool MappingGuard::cut() const { return slot_->cut.load(std::memory_order_acquire); }

}  // namespace romsmith::host_fs
