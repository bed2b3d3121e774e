// Pattern → syntax tree → NFA → DFA (subset construction over code-point classes).
#include "jsonschema/dfa.h"

#include <algorithm>
#include <bitset>
#include <map>
#include <memory>
#include <utility>

namespace kestal::jsonschema::detail {
namespace {

using SymbolSet = std::bitset<kSymbols>;

// Past these the pattern stays with RE2.
constexpr size_t kMaxNfaStates = 20000;
// State ids are stored as uint16_t, so this limit must stay within that range. It also bounds the
// transition table, which has one entry per state and column.
constexpr size_t kMaxDfaStates = 4000;
// Limits the recursion of the parser and of the NFA construction that follows its tree. A hundred
// groups inside each other pass; one more is refused.
constexpr int kMaxNesting = 100;
// The largest count in braces: x{1000} is accepted and x{1001} refused.
constexpr int kMaxRepeat = 1000;

// A node of the syntax tree, which owns its children. `set` matters for kClass; `min` and `max`
// matter for kRepeat, whose one child is subs.front(). The parser writes an empty expression as a
// kConcat without children.
struct Ast {
  enum class Kind { kEmpty, kClass, kConcat, kAlt, kRepeat, kBegin, kEnd };
  explicit Ast(Kind k) : kind(k) {}
  Kind kind;
  SymbolSet set;
  std::vector<std::unique_ptr<Ast>> subs;
  int min = 0;
  int max = -1;  // -1: no upper bound
};
using AstPtr = std::unique_ptr<Ast>;

AstPtr ClassOf(const SymbolSet& set) {
  auto a = std::make_unique<Ast>(Ast::Kind::kClass);
  a->set = set;
  return a;
}

SymbolSet Range(int lo, int hi) {
  SymbolSet s;
  for (int c = lo; c <= hi; ++c) {
    s.set(static_cast<size_t>(c));
  }
  return s;
}

bool IsAsciiPunct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

// RE2's syntax, for the part of it that names ASCII characters only. Anything else is
// refused (the pattern then stays with RE2), never guessed at.
class Parser {
 public:
  explicit Parser(std::string_view pattern) : p_(pattern) {}

  // Alternation stops at a ')' it did not open, so text left over at this level means an
  // unbalanced one. A failed parse can leave null children in the tree, which is why the tree is
  // dropped unless ok_ still holds.
  AstPtr Parse() {
    AstPtr ast = Alternation(0);
    if (ok_ && pos_ != p_.size()) {
      Fail("unbalanced )");
    }
    return ok_ ? std::move(ast) : nullptr;
  }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  // The first failure wins, so callers can fail again while unwinding. The offset is where the
  // parser stands: "a**" is refused at 2, before the second star, but "*a" at 1, because Atom has
  // already consumed the star.
  void Fail(std::string why) {
    if (ok_) {
      error_ = std::move(why) + " at offset " + std::to_string(pos_);
      ok_ = false;
    }
  }
  [[nodiscard]] bool At(char c) const { return pos_ < p_.size() && p_[pos_] == c; }

  AstPtr Alternation(int depth) {
    if (depth > kMaxNesting) {
      Fail("nested too deeply");
      return nullptr;
    }
    auto alt = std::make_unique<Ast>(Ast::Kind::kAlt);
    alt->subs.push_back(Concatenation(depth));
    while (ok_ && At('|')) {
      ++pos_;
      alt->subs.push_back(Concatenation(depth));
    }
    // A lone branch is returned without the kAlt wrapper, which lets Quantified recognize "()" as
    // a kConcat without children.
    return alt->subs.size() == 1 ? std::move(alt->subs.front()) : std::move(alt);
  }

  AstPtr Concatenation(int depth) {
    auto cat = std::make_unique<Ast>(Ast::Kind::kConcat);
    // Leaves '|' and ')' unread for the caller. With nothing before them the result has no
    // children and matches the empty text, as the second branch of "a|" does.
    while (ok_ && pos_ < p_.size() && !At('|') && !At(')')) {
      AstPtr atom = Atom(depth);
      if (!ok_) {
        return nullptr;
      }
      cat->subs.push_back(Quantified(std::move(atom)));
    }
    return cat;
  }

