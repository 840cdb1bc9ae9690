#include "api/endpoints.h"
#include "api/json.h"
// placeholder: replaced by the real implementation
namespace mirel {
void dispatch(Reply& reply, const Request&) { writeJSONError(reply, 404, "not found"); }
int64_t unixMillis(FileTime t) { return t.sec * 1000 + t.nsec / 1000000; }
}  // namespace mirel
