#pragma once
// Defines the public encoder `<name>_to_bytes` and decoder `parse_<name>` of one body type from
// its wire_fields. For the .cpp files of this module only.

#include "proto/wire.h"

#define JX_DEFINE_BODY_CODEC(Type, name)                                                 \
  Bytes name##_to_bytes(const Type& msg) { return encode_wire(msg); }                    \
  Result<Type> parse_##name(ByteView body) { return decode_wire<Type>(body); }