  AstPtr Atom(int depth) {
    // Concatenation has checked that a character is left and that it is neither '|' nor ')'.
    const char c = p_[pos_++];
    switch (c) {
      case '(': {
        if (At('?')) {
          // Plain groups and (?:...) are treated alike, because the automaton reports whether
          // there is a match and not what a group captured.
          if (p_.substr(pos_, 2) != "?:") {
            Fail("group flags or names");
            return nullptr;
          }
          pos_ += 2;
        }
        AstPtr inner = Alternation(depth + 1);
        if (ok_ && !At(')')) {
          Fail("missing )");
        }
        ++pos_;
        return inner;
      }
      case '[':
        return Class();
      case '.': {
        SymbolSet any;
        any.set();
        any.reset('\n');  // RE2's dot stops at a newline
        return ClassOf(any);
      }
      case '^':
        return std::make_unique<Ast>(Ast::Kind::kBegin);
      case '$':
        return std::make_unique<Ast>(Ast::Kind::kEnd);
      case '\\':
        return ClassOf(Escape());
      case '*':
      case '+':
      case '?':
      case '{':
        Fail("a repetition without an argument, or a literal brace");
        return nullptr;
      default:
        if (static_cast<unsigned char>(c) >= 0x80) {
          Fail("a character outside ASCII");
          return nullptr;
        }
        return ClassOf(Range(static_cast<unsigned char>(c), static_cast<unsigned char>(c)));
    }
  }

  // An escape after the backslash: a Perl class or one character.
  SymbolSet Escape() {
    if (pos_ >= p_.size()) {
      Fail("trailing backslash");
      return {};
    }
    const char e = p_[pos_++];
    const SymbolSet digit = Range('0', '9');
    SymbolSet space;
    for (const char s : {'\t', '\n', '\f', '\r', ' '}) {
      space.set(static_cast<size_t>(s));
    }
    const SymbolSet word = Range('0', '9') | Range('A', 'Z') | Range('a', 'z') | Range('_', '_');
    switch (e) {
      case 'd':
        return digit;
      case 'D':
        return ~digit;
      case 's':
        return space;
      case 'S':
        return ~space;
      case 'w':
        return word;
      case 'W':
        return ~word;
      case 'n':
        return Range('\n', '\n');
      case 't':
        return Range('\t', '\t');
      case 'r':
        return Range('\r', '\r');
      case 'f':
        return Range('\f', '\f');
      case 'v':
        return Range('\v', '\v');
      case 'a':
        return Range('\a', '\a');
      default:
        if (IsAsciiPunct(e)) {
          return Range(static_cast<unsigned char>(e), static_cast<unsigned char>(e));
        }
        Fail(std::string("the escape \\") + e);
        return {};
    }
  }

  // One character of a class, or a Perl class; `single` tells which.
  SymbolSet ClassItem(bool& single) {
    single = true;
    const char c = p_[pos_++];
    if (c == '\\') {
      const char e = pos_ < p_.size() ? p_[pos_] : '\0';
      // Peeks at the letter without consuming it, since Escape reads it again. A trailing
      // backslash counts as single here and then fails in Escape.
      single = std::string_view("dDsSwW").find(e) == std::string_view::npos;
      return Escape();
    }
    if (c == '[' && At(':')) {
      Fail("a POSIX class");
      return {};
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      Fail("a character outside ASCII");
      return {};
    }
    return Range(static_cast<unsigned char>(c), static_cast<unsigned char>(c));
  }

  // The lowest member, or -1 for an empty set. The caller uses it on sets of one character to get
  // the character back, and the -1 of a failed item makes the range check fail.
  static int OnlyMember(const SymbolSet& s) {
    for (int c = 0; c < kSymbols; ++c) {
      if (s.test(static_cast<size_t>(c))) {
        return c;
      }
    }
    return -1;
  }

