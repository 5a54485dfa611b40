#pragma once
// Readers of the properties map given to every factory.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "qam/Qam.h"
#include "qam/rr/qos/QoS.h"

namespace vek::qam::util {

// The value of key, or def when absent. Throws QamException when the value is
// not a whole number.
long getLongProperty(const Qam::Properties& properties, const std::string& key, long def);

// The value of key, or def when absent.
std::string getQamProperty(const Qam::Properties& properties, const std::string& key, const std::string& def);

// "true"/"1"/"yes"/"on" (any case) are true, "false"/"0"/"no"/"off" false;
// def when absent. Throws QamException for anything else.
bool getQamBoolProperty(const Qam::Properties& properties, const std::string& key, bool def);

// The reply time of the first reply-time entry in milliseconds, or
// 2147483647 when the list has none.
long getReplyTimeQoS(const std::vector<std::shared_ptr<rr::qos::QoS>>& qos);

}  // namespace vek::qam::util
