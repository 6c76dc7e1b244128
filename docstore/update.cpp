/*
 * Turns an update specification into one of three stored forms, a replacement document, a list of
 * field operators or a list of pipeline stages, and applies that form to documents in memory. The
 * constructor rejects what it can judge from the specification alone, and errors that depend on a
 * document or on a stage's arguments surface when the update runs. Apply edits the document in
 * place, so an exception part-way leaves earlier changes in it. It also guards the _id of an
 * existing document, while Upserted builds a new one from a query and runs the same Apply in
 * insert mode.
 */
#include "docstore/update.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "docstore/errors.h"
#include "docstore/expression.h"
#include "docstore/index_key.h"
#include "docstore/numbers.h"
#include "docstore/query.h"

namespace brivantelo::docstore {

// Rotating moves _id to the front and keeps the order of the rest: a, b, _id, c becomes _id, a, b,
// c.
void IdFirst(Document* doc) {
  auto it = std::find_if(doc->begin(), doc->end(), [](const Field& f) { return f.key == "_id"; });
  if (it == doc->end() || it == doc->begin()) return;
  std::rotate(doc->begin(), it, it + 1);
}

namespace {

// The constructor accepts only these names. ApplyOp sends whatever it does not handle itself to
// ApplyArrayOp, so a new operator needs an entry here and a branch in one of the two.
constexpr std::string_view kOperators[] = {
    "$set",    "$unset", "$inc",      "$mul",  "$max", "$min",        "$setOnInsert",
    "$rename", "$push",  "$addToSet", "$pull", "$pop", "$currentDate"};

// Compares whole path parts, so a.b is a prefix of a.b.c but a is not a prefix of ab. Equal paths
// count as prefixes of each other.
bool IsPrefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() > b.size()) return false;
  return std::equal(a.begin(), a.end(), b.begin());
}

std::string IdText(const Document& doc) {
  const Value* id = Find(doc, "_id");
  return id != nullptr ? "{_id: " + ToText(*id) + "}" : "{}";
}

void CheckedPath(const std::string& text, std::vector<std::string>* out) {
  *out = SplitPath(text);
  for (const auto& part : *out) {
    if (part.empty()) Throw(ErrorCode::kEmptyFieldName, "An empty update path is not valid.");
    // "$" and "$[]" are exempt here only so that they reach the next check, which rejects them
    // with the message about positional updates.
    if (part[0] == '$' && part != "$" && part != "$[]") {
      Throw(ErrorCode::kBadValue, "The dollar ($) prefixed field '" + part + "' in '" + text +
                                      "' is not valid for storage.");
    }
    if (part == "$" || part.starts_with("$["))
      Throw(ErrorCode::kBadValue, "positional updates are not supported: " + text);
  }
}

void ApplyProject(const Value& arg, Document* doc) {
  if (!arg.IsDoc() || arg.doc.empty())
    Throw(ErrorCode::kBadValue, "$project stage must be a non-empty object");
  bool plain = std::all_of(arg.doc.begin(), arg.doc.end(), [](const Field& f) {
    return f.value.IsNumber() || f.value.type == Type::kBool;
  });
  // Numbers and booleans alone form an ordinary projection. A single expression among the values
  // sends the whole stage down the path below, which builds a new document while expressions still
  // read the old one.
  if (plain) {
    *doc = Projection(arg.doc).Apply(*doc);
    return;
  }
  Document out;
  // _id is carried over unless a number or boolean turns it off. An _id given as an expression
  // leaves this true, so the old value is copied first and stays if the expression yields nothing.
  bool keep_id = true;
  if (const Value* id = Find(arg.doc, "_id");
      id != nullptr && (id->IsNumber() || id->type == Type::kBool)) {
    keep_id = id->Truthy();
  }
  if (keep_id) {
    if (const Value* id = Find(*doc, "_id")) out.push_back(Field{"_id", *id});
  }
  for (const auto& f : arg.doc) {
    // The flag was dealt with above; without this skip, _id: 0 would hit the exclusion error
    // below.
    if (f.key == "_id" && (f.value.IsNumber() || f.value.type == Type::kBool)) continue;
    std::vector<std::string> path = SplitPath(f.key);
    if (f.value.IsNumber() || f.value.type == Type::kBool) {
      if (!f.value.Truthy())
        Throw(ErrorCode::kProjectionExclusionInInclusion,
              "Cannot do exclusion on field " + f.key + " in inclusion projection");
      if (const Value* v = GetPath(*doc, path)) SetPath(&out, path, *v);
      continue;
    }
    auto v = Evaluate(f.value, *doc);
    if (v) SetPath(&out, path, std::move(*v));
  }
  *doc = std::move(out);
}

}  // namespace