  AstPtr Class() {
    const bool negated = At('^');
    if (negated) {
      ++pos_;
    }
    SymbolSet set;
    bool first = true;
    // A ']' in first place is an ordinary member, so "[]a]" holds ']' and 'a'. The same goes for
    // the place after '^'.
    while (ok_ && pos_ < p_.size() && (first || !At(']'))) {
      first = false;
      bool single = false;
      const SymbolSet item = ClassItem(single);
      // A '-' makes a range only after a single character and when something other than ']'
      // follows. In "[a-]" and "[\d-z]" it is therefore a plain member.
      if (ok_ && single && At('-') && pos_ + 1 < p_.size() && p_[pos_ + 1] != ']') {
        ++pos_;
        bool hi_single = false;
        const SymbolSet hi = ClassItem(hi_single);
        const int lo_c = OnlyMember(item);
        const int hi_c = OnlyMember(hi);
        if (!hi_single || lo_c < 0 || hi_c < lo_c) {
          Fail("a bad range");
          return nullptr;
        }
        set |= Range(lo_c, hi_c);
      } else {
        set |= item;
      }
    }
    if (!ok_ || !At(']')) {
      Fail("missing ]");
      return nullptr;
    }
    ++pos_;
    // Negated classes match a newline in RE2, and every code point outside ASCII.
    return ClassOf(negated ? ~set : set);
  }

  bool Number(int& n) {
    const size_t start = pos_;
    n = 0;
    // Stops as soon as n passes kMaxRepeat, so a long run of digits cannot overflow the int: 99999
    // is given up at 9999. No digits at all is a failure as well.
    while (pos_ < p_.size() && p_[pos_] >= '0' && p_[pos_] <= '9' && n <= kMaxRepeat) {
      n = n * 10 + (p_[pos_++] - '0');
    }
    return pos_ > start && n <= kMaxRepeat;
  }

  // Wraps the atom in a kRepeat if a quantifier follows and returns it unchanged otherwise. "{3}"
  // gives 3 and 3, "{2,}" gives 2 and -1, "{2,5}" gives 2 and 5. A missing lower bound, as in
  // "{,5}", is refused.
  AstPtr Quantified(AstPtr atom) {
    if (pos_ >= p_.size()) {
      return atom;
    }
    int min = 0;
    int max = -1;
    const char q = p_[pos_];
    if (q == '*' || q == '+' || q == '?') {
      ++pos_;
      min = q == '+' ? 1 : 0;
      max = q == '?' ? 1 : -1;
    } else if (q == '{') {
      ++pos_;
      if (!Number(min)) {
        Fail("a literal brace");
        return nullptr;
      }
      max = min;
      if (At(',')) {
        ++pos_;
        max = -1;
        if (!At('}') && !Number(max)) {
          Fail("a bad repetition");
          return nullptr;
        }
      }
      if (!At('}') || (max >= 0 && max < min)) {
        Fail("a bad repetition");
        return nullptr;
      }
      ++pos_;
    } else {
      return atom;
    }
    if (At('?')) {
      ++pos_;  // a lazy repetition matches the same texts
    }
    if (At('*') || At('+') || At('?') || At('{')) {
      Fail("a repeated repetition");
      return nullptr;
    }
    if (atom->kind == Ast::Kind::kBegin || atom->kind == Ast::Kind::kEnd ||
        (atom->kind == Ast::Kind::kConcat && atom->subs.empty())) {
      Fail("a repeated assertion or empty group");
      return nullptr;
    }
    auto repeat = std::make_unique<Ast>(Ast::Kind::kRepeat);
    repeat->min = min;
    repeat->max = max;
    repeat->subs.push_back(std::move(atom));
    return repeat;
  }

  std::string_view p_;
  size_t pos_ = 0;
  bool ok_ = true;
  std::string error_;
};

// A state refers to others by index, with -1 for no target. kClass, kBegin and kEnd continue at
// `out`, kSplit at both `out` and `out1`, and kMatch nowhere.
struct NfaState {
  enum class Kind { kClass, kSplit, kBegin, kEnd, kMatch };
  Kind kind;
  SymbolSet set;
  int out = -1;
  int out1 = -1;
};

// Thompson construction, built backwards: each piece is compiled in front of the state
// that follows it.
class Nfa {
 public:
  bool Build(const Ast& ast) {
    // Added first, so that there is a state for the whole pattern to lead to and Add has a valid
    // index to return once the limit is reached. Build appends to states_, so it is meant to run
    // once per object.
    match_ = Add({NfaState::Kind::kMatch, {}, -1, -1});
    start_ = Compile(ast, match_);
    return ok_;
  }
  [[nodiscard]] int start() const { return start_; }
  [[nodiscard]] const std::vector<NfaState>& states() const { return states_; }

