// Flag forms, errors and command selection of the one command-line parser.
#include "cli/parse.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kestal::cli {
namespace {

// Runs ParseCommandLine on a small command tree and compares the outcome with tables of expected
// results. Tree binds two option structs to flags, and its Parse copies the parse result and the
// bound options into one plain Parsed value. The options live in the tree, so the table tests
// build a new Tree for each row and no row sees values set by another. Error rows stop at the
// returned error and compare its exact text.
struct MakeOptions {
  std::vector<std::string> args;
  bool yes = false;
  // The default is not empty, so a case can tell a flag that was not given ("python") from one
  // given an empty value ("").
  std::string language = "python";
  std::string type;
  // Parsed starts its own count at 0, so a 7 in a result shows that it was read from these
  // options.
  int count = 7;
  StringList agent;
};

// Options of the nested command, used to check that a flag is bound on a command two levels below
// the root.
struct LeafOptions {
  std::string name;
};

// What one parse produced, read back from the options the flags are bound to.
struct Parsed {
  // The full path with the root's name in front, such as "kestal group leaf".
  std::string command;
  std::vector<std::string> args;
  bool yes = false;
  std::string language;
  int count = 0;
  std::vector<std::string> agent;
  std::string leaf_name;
  std::string profile;
  bool help = false;
  bool version = false;
  // Long names of the flags that were given: "-l node" is recorded as "language". A given
  // --profile is recorded too, but -h is not.
  std::set<std::string> changed;
  std::string warnings;
};

// root ─ make [flags] ; root ─ group ─ leaf --name
class Tree {
 public:
  Tree() {
    tree_.root().info = CommandInfo{"kestal", "", "", AnyArgs()};
    // The handler does nothing because these tests only parse; the results are read from the bound
    // options.
    RunFn<MakeOptions> make_run = [](const MakeOptions&, Context&) -> Expected<void> { return {}; };
    // Only the first word of the usage text is the command's name: Parse below finds this one with
    // Child("make").
    tree_.Add<MakeOptions>(nullptr, {"make [name]", "", "", AnyArgs()}, make_run)
        .Flag(&MakeOptions::yes, "yes", "y", "")
        .Flag(&MakeOptions::language, "language", "l", "")
        .Flag(&MakeOptions::type, "type", "t", "")
        .Deprecated("type", "use --language instead")
        .Flag(&MakeOptions::count, "count", "", "")
        .Flag(&MakeOptions::agent, "agent", "", "");
    // No flags are bound here, so the cases that put --profile between "group" and "leaf" show
    // that the parser accepts it without a binding of the command's own.
    Command& group = tree_.AddParent(nullptr, {"group", "", "", AnyArgs()});
    RunFn<LeafOptions> leaf_run = [](const LeafOptions&, Context&) -> Expected<void> { return {}; };
    tree_.Add<LeafOptions>(&group, {"leaf", "", "", AnyArgs()}, leaf_run)
        .Flag(&LeafOptions::name, "name", "n", "");
  }

  Expected<Parsed> Parse(const std::vector<std::string>& args) {
    std::ostringstream err;
    // A failed parse returns here with its error, before the options are read; the text collected
    // in err is dropped with it.
    KESTAL_TRY_ASSIGN(const ParseResult r, ParseCommandLine(tree_.root(), args, err), "");
    Parsed p;
    p.command = r.command->Path();
    p.args = r.invocation.args;
    p.profile = r.profile;
    p.help = r.help;
    p.version = r.version;
    p.changed = r.invocation.changed;
    p.warnings = err.str();
    // Both commands' options are read whichever one was selected, so the one not selected shows
    // its defaults. The cast is unchecked: its type must match the one given to Add for the same
    // command.
    const auto& make = *std::static_pointer_cast<MakeOptions>(tree_.root().Child("make")->options);
    p.yes = make.yes;
    p.language = make.language;
    p.count = make.count;
    p.agent = make.agent.values;
    // Child returns null for an unknown name; both names are added in the constructor, so they
    // must change together with these lookups.
    const Command& leaf = *tree_.root().Child("group")->Child("leaf");
    p.leaf_name = std::static_pointer_cast<LeafOptions>(leaf.options)->name;
    return p;
  }

