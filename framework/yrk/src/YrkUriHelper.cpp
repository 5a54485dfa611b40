/*
 * Recognises YRK pub/sub URIs: scheme yrk, a host, a port, and a path longer than "/".
 */
#include "qam/YrkQam.h"

namespace vek::qam {

bool YrkUriHelper::isPubSubUri(const Uri& uri) {
    return uri.scheme() == "yrk" && !uri.host().empty() && uri.has_port() && uri.path().size() > 1;
}

}  // namespace vek::qam