void ApplyTransformStage(const Field& stage, Document* doc) {
  const std::string& name = stage.key;
  const Value& arg = stage.value;
  if (name == "$set" || name == "$addFields") {
    if (!arg.IsDoc()) Throw(ErrorCode::kUpdateStageNotObject, name + " stage must be an object");
    // All expressions in the stage read this copy, not the fields already written. With a = 1 and
    // b = 2, setting a from b and b from a swaps them to 2 and 1.
    const Document before = *doc;
    for (const auto& f : arg.doc) {
      std::vector<std::string> path;
      CheckedPath(f.key, &path);
      auto v = Evaluate(f.value, before);
      if (v) {
        SetPath(doc, path, std::move(*v));
      } else {
        // An expression without a value removes the field instead of leaving the old value.
        UnsetPath(doc, path);
      }
    }
  } else if (name == "$unset") {
    // Names are gathered first, so a non-string element throws before any field has been removed.
    std::vector<std::string> fields;
    if (arg.IsString()) {
      fields.push_back(arg.s);
    } else if (arg.IsArray() && !arg.arr.empty()) {
      for (const auto& e : arg.arr) {
        if (!e.IsString())
          Throw(ErrorCode::kUnsetStageNotString,
                "$unset stage must be a string or an array containing only string values");
        fields.push_back(e.s);
      }
    } else {
      Throw(ErrorCode::kUnsetStageEmpty,
            "$unset stage must be a string or an array with at least one field");
    }
    for (const auto& f : fields) {
      std::vector<std::string> path;
      CheckedPath(f, &path);
      UnsetPath(doc, path);
    }
  } else if (name == "$project") {
    ApplyProject(arg, doc);
  } else if (name == "$replaceWith" || name == "$replaceRoot") {
    // $replaceWith holds the expression directly, while $replaceRoot wraps it in newRoot.
    const Value* expr = &arg;
    if (name == "$replaceRoot") {
      expr = arg.IsDoc() ? Find(arg.doc, "newRoot") : nullptr;
      if (expr == nullptr) {
        Throw(ErrorCode::kReplaceRootWithoutNewRoot,
              "no newRoot specified for the $replaceRoot stage");
      }
    }
    auto v = Evaluate(*expr, *doc);
    if (!v || !v->IsDoc())
      Throw(ErrorCode::kReplacementNotObject, "'replacement document' must evaluate to an object");
    *doc = std::move(v->doc);
  } else {
    Throw(ErrorCode::kInvalidOptions, "stage " + name + " is not allowed here");
  }
}