 private:
  // At the limit this returns match_, a valid index, so the construction can unwind without checks
  // at each call. The automaton is then wrong and must be dropped, which Build signals by
  // returning false.
  int Add(NfaState s) {
    if (states_.size() >= kMaxNfaStates) {
      ok_ = false;
      return match_;
    }
    states_.push_back(s);
    return static_cast<int>(states_.size() - 1);
  }
  int Split(int a, int b) { return Add({NfaState::Kind::kSplit, {}, a, b}); }

  // Returns the entry state of `a`, wired to go on at `next`. For "ab" the match state is 0, b
  // becomes state 1 leading to 0, and a becomes state 2 leading to 1, so the start is 2. This is
  // why a concatenation is walked from its last child.
  int Compile(const Ast& a, int next) {
    if (!ok_) {
      return next;
    }
    switch (a.kind) {
      case Ast::Kind::kEmpty:
        return next;
      case Ast::Kind::kClass:
        return Add({NfaState::Kind::kClass, a.set, next, -1});
      case Ast::Kind::kBegin:
        return Add({NfaState::Kind::kBegin, {}, next, -1});
      case Ast::Kind::kEnd:
        return Add({NfaState::Kind::kEnd, {}, next, -1});
      case Ast::Kind::kConcat:
        for (auto it = a.subs.rbegin(); it != a.subs.rend(); ++it) {
          next = Compile(**it, next);
        }
        return next;
      case Ast::Kind::kAlt: {
        int chain = Compile(*a.subs.back(), next);
        // Counts down from the last branch but one without wrapping the unsigned index. For a|b|c
        // the chain grows from c to Split(b, c) to Split(a, Split(b, c)), and each branch goes on
        // at the same `next`.
        for (size_t i = a.subs.size() - 1; i-- > 0;) {
          chain = Split(Compile(*a.subs[i], next), chain);
        }
        return chain;
      }
      case Ast::Kind::kRepeat:
        return Repeat(*a.subs.front(), a.min, a.max, next);
    }
    return next;
  }

  // The body is compiled anew for each copy: x{2,4} becomes two nested optional copies with two
  // required ones in front, and x+ becomes one copy in front of a loop. Nested counts multiply, so
  // the loops test ok_ to stop copying once the state limit is hit.
  int Repeat(const Ast& body, int min, int max, int next) {
    int tail = next;
    if (max < 0) {
      // The split must exist before the body, which leads back to it, so its first target is
      // patched in afterwards. The ok_ test matters because on overflow `loop` may be match_,
      // whose state must not be changed.
      const int loop = Split(-1, next);
      const int inner = Compile(body, loop);
      if (ok_) {
        states_[static_cast<size_t>(loop)].out = inner;
      }
      tail = loop;
    } else {
      // x{0,k}: (x(x(...)?)?)?, every optional copy may give way to what follows.
      for (int i = 0; i < max - min && ok_; ++i) {
        tail = Split(Compile(body, tail), next);
      }
    }
    for (int i = 0; i < min && ok_; ++i) {
      tail = Compile(body, tail);
    }
    return tail;
  }

  std::vector<NfaState> states_;
  int match_ = -1;
  int start_ = -1;
  bool ok_ = true;
};

// The steps of the subset construction that follow edges without consuming a character. BuildDfa
// drives it and supplies the moves on characters.
class Subsets {
 public:
  explicit Subsets(const Nfa& nfa) : nfa_(nfa), seen_(nfa.states().size(), 0) {}

