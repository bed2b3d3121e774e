// Evaluation: applies schema nodes to an instance and builds the error tree, locating
// every error by the instance path kept on the stack.
#include "jsonschema/evaluator.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <unordered_map>

#include "jsonschema/node.h"
#include "jsonschema/uri.h"
#include "jsonschema/values.h"

namespace kestal::jsonschema::detail {

using nlohmann::json;

namespace {

using Errors = std::vector<ValidationError>;

// Evaluation recurses once per nested application, up to Schema::kMaxDepth levels. A level
// takes a few hundred bytes of stack in a normal build but about 7 KB under AddressSanitizer
// (2048 levels: some 14 MB, past the usual 8 MB), so it runs on a thread of its own whose
// stack fits the bound in any build. Untouched stack pages cost no memory.
constexpr size_t kEvaluationStack = size_t{64} << 20;

void* RunTask(void* task) {
  (*static_cast<const std::function<void()>*>(task))();
  return nullptr;
}

/// Runs `task` on a thread with a kEvaluationStack stack and waits for it; runs it here
/// when no such thread can be made. An exception comes back to the caller.
void RunOnEvaluationStack(const std::function<void()>& task) {
  std::exception_ptr failure;
  const std::function<void()> guarded = [&] {
    try {
      task();
    } catch (...) {
      failure = std::current_exception();
    }
  };
  pthread_attr_t attr;
  pthread_t thread;
  bool started = false;
  if (::pthread_attr_init(&attr) == 0) {
    started = ::pthread_attr_setstacksize(&attr, kEvaluationStack) == 0 &&
              ::pthread_create(&thread, &attr, RunTask,
                               const_cast<std::function<void()>*>(&guarded)) == 0;
    ::pthread_attr_destroy(&attr);
  }
  if (started) {
    ::pthread_join(thread, nullptr);
  } else {
    guarded();
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

// An instance location as a chain of frames on the stack; rendered only for errors.
struct Path {
  const Path* parent = nullptr;
  const std::string* key = nullptr;  // null for an array index
  size_t index = 0;
};

std::string Pointer(const Path* path) {
  std::vector<const Path*> chain;
  for (const Path* p = path; p != nullptr; p = p->parent) {
    chain.push_back(p);
  }
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    out += '/';
    out += (*it)->key != nullptr ? EscapeToken(*(*it)->key) : std::to_string((*it)->index);
  }
  return out;
}

void PrefixMessages(Errors& errors, const std::string& prefix) {
  for (ValidationError& e : errors) {
    e.message = prefix + e.message;
    PrefixMessages(e.causes, prefix);
  }
}

class Validator {
 public:
  explicit Validator(const Schema::Compiled& compiled) : c_(compiled) {}

  // Applies schema node `id` to `v`. With `out` null it only decides validity and stops
  // at the first failure; otherwise it records every failed keyword into `out`.
  bool Apply(int id, const json& v, const Path* path, Errors* out, int depth) const {
    const Node& n = c_.nodes[static_cast<size_t>(id)];
    if (n.boolean == 1) {
      return true;
    }
    if (n.boolean == 0) {
      if (out != nullptr) {
        Add(out, n, "", path, "no value is allowed here");
      }
      return false;
    }
    if (depth > Schema::kMaxDepth) {
      Add(out, n, "", path, "too deeply nested to validate");
      return false;
    }
    bool ok = true;
    // In the checking mode the first failure decides; otherwise collect them all.
#define KESTAL_SCHEMA_FAILED() \
  do {                         \
    ok = false;                \
    if (out == nullptr) {      \
      return false;            \
    }                          \
  } while (false)
    if (n.ref >= 0 && !Apply(n.ref, v, path, out, depth + 1)) {
      KESTAL_SCHEMA_FAILED();
    }
    if (!CheckValue(n, v, path, out)) {
      KESTAL_SCHEMA_FAILED();
    }
    if (v.is_object() && !ApplyObject(n, v, path, out, depth)) {
      KESTAL_SCHEMA_FAILED();
    }
    if (v.is_array() && !ApplyArray(n, v, path, out, depth)) {
      KESTAL_SCHEMA_FAILED();
    }
    if (!ApplyLogic(n, v, path, out, depth)) {
      KESTAL_SCHEMA_FAILED();
    }
#undef KESTAL_SCHEMA_FAILED
    return ok;
  }

 private:
  static void Add(Errors* out, const Node& n, std::string_view keyword, const Path* path,
                  std::string message, Errors causes = {}) {
    if (out == nullptr) {
      return;
    }
    std::string kw(n.location);
    if (!keyword.empty()) {
      kw += "/";
      kw += keyword;
    }
    out->push_back({Pointer(path), std::move(kw), std::move(message), std::move(causes)});
  }

  // Keywords that look at the value itself: type, const, enum, numbers, strings.
  bool CheckValue(const Node& n, const json& v, const Path* path, Errors* out) const {
    bool ok = true;
    // `message` makes the text; a verdict (no `out`) never spends time on it.
    auto fail = [&](std::string_view keyword, auto&& message) {
      ok = false;
      if (out != nullptr) {
        Add(out, n, keyword, path, message());
      }
      return out == nullptr;
    };
    if (n.types != 0) {
      uint8_t bit = 0;
      switch (v.type()) {
        case json::value_t::null:
          bit = kNull;
          break;
        case json::value_t::boolean:
          bit = kBoolean;
          break;
        case json::value_t::object:
          bit = kObject;
          break;
        case json::value_t::array:
          bit = kArray;
          break;
        case json::value_t::string:
          bit = kString;
          break;
        default:
          bit = IsInteger(v) ? (kNumber | kInteger) : kNumber;
      }
      if ((n.types & bit) == 0) {
        const bool stop = fail("type", [&] {
          std::string want;
          for (const auto& [name, b] : kTypeNames) {
            if ((n.types & b) != 0) {
              want += (want.empty() ? "" : " or ") + std::string(name);
            }
          }
          return "expected " + want + ", but got " + TypeName(v);
        });
        if (stop) {
          return false;
        }
      }
    }
    if (n.const_value && !(*n.const_value == v)) {
      if (fail("const", [&] { return "value must be " + Show(*n.const_value); })) {
        return false;
      }
    }
    if (n.has_enum && !InEnum(n, v)) {
      const bool stop = fail("enum", [&] {
        const size_t count = n.enum_only_strings ? n.enum_strings.size() : n.enum_values.size();
        if (count > kMaxListed) {
          return "value must be one of the " + std::to_string(count) + " listed values";
        }
        std::string message = "value must be one of ";
        for (size_t i = 0; i < count; ++i) {
          message += (i > 0 ? ", " : "") +
                     Show(n.enum_only_strings ? json(n.enum_strings[i]) : n.enum_values[i]);
        }
        return message;
      });
      if (stop) {
        return false;
      }
    }
    if (v.is_number()) {
      if (n.multiple_of && !IsMultipleOf(v, *n.multiple_of)) {
        if (fail("multipleOf",
                 [&] { return Show(v) + " is not a multiple of " + Show(*n.multiple_of); })) {
          return false;
        }
      }
      const struct {
        const std::optional<json>& bound;
        const char* keyword;
        const char* relation;
        bool (*holds)(int);
      } bounds[] = {
          {n.minimum, "minimum", ">=", [](int c) { return c >= 0; }},
          {n.maximum, "maximum", "<=", [](int c) { return c <= 0; }},
          {n.exclusive_minimum, "exclusiveMinimum", ">", [](int c) { return c > 0; }},
          {n.exclusive_maximum, "exclusiveMaximum", "<", [](int c) { return c < 0; }},
      };
      for (const auto& b : bounds) {
        if (b.bound && !b.holds(CompareNumbers(v, *b.bound))) {
          if (fail(b.keyword, [&] {
                return std::string("must be ") + b.relation + " " + Show(*b.bound) + " but found " +
                       Show(v);
              })) {
            return false;
          }
        }
      }
    }
    if (v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      if (n.min_length || n.max_length) {
        const size_t len = CodePoints(s);
        if (n.min_length && len < *n.min_length) {
          if (fail("minLength", [&] {
                return "length must be >= " + std::to_string(*n.min_length) + ", but got " +
                       std::to_string(len);
              })) {
            return false;
          }
        }
        if (n.max_length && len > *n.max_length) {
          if (fail("maxLength", [&] {
                return "length must be <= " + std::to_string(*n.max_length) + ", but got " +
                       std::to_string(len);
              })) {
            return false;
          }
        }
      }
      if (n.pattern) {
        const LazyPattern::Found found = n.pattern->Search(s);
        if (found == LazyPattern::Found::kInvalid) {
          // A broken schema fails every value that reaches the pattern, never passes it.
          if (fail("pattern", [&] { return n.pattern->error(); })) {
            return false;
          }
        } else if (found == LazyPattern::Found::kNoMatch) {
          if (fail("pattern", [&] {
                return "'" + Truncated(s) + "' does not match pattern '" + n.pattern->source() +
                       "'";
              })) {
            return false;
          }
        }
      }
    }
    return ok;
  }

  static bool InEnum(const Node& n, const json& v) {
    if (n.enum_only_strings) {
      return v.is_string() && std::binary_search(n.enum_sorted.begin(), n.enum_sorted.end(),
                                                 std::string_view(v.get_ref<const std::string&>()));
    }
    return std::any_of(n.enum_values.begin(), n.enum_values.end(),
                       [&](const json& e) { return e == v; });
  }

  bool ApplyObject(const Node& n, const json& v, const Path* path, Errors* out, int depth) const {
    bool ok = true;
    auto failed = [&] {
      ok = false;
      return out == nullptr;
    };
    if (!n.required.empty()) {
      std::vector<std::string> missing;
      for (const std::string& name : n.required) {
        if (!v.contains(name)) {
          missing.push_back(name);
          if (out == nullptr) {
            return false;
          }
        }
      }
      if (!missing.empty()) {
        // The exact wording matters to callers that match on the listed names.
        std::string message = missing.size() == 1 ? "missing property: " : "missing properties: ";
        for (size_t i = 0; i < missing.size(); ++i) {
          message += (i > 0 ? ", '" : "'") + missing[i] + "'";
        }
        Add(out, n, "required", path, std::move(message));
        ok = false;
      }
    }
    if (n.min_properties && v.size() < *n.min_properties) {
      if (out == nullptr) {
        return false;
      }
      Add(out, n, "minProperties", path,
          "must have at least " + std::to_string(*n.min_properties) + " properties, but has " +
              std::to_string(v.size()));
      if (failed()) {
        return false;
      }
    }
    if (n.max_properties && v.size() > *n.max_properties) {
      if (out == nullptr) {
        return false;
      }
      Add(out, n, "maxProperties", path,
          "must have at most " + std::to_string(*n.max_properties) + " properties, but has " +
              std::to_string(v.size()));
      if (failed()) {
        return false;
      }
    }
    const bool closed =
        n.additional >= 0 && c_.nodes[static_cast<size_t>(n.additional)].boolean == 0;
    if (!n.properties.empty() || !n.pattern_properties.empty() || n.additional >= 0) {
      std::vector<std::string> extra;
      for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& key = it.key();
        const Path child{path, &key, 0};
        bool matched = false;
        if (auto p = n.properties.find(key); p != n.properties.end()) {
          matched = true;
          if (!Apply(p->second, it.value(), &child, out, depth + 1) && failed()) {
            return false;
          }
        }
        for (const auto& [pattern, sub] : n.pattern_properties) {
          const LazyPattern::Found found = pattern->Search(key);
          if (found == LazyPattern::Found::kInvalid) {
            if (out == nullptr) {
              return false;
            }
            Add(out, n, "patternProperties", path, pattern->error());
            if (failed()) {
              return false;
            }
          } else if (found == LazyPattern::Found::kMatch) {
            matched = true;
            if (!Apply(sub, it.value(), &child, out, depth + 1) && failed()) {
              return false;
            }
          }
        }
        if (matched || n.additional < 0) {
          continue;
        }
        if (closed) {
          extra.push_back(key);
          if (failed()) {
            return false;
          }
        } else if (!Apply(n.additional, it.value(), &child, out, depth + 1) && failed()) {
          return false;
        }
      }
      if (!extra.empty()) {
        Add(out, n, "additionalProperties", path,
            std::string(extra.size() == 1 ? "additional property " : "additional properties ") +
                QuotedList(extra) + " not allowed");
      }
    }
    if (n.property_names >= 0) {
      for (auto it = v.begin(); it != v.end(); ++it) {
        const json name = it.key();
        Errors causes;
        if (!Apply(n.property_names, name, path, out != nullptr ? &causes : nullptr, depth + 1)) {
          if (out == nullptr) {
            return false;
          }
          PrefixMessages(causes, "property name '" + Truncated(it.key()) + "': ");
          Add(out, n, "propertyNames", path, "invalid property name '" + Truncated(it.key()) + "'",
              std::move(causes));
          if (failed()) {
            return false;
          }
        }
      }
    }
    return ok;
  }

  bool ApplyArray(const Node& n, const json& v, const Path* path, Errors* out, int depth) const {
    bool ok = true;
    auto failed = [&] {
      ok = false;
      return out == nullptr;
    };
    if (n.min_items && v.size() < *n.min_items) {
      if (out == nullptr) {
        return false;
      }
      Add(out, n, "minItems", path,
          "must have at least " + std::to_string(*n.min_items) + " item(s), but has " +
              std::to_string(v.size()));
      if (failed()) {
        return false;
      }
    }
    if (n.max_items && v.size() > *n.max_items) {
      if (out == nullptr) {
        return false;
      }
      Add(out, n, "maxItems", path,
          "must have at most " + std::to_string(*n.max_items) + " item(s), but has " +
              std::to_string(v.size()));
      if (failed()) {
        return false;
      }
    }
    for (size_t i = 0; i < v.size(); ++i) {
      int sub = -1;
      if (i < n.prefix_items.size()) {
        sub = n.prefix_items[i];
      } else if (n.items >= 0) {
        sub = n.items;
      } else if (n.prefix_items.empty()) {
        break;
      } else {
        continue;
      }
      const Path child{path, nullptr, i};
      if (!Apply(sub, v[i], &child, out, depth + 1) && failed()) {
        return false;
      }
    }
    if (n.unique_items && v.size() > 1) {
      // Hashing keeps this linear: a hostile array of many items must not go quadratic.
      std::unordered_multimap<size_t, size_t> seen;
      seen.reserve(v.size());
      for (size_t i = 0; i < v.size(); ++i) {
        const size_t h = HashJson(v[i]);
        auto [first, last] = seen.equal_range(h);
        auto dup = std::find_if(first, last, [&](const auto& e) { return v[e.second] == v[i]; });
        if (dup != last) {
          if (out == nullptr) {
            return false;
          }
          Add(out, n, "uniqueItems", path,
              "items at index " + std::to_string(dup->second) + " and " + std::to_string(i) +
                  " are equal");
          if (failed()) {
            return false;
          }
          break;
        }
        seen.emplace(h, i);
      }
    }
    return ok;
  }

  // Applies `id` and, when it fails, records one node whose causes are its errors: its
  // keyword is `keyword`, or "<keyword>/<index>" with an index, and its message
  // `message`, or "value does not match <that keyword>" without one. The texts are made
  // only for a failure: a valid document builds no string.
  bool Group(int id, const json& v, const Path* path, Errors* out, int depth, const Node& n,
             std::string_view keyword, int index = -1, const char* message = nullptr) const {
    if (out == nullptr) {
      return Apply(id, v, path, nullptr, depth + 1);
    }
    Errors causes;
    if (Apply(id, v, path, &causes, depth + 1)) {
      return true;
    }
    std::string kw(keyword);
    if (index >= 0) {
      kw += "/" + std::to_string(index);
    }
    std::string text = message != nullptr ? message : "value does not match " + kw;
    Add(out, n, kw, path, std::move(text), std::move(causes));
    return false;
  }

  bool ApplyLogic(const Node& n, const json& v, const Path* path, Errors* out, int depth) const {
    bool ok = true;
    auto failed = [&] {
      ok = false;
      return out == nullptr;
    };
    if (out == nullptr) {
      const bool all =
          CheapFirst(n.all_of, [&](int sub) { return !Apply(sub, v, path, nullptr, depth + 1); });
      if (!all) {
        return false;
      }
    }
    for (size_t i = 0; out != nullptr && i < n.all_of.size(); ++i) {
      if (!Group(n.all_of[i], v, path, out, depth, n, "allOf", static_cast<int>(i))) {
        ok = false;
      }
    }
    if (!n.any_of.empty()) {
      const bool any =
          !CheapFirst(n.any_of, [&](int sub) { return Apply(sub, v, path, nullptr, depth + 1); });
      if (!any) {
        AddBranches(out, n, "anyOf", n.any_of, v, path, depth,
                    "value does not match any schema in anyOf");
        if (failed()) {
          return false;
        }
      }
    }
    if (!n.one_of.empty()) {
      std::vector<size_t> matches;
      for (size_t i = 0; i < n.one_of.size() && matches.size() < 2; ++i) {
        if (Apply(n.one_of[i], v, path, nullptr, depth + 1)) {
          matches.push_back(i);
        }
      }
      if (matches.empty()) {
        AddBranches(out, n, "oneOf", n.one_of, v, path, depth,
                    "value does not match any schema in oneOf");
      } else if (matches.size() > 1 && out != nullptr) {
        Add(out, n, "oneOf", path,
            "value matches both oneOf/" + std::to_string(matches[0]) + " and oneOf/" +
                std::to_string(matches[1]));
      }
      if (matches.size() != 1 && failed()) {
        return false;
      }
    }
    if (n.not_schema >= 0 && Apply(n.not_schema, v, path, nullptr, depth + 1)) {
      if (out == nullptr) {
        return false;
      }
      Add(out, n, "not", path, "must not be valid against the schema in 'not'");
      if (failed()) {
        return false;
      }
    }
    if (n.if_schema >= 0) {
      if (Apply(n.if_schema, v, path, nullptr, depth + 1)) {
        if (n.then_schema >= 0 &&
            !Group(n.then_schema, v, path, out, depth, n, "then", -1,
                   "value does not match the 'then' schema") &&
            failed()) {
          return false;
        }
      } else if (n.else_schema >= 0 &&
                 !Group(n.else_schema, v, path, out, depth, n, "else", -1,
                        "value does not match the 'else' schema") &&
                 failed()) {
        return false;
      }
    }
    return ok;
  }

  // Visits the branches that reach no regular expression before those that do, and
  // stops (returning false) at the first for which `stop` holds. Only verdicts use it:
  // allOf and anyOf decide the same in any order, and a card's content type is mostly
  // settled by a catalog before a pattern has to be compiled.
  template <class F>
  bool CheapFirst(const std::vector<int>& branches, F&& stop) const {
    for (const bool costly : {false, true}) {
      for (const int sub : branches) {
        if (c_.nodes[static_cast<size_t>(sub)].reaches_pattern == costly && stop(sub)) {
          return false;
        }
      }
    }
    return true;
  }

  void AddBranches(Errors* out, const Node& n, const std::string& keyword,
                   const std::vector<int>& branches, const json& v, const Path* path, int depth,
                   const std::string& message) const {
    if (out == nullptr) {
      return;
    }
    Errors causes;
    for (size_t i = 0; i < branches.size(); ++i) {
      Group(branches[i], v, path, &causes, depth, n, keyword, static_cast<int>(i));
    }
    Add(out, n, keyword, path, message, std::move(causes));
  }

  const Schema::Compiled& c_;
};

}  // namespace

bool Evaluate(const Schema::Compiled& compiled, const json& instance,
              std::vector<ValidationError>* out) {
  bool valid = false;
  RunOnEvaluationStack([&] {
    const Validator validator(compiled);
    // Most documents are valid: deciding first, which stops at the first failure and
    // builds no error, spares them the error tree's bookkeeping.
    valid = validator.Apply(compiled.root, instance, nullptr, nullptr, 0);
    if (!valid && out != nullptr) {
      validator.Apply(compiled.root, instance, nullptr, out, 0);
    }
  });
  return valid;
}

}  // namespace kestal::jsonschema::detail