 private:
  CommandTree tree_;
};

using Args = std::vector<std::string>;
using Names = std::set<std::string>;

// Each row selects make and varies how --language gets its value. A long flag splits at its first
// "=", so "--language=a=b" gives "a=b", and "-l=node" drops the "=" that follows the letter. Only
// the first "--" is consumed: a, --, --, b leaves a, --, b. A lone "-" and an empty word are
// positional.
TEST(ParseCommandLine, ValueForms) {
  struct Case {
    Args args;
    std::string language;
    Args positional;
    Names changed;
  };
  const Case cases[] = {
      {{"make", "--language", "node"}, "node", {}, {"language"}},
      {{"make", "--language=node"}, "node", {}, {"language"}},
      {{"make", "-l", "node"}, "node", {}, {"language"}},
      {{"make", "-lnode"}, "node", {}, {"language"}},
      {{"make", "-l=node"}, "node", {}, {"language"}},
      {{"make", "--language=a=b"}, "a=b", {}, {"language"}},
      // An attached empty value is the value: the next argument stays positional.
      {{"make", "--language=", "public"}, "", {"public"}, {"language"}},
      {{"make", "-l=", "public"}, "", {"public"}, {"language"}},
      {{"make", "--language", ""}, "", {}, {"language"}},
      // Without "=" the next argument is the value, whatever it looks like.
      {{"make", "--language", "--yes"}, "--yes", {}, {"language"}},
      {{"make", "-l", "-5"}, "-5", {}, {"language"}},
      // The last of repeated values wins.
      {{"make", "-l", "python", "-l", "node"}, "node", {}, {"language"}},
      {{"make", "--language=node", "--language="}, "", {}, {"language"}},
      // Flags after positional arguments; "--" ends the flags.
      {{"make", "x", "-l", "node", "y"}, "node", {"x", "y"}, {"language"}},
      {{"make", "--", "-l", "node"}, "python", {"-l", "node"}, {}},
      {{"make", "a", "--", "--", "b"}, "python", {"a", "--", "b"}, {}},
      {{"make", "-", ""}, "python", {"-", ""}, {}},
  };
  for (const auto& c : cases) {
    // All rows share the same checks, so the arguments are added to a failure message to show
    // which row failed.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Tree tree;
    const auto p = tree.Parse(c.args);
    // Leaves the test on an error, because the lines below read a value that would not be there.
    ASSERT_TRUE(p) << p.error().what();
    EXPECT_EQ(p->command, "kestal make");
    EXPECT_EQ(p->language, c.language);
    EXPECT_EQ(p->args, c.positional);
    EXPECT_EQ(p->changed, c.changed);
  }
}

// Every row lists all four values, so a flag that disturbs another one shows up. In "-ylnode" the
// y sets the boolean and the l takes the rest, "node", as its value. A boolean takes a value only
// when attached with "=", and the last one wins: "-y=0 --yes=True" ends true. List items keep
// their spaces, so " x ,y" gives " x " and "y".
TEST(ParseCommandLine, BooleansIntsAndLists) {
  struct Case {
    Args args;
    bool yes;
    std::string language;
    int count;
    Args agent;
  };
  const Case cases[] = {
      {{"make", "-y"}, true, "python", 7, {}},
      {{"make", "--yes"}, true, "python", 7, {}},
      {{"make", "--yes=false"}, false, "python", 7, {}},
      {{"make", "-y", "--yes=F"}, false, "python", 7, {}},
      {{"make", "-y=0", "--yes=True"}, true, "python", 7, {}},
      {{"make", "-y=false", "x"}, false, "python", 7, {}},
      // Combined shorthands: booleans first, then one that takes a value.
      {{"make", "-yl", "node"}, true, "node", 7, {}},
      {{"make", "-ylnode"}, true, "node", 7, {}},
      {{"make", "-yl=node"}, true, "node", 7, {}},
      {{"make", "-yy"}, true, "python", 7, {}},
      {{"make", "--count", "5"}, false, "python", 5, {}},
      {{"make", "--count=-3"}, false, "python", -3, {}},
      {{"make", "--count=1", "--count", "2"}, false, "python", 2, {}},
      // Lists accumulate over repeats and split at commas; an empty value adds nothing.
      {{"make", "--agent", "a,b", "--agent=c", "--agent="}, false, "python", 7, {"a", "b", "c"}},
      {{"make", "--agent= x ,y"}, false, "python", 7, {" x ", "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Tree tree;
    const auto p = tree.Parse(c.args);
    ASSERT_TRUE(p) << p.error().what();
    EXPECT_EQ(p->yes, c.yes);
    EXPECT_EQ(p->language, c.language);
    EXPECT_EQ(p->count, c.count);
    EXPECT_EQ(p->agent, c.agent);
  }
}

// Messages name a flag by its long form even when the short one was typed: "-yl" reports
// --language. In "-yxz" the y is already used up, so the error quotes what is left, "-xz". A
// number with stray characters is a syntax error, while 99999999999 is well formed but beyond a
// 32-bit int and is out of range.
TEST(ParseCommandLine, Errors) {
  struct Case {
    Args args;
    std::string want;
  };
  const Case cases[] = {
      {{"make", "--language"}, "flag needs an argument: --language"},
      {{"make", "-l"}, "flag needs an argument: --language"},
      {{"make", "-yl"}, "flag needs an argument: --language"},
      {{"make", "x", "--count"}, "flag needs an argument: --count"},
      {{"make", "--nope"}, "unknown flag: --nope"},
      {{"make", "--nope=1", "--yes"}, "unknown flag: --nope"},
      {{"make", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"make", "-yxz"}, "unknown shorthand flag: 'x' in -xz"},
      {{"make", "-v"}, "unknown shorthand flag: 'v' in -v"},
      {{"make", "---yes"}, "bad flag syntax: ---yes"},
      {{"make", "--=x"}, "bad flag syntax: --=x"},
      {{"make", "--yes=maybe"},
       "invalid argument \"maybe\" for \"-y, --yes\" flag: strconv.ParseBool: parsing \"maybe\": "
       "invalid syntax"},
      {{"make", "-y="},
       "invalid argument \"\" for \"-y, --yes\" flag: strconv.ParseBool: parsing \"\": invalid "
       "syntax"},
      {{"make", "--count=x"},
       "invalid argument \"x\" for \"--count\" flag: strconv.ParseInt: parsing \"x\": invalid "
       "syntax"},
      {{"make", "--count="},
       "invalid argument \"\" for \"--count\" flag: strconv.ParseInt: parsing \"\": invalid "
       "syntax"},
      {{"make", "--count", "5x"},
       "invalid argument \"5x\" for \"--count\" flag: strconv.ParseInt: parsing \"5x\": invalid "
       "syntax"},
      {{"make", "--count", "99999999999"},
       "invalid argument \"99999999999\" for \"--count\" flag: strconv.ParseInt: parsing "
       "\"99999999999\": value out of range"},
      // The first fault on the line is reported.
      {{"make", "--count=x", "--nope"},
       "invalid argument \"x\" for \"--count\" flag: strconv.ParseInt: parsing \"x\": invalid "
       "syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Tree tree;
    const auto p = tree.Parse(c.args);
    // Must come before the error is read, since a successful parse has none.
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().what(), c.want);
  }
}

// Selection has to skip flag values: in "group --profile leaf leaf" the first leaf is the profile
// and the second the command, while "--profile=" already has its value, so the next word selects.
// An unknown first word is no error for the parser: "nothing make" stays at the root with both
// words positional.
TEST(ParseCommandLine, SubcommandsAndThePersistentProfile) {
  struct Case {
    Args args;
    std::string command;
    std::string profile;
    // Separates "--profile=" from no flag at all; the profile is empty in both cases.
    bool profile_given;
    std::string leaf_name;
    Args positional;
  };
  const Case cases[] = {
      {{"--profile", "acme", "make"}, "kestal make", "acme", true, "", {}},
      {{"--profile=acme", "make"}, "kestal make", "acme", true, "", {}},
      {{"make", "--profile", "acme"}, "kestal make", "acme", true, "", {}},
      {{"make", "--profile="}, "kestal make", "", true, "", {}},
      {{"make", "--profile=a", "--profile=b"}, "kestal make", "b", true, "", {}},
      {{"group", "--profile", "p", "leaf", "-n", "v"}, "kestal group leaf", "p", true, "v", {}},
      // A flag value that names a command is a value, not a command.
      {{"group", "--profile", "leaf", "leaf"}, "kestal group leaf", "leaf", true, "", {}},
      {{"group", "--profile=", "leaf", "x"}, "kestal group leaf", "", true, "", {"x"}},
      {{"group", "leaf", "--name=", "leaf"}, "kestal group leaf", "", false, "", {"leaf"}},
      // Only the first word can name a subcommand; "--" ends the search too.
      {{"make", "group"}, "kestal make", "", false, "", {"group"}},
      {{"group", "--", "leaf"}, "kestal group", "", false, "", {"leaf"}},
      {{"nothing", "make"}, "kestal", "", false, "", {"nothing", "make"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Tree tree;
    const auto p = tree.Parse(c.args);
    ASSERT_TRUE(p) << p.error().what();
    EXPECT_EQ(p->command, c.command);
    EXPECT_EQ(p->profile, c.profile);
    EXPECT_EQ(p->leaf_name, c.leaf_name);
    EXPECT_EQ(p->args, c.positional);
    EXPECT_EQ(p->changed.contains("profile"), c.profile_given);
  }
}

TEST(ParseCommandLine, HelpVersionAndDeprecatedFlags) {
  Tree tree;
  auto p = tree.Parse({"make", "-yh"});
  ASSERT_TRUE(p) << p.error().what();
  EXPECT_TRUE(p->help);
  // Help is reported in its own field and leaves no entry here, though it shares the "-yh" group
  // with yes.
  EXPECT_EQ(p->changed, Names{"yes"});

  // At the root -v asks for the version; the error table expects the same letter after make to be
  // unknown.
  p = tree.Parse({"-v"});
  ASSERT_TRUE(p) << p.error().what();
  EXPECT_TRUE(p->version);
  EXPECT_EQ(p->command, "kestal");

  Tree deprecated;
  p = deprecated.Parse({"make", "-t", "a", "--type=b"});
  ASSERT_TRUE(p) << p.error().what();
  // One notice for two uses, "-t a" and "--type=b", and it names the long form.
  EXPECT_EQ(p->warnings, "Flag --type has been deprecated, use --language instead\n");
  EXPECT_EQ(p->changed, Names{"type"});
}

}  // namespace
}  // namespace kestal::cli
