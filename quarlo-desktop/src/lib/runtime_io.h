// The runtime's io_context, for the desktop's .cpp files that run
// coroutines on it: this header shows Asio.
#pragma once

#include <boost/asio/io_context.hpp>

#include "quarlo-desktop/src/lib/runtime.h"

namespace quarlo::desktop {

boost::asio::io_context& runtime_io(DesktopRuntime& runtime);

}  // namespace quarlo::desktop