  // The states that consume a character, wait for the end, or match, reachable from
  // `from` without consuming; ^ passes only at the beginning of the text. Sorted.
  std::vector<int> Closure(const std::vector<int>& from, bool at_begin) {
    // A new stamp makes all marks in seen_ stale at once, with no clearing. The stamp is at least
    // 1 here, and the marks start at 0.
    ++stamp_;
    std::vector<int> out;
    std::vector<int> stack(from.rbegin(), from.rend());
    while (!stack.empty()) {
      const int id = stack.back();
      stack.pop_back();
      // The mark also ends loops that consume nothing: in (a|)* the empty branch leads straight
      // back to the split it came from.
      if (id < 0 || seen_[static_cast<size_t>(id)] == stamp_) {
        continue;
      }
      seen_[static_cast<size_t>(id)] = stamp_;
      const NfaState& s = nfa_.states()[static_cast<size_t>(id)];
      switch (s.kind) {
        case NfaState::Kind::kSplit:
          stack.push_back(s.out1);
          stack.push_back(s.out);
          break;
        case NfaState::Kind::kBegin:
          if (at_begin) {
            stack.push_back(s.out);
          }
          break;
        default:
          out.push_back(id);
      }
    }
    // BuildDfa uses the list as a map key, so the same set must give the same vector however it
    // was reached.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Whether the text may end here: $ passes, and so does ^ on an empty text.
  bool AcceptsAtEnd(const std::vector<int>& kernel, bool at_begin) {
    std::vector<int> frontier = kernel;
    std::vector<int> next;
    // Kept apart from seen_, whose marks lapse with each Closure call. Without it a $ inside a
    // loop, as in (a|$)*, could be passed again and again.
    std::vector<bool> visited(nfa_.states().size(), false);
    while (!frontier.empty()) {
      for (const int id : Closure(frontier, at_begin)) {
        const NfaState& s = nfa_.states()[static_cast<size_t>(id)];
        if (s.kind == NfaState::Kind::kMatch) {
          return true;
        }
        if (s.kind == NfaState::Kind::kEnd && !visited[static_cast<size_t>(id)]) {
          visited[static_cast<size_t>(id)] = true;
          // At the end of the text $ consumes nothing, so the search goes on behind it in another
          // round. For "$^" on an empty text the first round passes $, and the second passes ^ and
          // finds the match.
          next.push_back(s.out);
        }
      }
      frontier.swap(next);
      next.clear();
    }
    return false;
  }

 private:
  const Nfa& nfa_;
  std::vector<unsigned> seen_;
  unsigned stamp_ = 0;
};

}  // namespace

namespace {

// The length of the well-formed UTF-8 sequence at the front of `s` (RFC 3629: no
// overlong forms, no surrogates, nothing past U+10FFFF), or 0.
size_t CodePointLength(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = byte(0);
  size_t length = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    lo = c == 0xE0 ? 0xA0 : 0x80;
    hi = c == 0xED ? 0x9F : 0xBF;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    lo = c == 0xF0 ? 0x90 : 0x80;
    hi = c == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  // The size is tested first, so a sequence cut off at the end of the text is refused before a
  // missing byte is read.
  if (s.size() < length || byte(1) < lo || byte(1) > hi) {
    return 0;
  }
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) {
      return 0;
    }
  }
  return length;
}

}  // namespace

// Runs the table over the text, one step per code point. No value means that malformed UTF-8 was
// met before the answer was known, so the caller must decide another way. Bytes after an accepting
// or dead state are not looked at.
std::optional<bool> DfaSearch(const Dfa& dfa, std::string_view text) {
  uint16_t state = dfa.start;
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t flags = dfa.flags[state];
    if ((flags & kAcceptsNow) != 0) {
      return true;
    }
    if ((flags & kDead) != 0) {
      return false;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    int symbol = c;
    if (c < 0x80) {
      ++i;
    } else {
      const size_t length = CodePointLength(text.substr(i));
      if (length == 0) {
        return std::nullopt;
      }
      symbol = kOtherSymbol;
      i += length;
    }
    // The table is stored row by row: with 3 columns, state 2 and class 1 lead to entry 7.
    state = dfa.next[static_cast<size_t>(state) * dfa.columns + dfa.classes[symbol]];
  }
  // Reached with the whole text consumed, or at once for an empty text, so a match that needs $
  // counts here too.
  return (dfa.flags[state] & (kAcceptsNow | kAcceptsAtEnd)) != 0;
}

