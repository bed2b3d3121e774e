// Automata built ahead of time answer as RE2 does, and refuse what they cannot handle.
#include "jsonschema/dfa.h"

#include <random>
#include <string>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "jsonschema/pattern.h"

namespace kestal::jsonschema::detail {
namespace {

// The card schema's patterns and small ones for each construct.
const char* const kPatterns[] = {
    "^[a-zA-Z0-9_]+$",
    "^(https://[^/?#:\\s]+(:(?:[1-9]\\d{0,3}|[1-5]\\d{4}|6[0-4]\\d{3}|65[0-4]\\d{2}|655[0-2]\\d|"
    "6553[0-5]))?([/?#][^\\s]*)?|http://(localhost|127\\.0\\.0\\.1|\\[::1\\])(:(?:[1-9]\\d{0,3}|"
    "[1-5]\\d{4}|6[0-4]\\d{3}|65[0-4]\\d{2}|655[0-2]\\d|6553[0-5]))?([/?#][^\\s]*)?)$",
    "^text/[a-z0-9!#$&^_.+-]{1,127}$",
    "^[a-z][a-z0-9!#$&^_.-]{0,126}/[a-z0-9][a-z0-9!#$&^_.-]{0,126}\\+(json|xml|zip|gzip)$",
    "a.c",
    "a$",
    "^$",
    "x*",
    "(ab|a)*c",
    "[^a-c]+$",
    "\\d{2,3}-\\w+",
    "a{2}|b{1,}",
    "(?:a|)b?$",
    "[]a]",
    "[a-]x",
    "^a|b$",
    "\\.\\*\\$",
    "colou?r",
    "[\\d\\s]+",
    "\\W\\S\\D",
    "(a|b|)+?c",
    "x{0,3}y{3,}",
    "[\\]\\-]",
};

// Texts near the ones the patterns are about, mutated: characters dropped, inserted
// (newlines and characters outside ASCII among them) and long runs.
std::string Mutated(std::mt19937& rng) {
  static const char* const kSeeds[] = {
      "https://a.example.com:8443/x?y#z",
      "http://localhost:65535/",
      "http://[::1]:3000",
      "https://h:65536",
      "text/plain",
      "application/vnd.a+json",
      "a/b+gzip",
      "colour",
      "xxxyyyy",
      "12-ab",
      "aab c",
      "x.*$y",
      "",
  };
  static const std::string kPieces[] = {"a", "Z", "0", "9", "/",  ".", "+", "-", ":", "?",
                                        "#", "[", "]", " ", "\n", "_", "$", "é", "☃", "𝄞"};
  std::string s = kSeeds[rng() % std::size(kSeeds)];
  for (int edits = static_cast<int>(rng() % 4); edits > 0; --edits) {
    // Edits fall between code points, so the text stays well-formed UTF-8.
    size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) {
      ++pos;
    }
    switch (rng() % 3) {
      case 0:
        if (pos < s.size() && static_cast<unsigned char>(s[pos]) < 0x80) {
          s.erase(pos, 1);
        }
        break;
      case 1:
        s.insert(pos, kPieces[rng() % std::size(kPieces)]);
        break;
      default:
        s.insert(pos, std::string(rng() % 140, static_cast<char>('a' + rng() % 3)));
    }
  }
  return s;
}

TEST(Dfa, AnswersAsRe2Does) {
  std::mt19937 rng(2024);
  for (const char* pattern : kPatterns) {
    std::string why;
    const auto tables = BuildDfa(pattern, &why);
    ASSERT_TRUE(tables.has_value()) << pattern << ": " << why;
    const RE2 re(pattern);
    ASSERT_TRUE(re.ok()) << pattern;
    int matched = 0;
    for (int i = 0; i < 3000; ++i) {
      const std::string text = Mutated(rng);
      const auto found = DfaSearch(tables->view(), text);
      ASSERT_TRUE(found.has_value()) << text;
      const bool want = RE2::PartialMatch(text, re);
      ASSERT_EQ(*found, want) << pattern << " on \"" << text << "\"";
      matched += want ? 1 : 0;
    }
    EXPECT_GT(matched, 0) << pattern << ": no text matched, the comparison proved little";
  }
}

TEST(Dfa, CountedRepetitionsKeepTheirBounds) {
  const auto tables = BuildDfa("^text/[a-z]{1,127}$");
  ASSERT_TRUE(tables.has_value());
  const Dfa dfa = tables->view();
  EXPECT_EQ(DfaSearch(dfa, "text/"), false);
  EXPECT_EQ(DfaSearch(dfa, "text/" + std::string(127, 'a')), true);
  EXPECT_EQ(DfaSearch(dfa, "text/" + std::string(128, 'a')), false);
  // A code point outside ASCII is one character, not one per byte.
  const auto one = BuildDfa("^.$");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(DfaSearch(one->view(), "\xF0\x9D\x84\x9E"), true);
  EXPECT_EQ(DfaSearch(one->view(), "\n"), false);
}

TEST(Dfa, RefusesWhatItDoesNotHandle) {
  const char* const refused[] = {"\\p{L}",      "(?i)a",       "\xC3\xA9", "\\bfoo",
                                 "[[:alpha:]]", "(?P<name>a)", "\\x41",    "a{,3}",
                                 "\\Aa",        "[\xC3\xA9]",  "(?:)*",    "^*"};
  for (const char* pattern : refused) {
    std::string why;
    EXPECT_FALSE(BuildDfa(pattern, &why).has_value()) << pattern;
    EXPECT_FALSE(why.empty()) << pattern;
  }
}

TEST(Dfa, TextThatIsNotUtf8IsLeftToRe2) {
  const auto tables = BuildDfa("^[^/]+$");
  ASSERT_TRUE(tables.has_value());
  for (const char* text : {"a\xFF", "\xC0\x80", "\xED\xA0\x80", "\xE2\x98", "\xF4\x90\x80\x80"}) {
    EXPECT_FALSE(DfaSearch(tables->view(), text).has_value()) << text;
  }
  // A pattern with an automaton still answers such text, through RE2.
  const Dfa dfa = tables->view();
  const LazyPattern pattern("^[^/]+$", "/pattern", &dfa);
  const RE2 re("^[^/]+$");
  const std::string bad = "a\xFF";
  EXPECT_EQ(pattern.Search(bad) == LazyPattern::Found::kMatch, RE2::PartialMatch(bad, re));
  EXPECT_EQ(pattern.Search("a/b"), LazyPattern::Found::kNoMatch);
  EXPECT_EQ(pattern.Search("ab"), LazyPattern::Found::kMatch);
}

}  // namespace
}  // namespace kestal::jsonschema::detail
