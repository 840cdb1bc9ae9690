#include "api/json.h"
#include "api/http.h"
// placeholder: replaced by the real implementation
namespace mirel {
std::string encodeJSON(const JsonObject&) { return "{}"; }
void appendJSONString(std::string& out, std::string_view t) { out += t; }
void writeJSON(Reply& r, int status, const JsonObject&) { r.writeStatus(status); }
void writeJSONError(Reply& r, int status, std::string_view) { r.writeStatus(status); }
}  // namespace mirel