// The shape picks the form: an array is a pipeline, an object whose first key starts with $ is a
// set of operators, and any other object, even an empty one, is a replacement.
Update::Update(const Value& spec) {
  if (spec.IsArray()) {
    kind_ = Kind::kPipeline;
    for (const auto& stage : spec.arr) {
      // Apply reads only the front field of a stage, so exactly one must be present.
      if (!stage.IsDoc() || stage.doc.size() != 1) {
        Throw(ErrorCode::kStageNotOneField,
              "A pipeline stage object must contain exactly one field.");
      }
      const std::string& name = stage.doc.front().key;
      if (name != "$set" && name != "$addFields" && name != "$unset" && name != "$project" &&
          name != "$replaceWith" && name != "$replaceRoot") {
        Throw(ErrorCode::kInvalidOptions, name + " is not allowed to be used within an update");
      }
      stages_.push_back(stage.doc);
    }
    return;
  }
  if (!spec.IsDoc())
    Throw(ErrorCode::kFailedToParse, "Update argument must be either an object or an array");
  // Only the first key decides, so a mix of the two styles fails either way: a later $ key is
  // refused in a replacement, and a later plain key is an unknown modifier.
  if (spec.doc.empty() || spec.doc.front().key.empty() || spec.doc.front().key[0] != '$') {
    kind_ = Kind::kReplacement;
    for (const auto& f : spec.doc) {
      if (!f.key.empty() && f.key[0] == '$') {
        Throw(ErrorCode::kBadValue,
              "The dollar ($) prefixed field '" + f.key +
                  "' is not allowed in the context of an update's replacement document.");
      }
    }
    replacement_ = spec.doc;
    return;
  }
  kind_ = Kind::kOperators;
  for (const auto& f : spec.doc) {
    if (std::find(std::begin(kOperators), std::end(kOperators), f.key) == std::end(kOperators)) {
      Throw(
          ErrorCode::kFailedToParse,
          "Unknown modifier: " + f.key +
              ". Expected a valid update modifier or pipeline-style update specified as an array");
    }
    if (!f.value.IsDoc()) {
      Throw(ErrorCode::kFailedToParse,
            "Modifiers operate on fields but we found type " + ToText(f.value) +
                " instead. For example: {$mod: {<field>: ...}} not {$set: " + ToText(f.value) +
                "}");
    }
    // Each target becomes its own operation: {$set: {a: 1, b: 2}} stores two, and an operator with
    // an empty object stores none.
    for (const auto& target : f.value.doc) {
      Op op{f.key, target.key, {}, target.value};
      CheckedPath(target.key, &op.path);
      if ((f.key == "$inc" || f.key == "$mul") && !target.value.IsNumber()) {
        Throw(ErrorCode::kTypeMismatch,
              "Cannot " + std::string(f.key == "$inc" ? "increment" : "multiply") +
                  " with non-numeric argument: {" + target.key + ": " + ToText(target.value) + "}");
      }
      if (f.key == "$rename" && !target.value.IsString()) {
        Throw(ErrorCode::kBadValue, "The 'to' field for $rename must be a string: " + target.key +
                                        ": " + ToText(target.value));
      }
      ops_.push_back(std::move(op));
    }
  }
  // $rename touches two places, so its destination joins the conflict check too. Checking that
  // path here lets ApplyOp split it later without checking again.
  std::vector<std::pair<std::vector<std::string>, std::string>> paths;
  for (const auto& op : ops_) {
    paths.emplace_back(op.path, op.path_text);
    if (op.name == "$rename") {
      std::vector<std::string> to;
      CheckedPath(op.arg.s, &to);
      paths.emplace_back(to, op.arg.s);
    }
  }
  // IsPrefix works in one direction, so both orders of each pair are tried. Targets a and a.b
  // conflict, and so do two operators on the same path.
  for (size_t a = 0; a < paths.size(); ++a) {
    for (size_t b = 0; b < paths.size(); ++b) {
      if (a != b && IsPrefix(paths[a].first, paths[b].first)) {
        Throw(ErrorCode::kConflictingUpdateOperators, "Updating the path '" + paths[b].second +
                                                          "' would create a conflict at '" +
                                                          paths[a].second + "'");
      }
    }
  }
}

