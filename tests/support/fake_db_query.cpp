/*
 * Implements the fake server's query handling over bson documents: SplitQuery separates the filter
 * and sort of a query, Matches tests a document against the filter, SortDocuments orders documents
 * and Project trims their top-level fields. Every comparison goes through CompareValues, which
 * orders by kind rank first and then by value within a rank. The filter operators compare only
 * values of the same rank, so a number never equals or exceeds a string. No state is shared
 * between calls, and only SortDocuments changes its input, sorting in place.
 */
#include "tests/support/fake_db_query.h"

#include <algorithm>
#include <string_view>

namespace testsupport::fakedb {
namespace {

using vexo::bson::Array;
using vexo::bson::Document;
using vexo::bson::Kind;
using vexo::bson::Value;

// Only these three kinds are compared by numeric value in CompareValues, read back through AsInt64
// or AsDouble.
bool IsNumber(const Value& v) {
  Kind k = v.kind();
  return k == Kind::kInt32 || k == Kind::kInt64 || k == Kind::kDouble;
}

// Kinds in the order the server sorts them.
int Rank(const Value& v) {
  // Kinds that share a rank are compared with each other: null and undefined tie at 1, the number
  // kinds at 2, string and symbol at 3; unlisted kinds fall to 12, which keeps MaxKey above every
  // kind.
  switch (v.kind()) {
    case Kind::kMinKey: return 0;
    case Kind::kNull:
    case Kind::kUndefined: return 1;
    case Kind::kInt32:
    case Kind::kInt64:
    case Kind::kDouble:
    case Kind::kDecimal128: return 2;
    case Kind::kString:
    case Kind::kSymbol: return 3;
    case Kind::kDocument: return 4;
    case Kind::kArray: return 5;
    case Kind::kBinary: return 6;
    case Kind::kObjectId: return 7;
    case Kind::kBool: return 8;
    case Kind::kDateTime: return 9;
    case Kind::kTimestamp: return 10;
    case Kind::kRegex: return 11;
    case Kind::kMaxKey: return 13;
    default: return 12;
  }
}

template <class T>
int Three(const T& a, const T& b) {
  // Needs only operator<, so T needs no ==; Three(2, 5) is -1 and Three(5, 5) is 0.
  return a < b ? -1 : (b < a ? 1 : 0);
}

// The value at a dotted path, or null when some part is missing.
const Value* Lookup(const Document& document, std::string_view path) {
  // Walks one segment per pass: for "a.b.c" it finds "a", descends into its document, then "b",
  // then "c"; an array or scalar partway along ends the walk with null.
  const Document* current = &document;
  for (;;) {
    size_t dot = path.find('.');
    const Value* value = current->Find(path.substr(0, dot));
    // On the last segment dot is npos, and substr(0, npos) takes the whole remaining path.
    if (value == nullptr || dot == std::string_view::npos) return value;
    current = value->AsDocument();
    if (current == nullptr) return nullptr;
    path.remove_prefix(dot + 1);
  }
}

// Only a non-empty document whose keys all start with '$' counts as operators; {$gt: 1, x: 2} and
// {} are compared as plain values.
bool IsOperatorDocument(const Value& value) {
  const Document* document = value.AsDocument();
  if (document == nullptr || document->empty()) return false;
  return std::all_of(document->begin(), document->end(),
                     [](const vexo::bson::Element& e) { return !e.key.empty() && e.key.front() == '$'; });
}

bool Comparable(const Value& a, const Value& b) { return Rank(a) == Rank(b); }

// Every operator must hold; a name not handled below reaches the comparison with ok false and
// fails the match.
bool MatchOperators(const Value* field, const Document& operators) {
  for (const auto& [op, operand] : operators) {
    if (op == "$exists") {
      // Takes a bool or a number: {$exists: 1} wants the field present, {$exists: 0} absent; a
      // value neither AsBool nor AsInt64 can read counts as false.
      bool want = operand.AsBool().value_or(operand.AsInt64().value_or(0) != 0);
      if ((field != nullptr) != want) return false;
      continue;
    }
    if (op == "$ne") {
      // A missing field, or one of another kind rank, passes $ne.
      if (field != nullptr && Comparable(*field, operand) && CompareValues(*field, operand) == 0) return false;
      continue;
    }
    if (op == "$in") {
      const Array* options = operand.AsArray();
      // A missing field or an operand that is not an array fails $in.
      if (field == nullptr || options == nullptr) return false;
      bool any = std::any_of(options->begin(), options->end(), [&](const Value& option) {
        return Comparable(*field, option) && CompareValues(*field, option) == 0;
      });
      if (!any) return false;
      continue;
    }
    // Ordering operators match only within one kind rank, so {$gt: 5} never matches a string.
    if (field == nullptr || !Comparable(*field, operand)) return false;
    int c = CompareValues(*field, operand);
    bool ok = (op == "$eq" && c == 0) || (op == "$gt" && c > 0) || (op == "$gte" && c >= 0) ||
              (op == "$lt" && c < 0) || (op == "$lte" && c <= 0);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

int CompareValues(const Value& a, const Value& b) {
  if (int r = Three(Rank(a), Rank(b)); r != 0) return r;
  if (IsNumber(a) && IsNumber(b)) {
    // Two integers compare exactly as int64; a double on either side compares both as doubles, so
    // int32 3 and double 3.0 give 0.
    if (a.kind() != Kind::kDouble && b.kind() != Kind::kDouble) return Three(*a.AsInt64(), *b.AsInt64());
    return Three(*a.AsDouble(), *b.AsDouble());
  }
  if (auto sa = a.AsString(), sb = b.AsString(); sa && sb) return Three(*sa, *sb);
  if (auto da = a.Get<vexo::bson::DateTime>(), db = b.Get<vexo::bson::DateTime>(); da && db) {
    return Three(da->millis, db->millis);
  }
  if (auto ta = a.Get<vexo::bson::Timestamp>(), tb = b.Get<vexo::bson::Timestamp>(); ta && tb) {
    return Three(std::pair(ta->seconds, ta->increment), std::pair(tb->seconds, tb->increment));
  }
  if (auto ba = a.AsBool(), bb = b.AsBool(); ba && bb) return Three(*ba, *bb);
  if (auto oa = a.Get<vexo::bson::ObjectId>(), ob = b.Get<vexo::bson::ObjectId>(); oa && ob) {
    return Three(*oa, *ob);
  }
  // Documents compare pair by pair, key before value; when one is a prefix of the other the
  // shorter sorts first, so {a: 1} < {a: 1, b: 2}.
  if (auto da = a.AsDocument(), db = b.AsDocument(); da && db) {
    auto ia = da->begin(), ib = db->begin();
    for (; ia != da->end() && ib != db->end(); ++ia, ++ib) {
      if (int r = Three(ia->key, ib->key); r != 0) return r;
      if (int r = CompareValues(ia->value, ib->value); r != 0) return r;
    }
    return Three(da->size(), db->size());
  }
  if (auto aa = a.AsArray(), ab = b.AsArray(); aa && ab) {
    for (size_t i = 0; i < aa->size() && i < ab->size(); ++i) {
      if (int r = CompareValues((*aa)[i], (*ab)[i]); r != 0) return r;
    }
    return Three(aa->size(), ab->size());
  }
  if (auto ba = a.Get<vexo::bson::Binary>(), bb = b.Get<vexo::bson::Binary>(); ba && bb) {
    return Three(std::pair(ba->subtype, ba->data), std::pair(bb->subtype, bb->data));
  }
  // Same-rank values with no branch above, such as two nulls, MinKeys or regexes, compare equal.
  return 0;
}

// Without a $query document the whole query is the filter and the sort is empty; with one, other
// wrapper keys besides $orderby are dropped.
void SplitQuery(const Document& query, Document* filter, Document* orderby) {
  const Value* wrapped = query.Find("$query");
  if (wrapped == nullptr || wrapped->AsDocument() == nullptr) {
    *filter = query;
    *orderby = Document();
    return;
  }
  *filter = *wrapped->AsDocument();
  const Value* sort = query.Find("$orderby");
  *orderby = sort != nullptr && sort->AsDocument() != nullptr ? *sort->AsDocument() : Document();
}

// Every filter key must hold, so an empty filter matches every document.
bool Matches(const Document& document, const Document& filter) {
  for (const auto& [key, wanted] : filter) {
    const Value* field = Lookup(document, key);
    if (IsOperatorDocument(wanted)) {
      if (!MatchOperators(field, *wanted.AsDocument())) return false;
      continue;
    }
    // A missing field matches only an explicit null: {x: null} matches a document without x.
    if (field == nullptr) {
      if (!wanted.IsNull()) return false;
      continue;
    }
    if (!Comparable(*field, wanted) || CompareValues(*field, wanted) != 0) return false;
  }
  return true;
}

// stable_sort keeps the incoming order among documents that tie on every sort key.
void SortDocuments(std::vector<Document>& documents, const Document& orderby) {
  if (orderby.empty()) return;
  const auto& first = *orderby.begin();
  // $natural is honoured only as the first key, and the rest of orderby is then ignored; a
  // negative value reverses the vector as given.
  if (first.key == "$natural") {
    if (first.value.AsInt64().value_or(1) < 0) std::reverse(documents.begin(), documents.end());
    return;
  }
  std::stable_sort(documents.begin(), documents.end(), [&](const Document& a, const Document& b) {
    for (const auto& [key, direction] : orderby) {
      // Missing fields sort as null, so in ascending order they come before numbers and strings.
      static const Value kNull;
      const Value* va = Lookup(a, key);
      const Value* vb = Lookup(b, key);
      int c = CompareValues(va ? *va : kNull, vb ? *vb : kNull);
      // Any direction that is not a negative integer counts as ascending.
      if (direction.AsInt64().value_or(1) < 0) c = -c;
      if (c != 0) return c < 0;
    }
    return false;
  });
}

// The first pass picks the mode: any field other than _id switched on makes it an inclusion, else
// the fields switched off are excluded. A flag is on unless it is false or a zero integer.
Document Project(const Document& document, const Document& projection) {
  if (projection.empty()) return document;
  bool include_id = true;
  bool inclusion = false;
  for (const auto& [key, flag] : projection) {
    bool on = flag.AsBool().value_or(flag.AsInt64().value_or(1) != 0);
    if (key == "_id") {
      include_id = on;
    } else if (on) {
      inclusion = true;
    }
  }
  Document out;
  for (const auto& [key, value] : document) {
    const Value* flag = projection.Find(key);
    bool on = flag != nullptr && flag->AsBool().value_or(flag->AsInt64().value_or(1) != 0);
    bool keep;
    // _id stays unless projected off, in either mode: on {_id: 7, a: 1, b: 2}, both {a: 1} and {b:
    // 0} give {_id: 7, a: 1}.
    if (key == "_id") {
      keep = include_id;
    } else if (inclusion) {
      keep = on;
    } else {
      keep = flag == nullptr || on;
    }
    // Kept fields follow the document's order, not the projection's.
    if (keep) out.Append(key, value);
  }
  return out;
}

}  // namespace testsupport::fakedb
