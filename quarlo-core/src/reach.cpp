#include "reach.h"

namespace quarlo {

Result<json::Json> load_config_json(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(std::move(parsed).error());
  if (!parsed->is_object()) return fail("invalid type: " + json::describe(*parsed) + ", expected a map");
  return std::move(*parsed);
}

std::string write_json_pretty(const json::Json& object) { return json::dump_pretty(object); }

}  // namespace quarlo