namespace {

// Edits a copy of the array and writes it back at the end. A missing field starts as an empty
// array for $push and $addToSet, whereas $pull and $pop return without creating it.
void ApplyArrayOp(const std::string& name, const std::vector<std::string>& path,
                  const std::string& path_text, const Value& arg, Document* doc) {
  const Value* cur = GetPath(*doc, path);
  if (cur != nullptr && !cur->IsArray()) {
    Throw(ErrorCode::kBadValue, "The field '" + path_text + "' must be an array but is of type " +
                                    ToText(*cur) + " in document " + IdText(*doc));
  }
  Value arr = cur != nullptr ? *cur : Value::Arr({});
  if (name == "$push" || name == "$addToSet") {
    std::vector<Value> items;
    // Without $each the argument is one element, so pushing [1, 2] appends a single nested array.
    const Value* each = arg.IsDoc() ? Find(arg.doc, "$each") : nullptr;
    if (each != nullptr) {
      if (!each->IsArray()) Throw(ErrorCode::kBadValue, "The argument to $each must be an array");
      items = each->arr;
    } else {
      items.push_back(arg);
    }
    for (auto& item : items) {
      // The comparison runs against the growing array, so repeats within $each collapse too: [1]
      // with 2, 2, 1 becomes [1, 2].
      if (name == "$addToSet" && std::any_of(arr.arr.begin(), arr.arr.end(), [&](const Value& e) {
            return Compare(e, item) == 0;
          })) {
        continue;
      }
      arr.arr.push_back(std::move(item));
    }
    // The slice is taken after appending. [1, 2, 3] plus 4 and 5 with $slice -3 keeps [3, 4, 5],
    // with 2 keeps [1, 2], and with 0 empties the array.
    if (each != nullptr && name == "$push") {
      if (const Value* slice = Find(arg.doc, "$slice")) {
        int64_t n = 0;
        if (!slice->AsInt64(&n)) Throw(ErrorCode::kBadValue, "$slice must be a whole number");
        auto size = static_cast<int64_t>(arr.arr.size());
        if (n >= 0 && n < size) arr.arr.resize(static_cast<size_t>(n));
        if (n < 0 && n > -size) arr.arr.erase(arr.arr.begin(), arr.arr.end() + n);
      }
    }
  } else if (name == "$pull") {
    if (cur == nullptr) return;
    // A non-empty object is a condition; anything else, including an empty object, removes the
    // elements equal to it.
    bool condition = arg.IsDoc() && !arg.doc.empty();
    std::unique_ptr<Matcher> matcher;
    if (condition) {
      // Matcher works on documents but elements may be scalars, so each element is wrapped as
      // field v and the condition is rewritten to suit: {$gte: 5} becomes {v: {$gte: 5}}, and {x:
      // 1} becomes {"v.x": 1}.
      bool ops = arg.doc.front().key[0] == '$';
      Document filter;
      if (ops) {
        filter.push_back(Field{"v", arg});
      } else {
        for (const auto& f : arg.doc) filter.push_back(Field{"v." + f.key, f.value});
      }
      matcher = std::make_unique<Matcher>(filter, nullptr);
    }
    std::erase_if(arr.arr, [&](const Value& e) {
      if (matcher != nullptr) {
        Document wrapped{Field{"v", e}};
        return matcher->Matches(wrapped);
      }
      return Compare(e, arg) == 0;
    });
  } else if (name == "$pop") {
    if (cur == nullptr || arr.arr.empty()) return;
    // Zero and positive numbers remove the last element, negative ones the first.
    if (arg.AsDouble() >= 0) {
      arr.arr.pop_back();
    } else {
      arr.arr.erase(arr.arr.begin());
    }
  }
  SetPath(doc, path, std::move(arr));
}

constexpr auto kUpdateDigits = DoubleToDecimal::kRound15Digits;

void ApplyOp(const std::string& name, const std::vector<std::string>& path,
             const std::string& path_text, const Value& arg, Document* doc, bool is_insert) {
  if (name == "$set") {
    SetPath(doc, path, arg);
  } else if (name == "$setOnInsert") {
    if (is_insert) SetPath(doc, path, arg);
  } else if (name == "$unset") {
    UnsetPath(doc, path);
  } else if (name == "$inc" || name == "$mul") {
    const Value* cur = GetPath(*doc, path);
    // A missing field counts as zero, so $inc stores the argument itself and $mul stores the
    // product of zero and the argument.
    if (cur == nullptr) {
      SetPath(doc, path,
              name == "$inc" ? arg : MultiplyNumbers(Value::Int32(0), arg, kUpdateDigits));
      return;
    }
    if (!cur->IsNumber()) {
      Throw(ErrorCode::kTypeMismatch, "Cannot apply " + name + " to a value of non-numeric type. " +
                                          IdText(*doc) + " has the field '" + path.back() +
                                          "' of non-numeric type " + ToText(*cur));
    }
    SetPath(doc, path,
            name == "$inc" ? AddNumbers(*cur, arg, kUpdateDigits)
                           : MultiplyNumbers(*cur, arg, kUpdateDigits));
  } else if (name == "$max" || name == "$min") {
    const Value* cur = GetPath(*doc, path);
    if (cur == nullptr) {
      SetPath(doc, path, arg);
      return;
    }
    int c = Compare(arg, *cur);
    // A tie writes nothing, so the existing value stays when both compare equal.
    if (name == "$max" ? c > 0 : c < 0) SetPath(doc, path, arg);
  } else if (name == "$rename") {
    const Value* cur = GetPath(*doc, path);
    if (cur == nullptr) return;
    // The value must be copied before UnsetPath, because cur points into the document being
    // changed.
    Value moved = *cur;
    UnsetPath(doc, path);
    std::vector<std::string> to = SplitPath(arg.s);
    SetPath(doc, to, std::move(moved));
  } else if (name == "$currentDate") {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    bool timestamp = arg.IsDoc() && Find(arg.doc, "$type") != nullptr &&
                     Find(arg.doc, "$type")->IsString() && Find(arg.doc, "$type")->s == "timestamp";
    Value v = Value::Date(ms);
    if (timestamp) {
      v.type = Type::kTimestamp;
      // Whole seconds go in the upper 32 bits and a fixed 1 in the lower: 5999 ms gives 5 << 32 |
      // 1, or 21474836481.
      v.i = static_cast<int64_t>(static_cast<uint64_t>(ms / 1000) << 32 | 1);
    }
    SetPath(doc, path, std::move(v));
  } else {
    ApplyArrayOp(name, path, path_text, arg, doc);
  }
}

}  // namespace

