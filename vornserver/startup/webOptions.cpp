/*
 * Turns the limits of the configuration section into the options of the HTTP service, starting
 * from the library's defaults and replacing those the section sets.
 */
#include "vornserver/startup/webOptions.h"

#include <algorithm>
#include <climits>

namespace vorn {

vesk::web::ServiceOptions webServiceOptions(const config::webServer& section) {
    vesk::web::ServiceOptions options;
    auto positive = [](int64_t value, int fallback) {
        // The cap comes before the cast: 1 << 40 gives INT_MAX, where a bare cast would leave 0.
        return value > 0 ? static_cast<int>(std::min<int64_t>(value, INT_MAX)) : fallback;
    };
    options.maxConnections = positive(section.MaxConnections, options.maxConnections);
    options.maxPerAddress = positive(section.MaxConnectionsPerAddress, options.maxPerAddress);
    options.keepAliveRequests = positive(section.KeepAliveRequests, options.keepAliveRequests);
    options.listenBacklog = positive(section.ListenBacklog, options.listenBacklog);
    options.maxWorkers = positive(section.Workers, options.maxWorkers);
    return options;
}

}  // namespace vorn
