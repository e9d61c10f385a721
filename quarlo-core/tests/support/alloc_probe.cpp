#include "support/alloc_probe.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
// GCC ships no header for the sanitizer's allocator interface; the runtime
// exports these.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                  std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#else
#include <malloc.h>
#endif

namespace quarlo::test {
namespace {

std::atomic<bool> g_active{false};
std::atomic<std::size_t> g_largest{0};
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};
std::mutex g_probe_mu;  // one probe at a time

void note_alloc(std::size_t size) {
  if (!g_active.load(std::memory_order_relaxed)) return;
  std::size_t prev = g_largest.load(std::memory_order_relaxed);
  while (size > prev && !g_largest.compare_exchange_weak(prev, size)) {
  }
  std::int64_t live =
      g_live.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}

void note_free(std::size_t size) {
  if (!g_active.load(std::memory_order_relaxed)) return;
  g_live.fetch_sub(static_cast<std::int64_t>(size));
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator reports every malloc and operator new here.
void malloc_hook(const volatile void*, std::size_t size) { note_alloc(size); }
void free_hook(const volatile void* p) {
  if (p) note_free(__sanitizer_get_allocated_size(p));
}
void install_hooks() {
  static std::once_flag once;
  std::call_once(once, [] { __sanitizer_install_malloc_and_free_hooks(malloc_hook, free_hook); });
}
#else
void install_hooks() {}
#endif

}  // namespace

AllocProbe::AllocProbe() {
  install_hooks();
  g_probe_mu.lock();
  g_largest = 0;
  g_live = 0;
  g_peak = 0;
  g_active = true;
}

AllocProbe::~AllocProbe() {
  g_active = false;
  g_probe_mu.unlock();
}

std::size_t AllocProbe::largest() const { return g_largest.load(); }
std::size_t AllocProbe::peak() const {
  auto p = g_peak.load();
  return p > 0 ? static_cast<std::size_t>(p) : 0;
}

}  // namespace quarlo::test

#if !defined(__SANITIZE_ADDRESS__)
// Without the sanitizer's hooks the probe sees what goes through operator new,
// which is every container and string of ours.
void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  quarlo::test::note_alloc(malloc_usable_size(p));
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  quarlo::test::note_free(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
#endif
