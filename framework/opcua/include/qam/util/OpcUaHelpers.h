#pragma once
// Node ids, times and value checks of the OPC UA core.
//
// Node ids in URIs. A publish/subscribe URI names the server endpoint and, in
// its query, one node per field of the data type, in field order:
//
//   opc.tcp://host:4840/path?node=ns=1;s=Alt.status&node=ns=1;i=2042
//
// Each "node" parameter holds a node id in the OPC UA text form (ns=<index>;
// followed by i=<number>, s=<string>, g=<guid> or b=<base64>; without ns= the
// namespace is 0). Parameters are separated by '&' only, values are
// percent-decoded, other parameters are ignored.
#include <string>
#include <vector>

#include <open62541/types.h>

#include "qam/util/UaCpp.h"

namespace vek::qam::util {

// The node ids of the URI's "node" parameters, in order. Throws
// std::invalid_argument for a node id that does not parse.
std::vector<SharedNodeId> getNodeIds(const std::string& uri);

// The text form of a node id, as the URI would give it ("ns=1;s=Alt.status").
std::string nodeIdToString(const UA_NodeId& id);

// An OPC UA DateTime (100 ns ticks since 1601) and its extra picoseconds (in
// 10 ps units, 0..9999) as seconds since the Unix epoch.
double unixTimestamp(long dateTime, unsigned short picoseconds);

// The time of a value as seconds since the Unix epoch: its source time; when
// the server sent none, its server time; when neither is there, the present
// time. A value without a source time never shows up as a time in 1601.
double dataValueTimestamp(const UA_DataValue& value);

// The newest time (dataValueTimestamp) of the response's values; the present
// time for a response without values.
double maxDataTimestamp(const UA_ReadResponse* response);

// Throws std::invalid_argument when text is no absolute URI, or when
// requirePath / requireAuthority is set and the URI has no path / authority.
bool checkUri(const std::string& text, bool requirePath, bool requireAuthority);

}  // namespace vek::qam::util

namespace vek::qam::icd::opcua::detail {

// Returns when the variant holds one value (a scalar, or an array whose first
// element is read) of type; otherwise throws std::invalid_argument naming the
// field (fieldName), the expected and the received type.
void EnsureCorrectType(const char* fieldName, const UA_Variant& variant, const UA_DataType* type);

}  // namespace vek::qam::icd::opcua::detail
