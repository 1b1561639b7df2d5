#include "kube/patch/merge_patch.h"

#include <memory>

namespace kube {

JsonValue MergePatch(const JsonValue& target, const JsonValue& patch) {
  if (!patch.is_object()) return patch;
  JsonValue result = target.is_object() ? target : JsonValue::object();
  for (const auto& [key, value] : patch.items()) {
    if (value.is_null()) {
      result.erase(key);
    } else {
      auto it = result.find(key);
      result[key] = MergePatch(it == result.end() ? JsonValue() : *it, value);
    }
  }
  return result;
}

JsonValue CreateMergePatch(const JsonValue& original, const JsonValue& modified) {
  if (!original.is_object() || !modified.is_object()) return modified;
  JsonValue patch = JsonValue::object();
  for (const auto& [key, value] : original.items()) {
    if (!modified.contains(key)) patch[key] = nullptr;
  }
  for (const auto& [key, value] : modified.items()) {
    auto it = original.find(key);
    if (it == original.end()) {
      patch[key] = value;
    } else if (it->is_object() && value.is_object()) {
      JsonValue sub = CreateMergePatch(*it, value);
      if (!sub.empty()) patch[key] = std::move(sub);
    } else if (*it != value || it->type() != value.type()) {
      // Numbers compare by value across integer and float forms; a different JSON type (1 vs
      // 1.0 keeps equal, "1" vs 1 does not) is a change.
      if (!(it->is_number() && value.is_number() && *it == value)) patch[key] = value;
    }
  }
  return patch;
}

namespace {

// Drops the null members of every object inside a list, at any depth. Lists are replaced whole,
// so such a null deletes nothing: the API server leaves it out when it stores the list, and
// kubectl leaves it out of the patch. Null elements and objects emptied this way are values and
// stay, as they do there.
void dropNullMembersInList(JsonValue& v) {
  if (v.is_array()) {
    for (auto& e : v) dropNullMembersInList(e);
    return;
  }
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end();) {
    if (it->is_null()) {
      it = v.erase(it);
      continue;
    }
    dropNullMembersInList(*it);
    ++it;
  }
}

// Drops null members, and objects left empty by that, from the additions; inside lists only the
// null members go.
void keepChanges(JsonValue& v) {
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end();) {
    if (it->is_null()) {
      it = v.erase(it);
      continue;
    }
    if (it->is_object()) {
      bool was_empty = it->empty();
      keepChanges(*it);
      if (it->empty() && !was_empty) {
        it = v.erase(it);
        continue;
      }
    } else if (it->is_array()) {
      dropNullMembersInList(*it);
    }
    ++it;
  }
}

// Keeps only null members (and objects that hold one somewhere) of the deletions.
void keepDeletions(JsonValue& v) {
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end();) {
    if (it->is_null()) {
      ++it;
      continue;
    }
    if (it->is_object()) {
      keepDeletions(*it);
      if (!it->empty()) {
        ++it;
        continue;
      }
    }
    it = v.erase(it);
  }
}

bool hasConflicts(const JsonValue& left, const JsonValue& right) {
  if (left.is_object()) {
    if (!right.is_object()) return true;
    for (const auto& [key, lv] : left.items()) {
      auto it = right.find(key);
      if (it != right.end() && hasConflicts(lv, *it)) return true;
    }
    return false;
  }
  if (left.is_array()) {
    if (!right.is_array() || left.size() != right.size()) return true;
    for (size_t i = 0; i < left.size(); ++i) {
      if (hasConflicts(left[i], right[i])) return true;
    }
    return false;
  }
  return left != right;
}

support::Result<JsonValue> parseOrEmpty(std::string_view text, std::string_view what) {
  if (text.empty()) return JsonValue::object();
  auto v = ParseJson(text);
  if (!v) return support::Wrap(v.error(), what);
  return v;
}

}  // namespace

bool IsPreconditionFailed(const support::Error& err) {
  return err.As<PreconditionFailed>() != nullptr;
}

bool IsMergeConflict(const support::Error& err) { return err.As<MergeConflict>() != nullptr; }

support::Result<std::string> CreateThreeWayMergePatch(std::string_view original,
                                                      std::string_view modified,
                                                      std::string_view current) {
  auto orig = parseOrEmpty(original, "original");
  if (!orig) return orig.error();
  auto mod = parseOrEmpty(modified, "modified");
  if (!mod) return mod.error();
  auto cur = parseOrEmpty(current, "current");
  if (!cur) return cur.error();

  JsonValue additions = CreateMergePatch(*cur, *mod);
  keepChanges(additions);
  JsonValue deletions = CreateMergePatch(*orig, *mod);
  keepDeletions(deletions);

  if (hasConflicts(additions, deletions)) {
    return support::Error("patch conflict: the changes and the deletions disagree on a member",
                          std::make_shared<MergeConflict>());
  }
  JsonValue patch = MergePatch(deletions, additions);
  // MergePatch drops nulls of its own patch argument only; the deletions' nulls stay, which is
  // what we send.

  if (patch.is_object()) {
    auto precondition = [](std::string_view what) {
      return support::Error(std::string("precondition failed for: ") + std::string(what),
                            std::make_shared<PreconditionFailed>());
    };
    if (patch.contains("apiVersion")) return precondition("apiVersion");
    if (patch.contains("kind")) return precondition("kind");
    auto meta = patch.find("metadata");
    if (meta != patch.end() && meta->is_object() && meta->contains("name")) {
      return precondition("metadata.name");
    }
  }
  return EncodeJson(patch);
}

}  // namespace kube
