// What a factory that starts workers made, in tests where starting them must succeed:
//   auto holder = testsupport::Started(components::NewCopyingSessionHolder(record, settings));
// A failure to start fails the test at the caller's line; the empty value returned then ends it.
#pragma once

#include <gtest/gtest.h>

#include <source_location>
#include <utility>

#include "vantrel/errors.h"

namespace testsupport {

template <class T>
T Started(vantrel::Result<T> made, std::source_location where = std::source_location::current()) {
  if (made.err) {
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
        << "Failure starting workers: " << made.err->Error();
  }
  return std::move(made.value);
}

}  // namespace testsupport
