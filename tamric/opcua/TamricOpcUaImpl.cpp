// The exported DataEntity factories of libqam-opcua-tamric: each returns a new
// OPC UA entity of the type with every field zero, owned by the caller. The
// Publisher, Subscriber and MrvSubscriber factories are instantiated one type
// per translation unit (TamricOpcUaFactories.cpp.in).
#include "tamric/opcua/TamricOpcUaDataTypes.h"

#define TAMRIC_OPCUA_DATA_ENTITY_FACTORY(Type, Fields)                                   \
    extern "C" __attribute__((visibility("default"))) tamric::Type*                       \
    generated_opcua_DataEntity_tamric_##Type() {                                          \
        return new generated::opcua::tamric::Type();                                      \
    }
TAMRIC_MEASUREMENTS(TAMRIC_OPCUA_DATA_ENTITY_FACTORY)
