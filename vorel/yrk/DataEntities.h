#pragma once
// The YRK data entities vorel::yrk::<Type>Impl of the seventeen vorel data
// types, each over the message of the same name in Vorel.proto.
#include "Vorel.pb.h"
#include "vorel/DataTypes.h"
#include "vorel/yrk/CommonSvParametersImpl.h"
#include "vorel/yrk/DataEntityImpl.h"

namespace vorel::yrk {

#define VOREL_YRK_DECLARE_VOREL_ENTITY(Type, Fields, typeHash) VOREL_YRK_DECLARE_ENTITY(vorel, Type, Fields)
VOREL_DATA_TYPES(VOREL_YRK_DECLARE_VOREL_ENTITY)
#undef VOREL_YRK_DECLARE_VOREL_ENTITY

}  // namespace vorel::yrk
