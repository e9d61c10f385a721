#include "app/self_program.h"

#include "session_backend/native.h"

namespace quarlo::cli {

std::string self_program() { return own_executable().value_or("quarlo"); }

}  // namespace quarlo::cli
