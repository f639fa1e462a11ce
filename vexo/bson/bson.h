// The BSON codec: kinds and small value types, read-only views, the ordered document builder, raw documents
// and values, the free-form model, and the wire-record helpers.
#pragma once

#include "vexo/bson/builder.h"
#include "vexo/bson/raw.h"
#include "vexo/bson/record.h"
#include "vexo/bson/types.h"
#include "vexo/bson/value.h"
#include "vexo/bson/view.h"
