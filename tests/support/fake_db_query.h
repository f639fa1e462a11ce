// What the fake database server does with a query: filter, sort and projection over free-form documents.
#pragma once

#include <vector>

#include "vexo/bson/value.h"

namespace testsupport::fakedb {

// Splits a query document into its filter and its sort ({$query: filter, $orderby: sort}, or the filter alone).
void SplitQuery(const vexo::bson::Document& query, vexo::bson::Document* filter, vexo::bson::Document* orderby);

// Equality on each field of the filter (dotted paths reach into documents), or the operators $eq, $ne, $gt, $gte,
// $lt, $lte, $in and $exists.
bool Matches(const vexo::bson::Document& document, const vexo::bson::Document& filter);

// Sorts by the fields of orderby (1 ascending, -1 descending); "$natural" keeps (or reverses) insertion order.
void SortDocuments(std::vector<vexo::bson::Document>& documents, const vexo::bson::Document& orderby);

// Inclusion ({a: 1}: a and _id unless {_id: 0}) or exclusion ({a: 0}) of top-level fields.
vexo::bson::Document Project(const vexo::bson::Document& document, const vexo::bson::Document& projection);

// A total order over values: numbers by value across int32, int64 and double, then by kind.
int CompareValues(const vexo::bson::Value& a, const vexo::bson::Value& b);

}  // namespace testsupport::fakedb