// Parses the pattern, builds the NFA, merges symbols into columns, then numbers the sets of NFA
// states as DFA states. Each stage can refuse, leaving its reason in `why` unless that is null.
std::optional<DfaTables> BuildDfa(std::string_view pattern, std::string* why) {
  auto refuse = [&](const std::string& reason) -> std::optional<DfaTables> {
    if (why != nullptr) {
      *why = reason;
    }
    return std::nullopt;
  };
  Parser parser(pattern);
  const AstPtr ast = parser.Parse();
  if (!ast) {
    return refuse(parser.error());
  }
  Nfa nfa;
  if (!nfa.Build(*ast)) {
    return refuse("too many NFA states");
  }
  const std::vector<NfaState>& states = nfa.states();

  // Symbols that every character class treats alike share a column.
  DfaTables out;
  out.classes.assign(kSymbols, 0);
  {
    // A signature lists which class states accept a symbol, and equal signatures share a column.
    // For "[a-c]x" there are three: the letters a to c, x, and all the rest. A pattern without
    // classes has one column.
    std::map<std::vector<bool>, uint8_t> columns;
    std::vector<int> class_states;
    for (size_t i = 0; i < states.size(); ++i) {
      if (states[i].kind == NfaState::Kind::kClass) {
        class_states.push_back(static_cast<int>(i));
      }
    }
    for (int sym = 0; sym < kSymbols; ++sym) {
      std::vector<bool> signature;
      signature.reserve(class_states.size());
      for (const int id : class_states) {
        signature.push_back(states[static_cast<size_t>(id)].set.test(static_cast<size_t>(sym)));
      }
      const auto [it, added] = columns.emplace(signature, static_cast<uint8_t>(columns.size()));
      out.classes[static_cast<size_t>(sym)] = it->second;
    }
    out.columns = static_cast<uint16_t>(columns.size());
  }
  std::vector<int> representative(out.columns, 0);
  // Going downwards leaves the lowest symbol of each column in place. Any member would do, since
  // all of them pass the same classes.
  for (int sym = kSymbols - 1; sym >= 0; --sym) {
    representative[out.classes[static_cast<size_t>(sym)]] = sym;
  }

  // Subset construction. Searching anywhere in the text: the pattern may start again
  // after every character, so its start joins every successor.
  Subsets subsets(nfa);
  // The key holds at_begin as well as the set, because the same states can accept differently.
  // "$^" has one set before and after a character, yet it accepts at the end only when the text is
  // empty.
  std::map<std::pair<std::vector<int>, bool>, uint16_t> ids;
  std::vector<std::pair<std::vector<int>, bool>> pending;
  auto id_of = [&](std::vector<int> kernel, bool at_begin) -> int {
    auto key = std::make_pair(std::move(kernel), at_begin);
    if (auto it = ids.find(key); it != ids.end()) {
      return it->second;
    }
    if (ids.size() >= kMaxDfaStates) {
      return -1;
    }
    // Ids follow the order of discovery, so an id is also the index into pending. The loop below
    // handles pending in that order, which puts each state's flags and row where its id points.
    const auto id = static_cast<uint16_t>(ids.size());
    ids.emplace(key, id);
    pending.push_back(std::move(key));
    return id;
  };
  out.start = static_cast<uint16_t>(id_of(subsets.Closure({nfa.start()}, true), true));
  for (size_t d = 0; d < pending.size(); ++d) {
    // Copied, because id_of appends to pending while this state is being expanded and may move its
    // elements.
    const std::vector<int> kernel = pending[d].first;
    const bool at_begin = pending[d].second;
    uint8_t flags = 0;
    bool alive = false;
    for (const int id : kernel) {
      const NfaState::Kind kind = states[static_cast<size_t>(id)].kind;
      flags |= kind == NfaState::Kind::kMatch ? kAcceptsNow : 0;
      alive = alive || kind != NfaState::Kind::kMatch;
    }
    if (subsets.AcceptsAtEnd(kernel, at_begin)) {
      flags |= kAcceptsAtEnd;
    }
    // This holds just for the empty set, from which no match can come. Searching "^a" in "ba" gets
    // there after the b: the restarted pattern cannot pass ^ any more, so DfaSearch stops early.
    if (!alive && (flags & kAcceptsNow) == 0) {
      flags |= kDead;
    }
    out.flags.push_back(flags);
    for (uint16_t col = 0; col < out.columns; ++col) {
      // Starting each move with the NFA start is what makes this a search and not a match from the
      // front. The closure is taken with at_begin false, so ^ does not let a restart through.
      std::vector<int> moved{nfa.start()};
      for (const int id : kernel) {
        const NfaState& s = states[static_cast<size_t>(id)];
        if (s.kind == NfaState::Kind::kClass &&
            s.set.test(static_cast<size_t>(representative[col]))) {
          moved.push_back(s.out);
        }
      }
      // A state already numbered gets its old id back, so the loop over pending ends once no new
      // sets turn up or the limit is reached.
      const int next = id_of(subsets.Closure(moved, false), false);
      if (next < 0) {
        return refuse("too many DFA states");
      }
      out.next.push_back(static_cast<uint16_t>(next));
    }
  }
  return out;
}

}  // namespace kestal::jsonschema::detail
