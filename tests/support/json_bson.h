// JSON to BSON for documents written by hand (configuration documents of tests and scripts): an object that is
// exactly {"$oid": "<24 hexadecimal digits>"} becomes an ObjectId, which JSON cannot otherwise say; everything
// else maps as usual (integers as int32 when they fit, else int64; other numbers as doubles).
#pragma once

#include <string>
#include <string_view>

#include "vantrel/errors.h"

namespace testsupport {

vantrel::Result<std::string> JsonToBson(std::string_view json);

}  // namespace testsupport
