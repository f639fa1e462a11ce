/*
 * Builds a RawDocument only from bytes that pass Validate, and views its bytes through
 * DocumentView::Make.
 */
#include "vexo/bson/raw.h"

namespace vexo::bson {

vantrel::Result<RawDocument> RawDocument::FromBytes(std::string bytes) {
  if (vantrel::Error err = bson::Validate(bytes)) return {{}, err};
  return {RawDocument(std::move(bytes)), nullptr};
}

DocumentView RawDocument::View() const { return DocumentView::Make(bytes_).value; }

}  // namespace vexo::bson
