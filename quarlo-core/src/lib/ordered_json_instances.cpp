// The one copy of the JSON library's member functions for records written in
// declared order (json_record.h declares them extern). A file of its own, so
// it compiles beside the plain ones.
#include <nlohmann/json.hpp>

template class nlohmann::basic_json<nlohmann::ordered_map>;
