#pragma once

// Updates: operator documents ($set $unset $inc $mul $max $min
// $setOnInsert $rename $push $addToSet $pull $pop $currentDate), replacement
// documents, and aggregation pipelines ($set/$addFields, $unset, $project,
// $replaceWith/$replaceRoot). The constructor validates (FailedToParse for an
// unknown operator, ConflictingUpdateOperators for overlapping paths); Apply
// throws ImmutableField when _id would change, TypeMismatch and PathNotViable
// for impossible operations. Immutable after construction.

#include <string>
#include <vector>

#include "docstore/value.h"

namespace brivantelo::docstore {

class Update {
 public:
  explicit Update(const Value& spec);

  bool is_replacement() const { return kind_ == Kind::kReplacement; }

  // Applies the update to doc. is_insert: the document is being created by an
  // upsert ($setOnInsert applies).
  void Apply(Document* doc, bool is_insert) const;

  // The document an upsert inserts for this query: the query's equality
  // predicates (only _id for a replacement), then the update, then a new
  // ObjectId when no _id was given. _id always comes first.
  Document Upserted(const Document& query) const;

 private:
  enum class Kind { kReplacement, kOperators, kPipeline };
  struct Op {
    std::string name;
    std::string path_text;
    std::vector<std::string> path;
    Value arg;
  };
  Kind kind_ = Kind::kOperators;
  Document replacement_;
  std::vector<Op> ops_;
  std::vector<Document> stages_;
};

// Applies one document-wise pipeline stage ($set, $addFields, $unset,
// $project, $replaceWith, $replaceRoot) to doc; throws InvalidOptions (72)
// for any other stage.
void ApplyTransformStage(const Field& stage, Document* doc);

// Moves _id to the front of doc (BSON documents the server stores and
// returns begin with _id).
void IdFirst(Document* doc);

}  // namespace brivantelo::docstore
