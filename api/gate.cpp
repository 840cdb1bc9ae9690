#include "api/gate.h"
#include "api/endpoints.h"
// placeholder: replaced by the real implementation
namespace mirel {
const std::array<std::string, 4> allowedOrigins{};
void route(Reply& reply, const Request& request) { dispatch(reply, request); }
}  // namespace mirel
