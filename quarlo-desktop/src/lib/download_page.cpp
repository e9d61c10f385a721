#include "quarlo-desktop/src/lib/download_page.h"

#include <mutex>

namespace quarlo::desktop {
namespace {

std::mutex g_mu;
std::optional<std::string> g_address;

}  // namespace

void remember_download_page(std::string address) {
  std::lock_guard lock(g_mu);
  g_address = std::move(address);
}

std::optional<std::string> download_page_address() {
  std::lock_guard lock(g_mu);
  return g_address;
}

}  // namespace quarlo::desktop
