// The one copy of the JSON library's member functions for plain values that
// every other file links against (json_record.h declares them extern).
#include <nlohmann/json.hpp>

template class nlohmann::basic_json<>;