void Update::Apply(Document* doc, bool is_insert) const {
  const Value* old_id_ptr = Find(*doc, "_id");
  std::optional<Value> old_id;
  // Copied rather than kept as a pointer, since the steps below rewrite the document it points
  // into.
  if (old_id_ptr != nullptr) old_id = *old_id_ptr;
  switch (kind_) {
    case Kind::kReplacement: {
      // This has to be tested before the rebuild, which puts the old _id back and would hide the
      // difference from the final check.
      if (const Value* new_id = Find(replacement_, "_id");
          new_id != nullptr && old_id && !is_insert && Compare(*new_id, *old_id) != 0) {
        Throw(ErrorCode::kImmutableField,
              "After applying the update, the (immutable) field '_id' was found to have been "
              "altered to _id: " +
                  ToText(*new_id));
      }
      Document out;
      if (old_id) out.push_back(Field{"_id", *old_id});
      for (const auto& f : replacement_) {
        if (f.key == "_id" && old_id) continue;
        out.push_back(f);
      }
      *doc = std::move(out);
      break;
    }
    case Kind::kOperators:
      for (const auto& op : ops_) ApplyOp(op.name, op.path, op.path_text, op.arg, doc, is_insert);
      break;
    case Kind::kPipeline:
      for (const auto& stage : stages_) ApplyTransformStage(stage.front(), doc);
      // A stage that drops _id ($replaceWith, $project: {_id: 0}) leaves
      // the document's identity alone; only changing it is refused.
      if (old_id && Find(*doc, "_id") == nullptr) doc->insert(doc->begin(), Field{"_id", *old_id});
      break;
  }
  // Catches operators and pipeline stages that changed or removed _id. Inserts are exempt, as are
  // documents that had no _id to begin with.
  if (old_id && !is_insert) {
    const Value* new_id = Find(*doc, "_id");
    if (new_id == nullptr || IdKey(*new_id) != IdKey(*old_id)) {
      Throw(ErrorCode::kImmutableField,
            "Performing an update on the path '_id' would modify the immutable field '_id'");
    }
  }
}

// A replacement takes only _id from the query, while other forms start from all its equality
// values. If the query seeds _id 7 and a 1, replacing with {b: 2} gives {_id: 7, b: 2}, and {$set:
// {b: 2}} gives {_id: 7, a: 1, b: 2}.
Document Update::Upserted(const Document& query) const {
  Document seed;
  if (kind_ == Kind::kReplacement) {
    Document eq;
    Matcher::EqualitySeed(query, &eq);
    if (const Value* id = Find(eq, "_id")) seed.push_back(Field{"_id", *id});
  } else {
    Matcher::EqualitySeed(query, &seed);
  }
  Apply(&seed, true);
  // An id is generated only after Apply, so one supplied by the query or the update takes
  // precedence.
  if (Find(seed, "_id") == nullptr) seed.insert(seed.begin(), Field{"_id", NewObjectId()});
  // The update may have added _id behind other fields.
  IdFirst(&seed);
  return seed;
}

}  // namespace brivantelo::docstore
