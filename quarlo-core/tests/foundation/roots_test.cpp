// Allowed roots: expansion, containment, effective roots, session folders,
// labels, client root lists and the folder browser.
#include "foundation/roots.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "lib/files.h"
#include "support/test_support.h"

namespace quarlo {
namespace {

using test::ScopedEnv;
using test::TempDir;

std::string real(const std::string& p) { return canonical_path(p).value(); }

void mkdir_p(const std::string& p) { ASSERT_TRUE(make_dirs(p, 0700)) << p; }

void touch(const std::string& p) { std::ofstream(p) << "x"; }

// A home folder of its own, with no computer roots set.
struct RootsEnv {
  TempDir dir;
  std::string home = real(dir.path()) + "/home";
  ScopedEnv home_env{"HOME", home};
  ScopedEnv allowed{"QUARLO_ALLOWED_ROOTS", std::nullopt};
  ScopedEnv cwd_root{"QUARLO_CWD_ROOT", std::nullopt};
  RootsEnv() { mkdir_p(home); }
};

TEST(ExpandRootPath, TildeAbsoluteAndRelativeTexts) {
  ScopedEnv home("HOME", "/Users/u");
  struct Case {
    const char* text;
    const char* base;
    const char* want;
  } cases[] = {
      {"~", "/base", "/Users/u"},
      {"  ~  ", "/base", "/Users/u"},
      {"~/code", "/base", "/Users/u/code"},
      {"~\\code", "/base", "/Users/u/code"},
      {"/a/./b/../c", "/base", "/a/c"},
      {"/..", "/base", "/"},
      {"/a//b/", "/base", "/a/b"},
      {"x/y", "/base", "/base/x/y"},
      {"../x", "/base/sub", "/base/x"},
      {"", "/base", ""},
      {" \t\u00a0", "/base", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_root_path(c.text, c.base), c.want) << c.text;
}

TEST(NormalizePathLexically, NeverClimbsAboveTheRoot) {
  EXPECT_EQ(normalize_path_lexically("/"), "/");
  EXPECT_EQ(normalize_path_lexically("/../../a"), "/a");
  EXPECT_EQ(normalize_path_lexically("/a/b/../../.."), "/");
  EXPECT_EQ(normalize_path_lexically("/a/./b/./"), "/a/b");
  EXPECT_EQ(normalize_path_lexically("/a/b/../c/./d/.."), "/a/c");
}

TEST(AllowedRootsFromEnv, SplitsExpandsCanonicalisesAndDropsDuplicates) {
  RootsEnv env;
  mkdir_p(env.home + "/code");
  ASSERT_EQ(::symlink((env.home + "/code").c_str(), (env.home + "/link").c_str()), 0);
  {
    ScopedEnv roots("QUARLO_ALLOWED_ROOTS", "~/code, ,/tmp");
    EXPECT_EQ(allowed_roots_from_env(), (Roots{env.home + "/code", real("/tmp")}));
  }
  {
    // The link resolves to the folder already listed; the working-folder
    // root comes last; a missing folder is kept as written.
    ScopedEnv roots("QUARLO_ALLOWED_ROOTS", "~/code,~/link,/nowhere/./x");
    ScopedEnv cwd("QUARLO_CWD_ROOT", env.home + "/link,~");
    EXPECT_EQ(allowed_roots_from_env(), (Roots{env.home + "/code", "/nowhere/x", env.home}));
  }
  {
    ScopedEnv roots("QUARLO_ALLOWED_ROOTS", "/a\xff");  // not text: unset
    EXPECT_TRUE(allowed_roots_from_env().empty());
  }
  EXPECT_TRUE(allowed_roots_from_env().empty());
}

TEST(NormalizeRootList, TrailingSlashFoldsIntoOneEntryWhenTheFolderExists) {
  RootsEnv env;
  mkdir_p(env.home + "/p");
  EXPECT_EQ(normalize_root_list({"~/p", "~/p/", "", "  "}), (Roots{env.home + "/p"}));
}

TEST(PathWithinRoot, ComparesWholeComponents) {
  struct Case {
    const char* root;
    const char* path;
    bool want;
  } cases[] = {
      {"/a/", "/a", true},       {"/a/", "/a/b", true},    {"/a/", "/ab", false},
      {"/a", "/a/b/c", true},    {"/a/b", "/a", false},    {"/", "/anything", true},
      {"/", "/", true},          {"", "relative", true},   {"/a//", "/a/x", true},
      {"/A", "/a", false},       {"/a", "/a-b", false},    {"\\", "\\x", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_within_root(c.root, c.path), c.want) << c.root << " " << c.path;
}

TEST(OutermostRoots, DropsDuplicatesAndNestedRootsKeepingOrder) {
  EXPECT_EQ(outermost_roots({"/a/b", "/c", "/a", "/c", "/c/d", "/ab"}),
            (Roots{"/c", "/a", "/ab"}));
  // Two spellings of one folder keep the first.
  EXPECT_EQ(outermost_roots({"/x/", "/x", "/y"}), (Roots{"/x/", "/y"}));
  EXPECT_EQ(outermost_roots({"/", "/a"}), (Roots{"/"}));
}

TEST(EffectiveRoots, CombinesTheComputerAndTheDeviceLists) {
  struct Case {
    Roots computer;
    DeviceRoots device;
    EffectiveRoots want;
  } cases[] = {
      {{}, std::nullopt, {true, {}}},
      {{}, Roots{}, {true, {}}},  // an empty device list adds no limit
      {{"/"}, std::nullopt, {false, {"/"}}},
      {{}, Roots{"/d"}, {false, {"/d"}}},
      {{"/home/u"}, Roots{"/home/u/proj"}, {false, {"/home/u/proj"}}},
      {{"/home/u/proj"}, Roots{"/home/u"}, {false, {"/home/u/proj"}}},
      {{"/a", "/b"}, Roots{"/b/x", "/c"}, {false, {"/b/x"}}},
      {{"/a"}, Roots{"/c"}, {false, {}}},  // nothing reachable
      {{"/a", "/a/b"}, Roots{}, {false, {"/a"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effective_roots(c.computer, c.device), c.want)
        << json::dump(json::to_json(c.want));
  }
  EXPECT_EQ(json::encode(EffectiveRoots{false, {"/x"}}), R"({"unbounded":false,"folders":["/x"]})");
}

TEST(ResolveFolder, ChecksExistenceThenBothLists) {
  RootsEnv env;
  std::string proj = env.home + "/proj";
  mkdir_p(proj + "/sub");
  touch(proj + "/file");
  ASSERT_EQ(::symlink(proj.c_str(), (env.home + "/plink").c_str()), 0);

  auto ok = resolve_folder("~/plink/sub/", {env.home}, std::nullopt, env.home);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, proj + "/sub");
  ok = resolve_folder("proj", {}, Roots{}, env.home);  // relative to home
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, proj);

  auto missing = resolve_folder("~/nope", {}, std::nullopt, env.home);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), RootsError::not_a_folder("~/nope"));
  EXPECT_EQ(missing.error().message(), "folder does not exist: ~/nope");
  auto file = resolve_folder(proj + "/file", {}, std::nullopt, env.home);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind, RootsError::Kind::kNotAFolder);

  // The link's target decides, not the link's own path.
  auto out = resolve_folder(env.home + "/plink", {env.home + "/plink"}, std::nullopt, env.home);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), RootsError::outside());
  EXPECT_EQ(out.error().message(), "folder is outside the allowed folders");
  out = resolve_folder(proj, {env.home}, Roots{env.home + "/other"}, env.home);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, RootsError::Kind::kOutside);
}

TEST(ResolveSessionFolder, PicksTheNarrowRootButNeverOneHoldingHome) {
  RootsEnv env;
  std::string code = env.home + "/code";
  mkdir_p(code + "/app");
  {
    // No limits at all: a folder must be chosen.
    auto r = resolve_session_folder("  ", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), RootsError::folder_required());
    EXPECT_EQ(r.error().message(), "Choose a folder for this session.");
    EXPECT_EQ(resolve_session_folder("", Roots{}).error().kind,
              RootsError::Kind::kFolderRequired);
  }
  {
    ScopedEnv roots("QUARLO_ALLOWED_ROOTS", code);
    EXPECT_EQ(resolve_session_folder("", std::nullopt).value(), code);
    EXPECT_EQ(resolve_session_folder(" ~/code/app ", std::nullopt).value(), code + "/app");
    EXPECT_EQ(resolve_session_folder("~", std::nullopt).error().kind,
              RootsError::Kind::kOutside);
    // The device's first root is the default when it has a list.
    EXPECT_EQ(resolve_session_folder("", Roots{code + "/app", code}).value(), code + "/app");
    EXPECT_EQ(resolve_session_folder("", Roots{"/elsewhere"}).error().kind,
              RootsError::Kind::kOutside);
  }
  {
    // A root above the home folder is never chosen silently.
    ScopedEnv roots("QUARLO_ALLOWED_ROOTS", real(env.dir.path()));
    EXPECT_EQ(resolve_session_folder("", std::nullopt).error().kind,
              RootsError::Kind::kFolderRequired);
    EXPECT_EQ(resolve_session_folder("", Roots{env.home}).error().kind,
              RootsError::Kind::kFolderRequired);
    EXPECT_EQ(resolve_session_folder("", Roots{code}).value(), code);
  }
}

TEST(NormalizeSessionRoots, LimitsCountFallsBackAndKeepsOutermost) {
  RootsEnv env;
  std::string code = env.home + "/code";
  mkdir_p(code + "/a");
  mkdir_p(env.home + "/other");

  std::vector<std::string> nine(9, code);
  auto r = normalize_session_roots(nine, "", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RootsError::too_many());
  EXPECT_EQ(r.error().message(), "at most 8 folders per session");

  std::vector<std::string> eight(8, code);
  eight[1] = " " + code + "/a ";
  eight[2] = env.home + "/other";
  r = normalize_session_roots(eight, "/ignored", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Roots{code, env.home + "/other"}));

  // Blank entries only: the working folder.
  r = normalize_session_roots({"", "  "}, code + "/a", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Roots{code + "/a"}));
  r = normalize_session_roots({}, "", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RootsError::Kind::kFolderRequired);

  // The first failing folder is the answer.
  r = normalize_session_roots({code, "~/gone", "/also-gone"}, "", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RootsError::not_a_folder("~/gone"));
  r = normalize_session_roots({code, env.home + "/other"}, "", Roots{code});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RootsError::Kind::kOutside);
}

TEST(VisibleRootIndexes, KeepsFoldersInsideBothLists) {
  Roots folders{"/a/x", "/b", "/a", "/c/y"};
  EXPECT_EQ(visible_root_indexes(folders, {}, std::nullopt),
            (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(visible_root_indexes(folders, {}, Roots{}), (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(visible_root_indexes(folders, {"/a", "/c"}, std::nullopt),
            (std::vector<std::size_t>{0, 2, 3}));
  EXPECT_EQ(visible_root_indexes(folders, {"/a", "/c"}, Roots{"/a/x", "/c"}),
            (std::vector<std::size_t>{0, 3}));
}

TEST(RootLabels, AreShortAndAllDifferent) {
  EXPECT_EQ(root_labels({"/", "/x/src", "/y/src", "/z/src"}),
            (std::vector<std::string>{"root", "src", "src-2", "src-3"}));
  EXPECT_EQ(root_labels({"/a/src", "/b/src-2", "/c/src"}),
            (std::vector<std::string>{"src", "src-2", "src-3"}));
  EXPECT_EQ(root_labels({"/a/b/", "/a/b/.", "/q/..", "/w/x\\y", ""}),
            (std::vector<std::string>{"b", "b-2", "root", "x-y", "root-2"}));
  EXPECT_EQ(replace_chars_with_dash("a/b\\c:d", '/', '\\'), "a-b-c:d");
  EXPECT_EQ(replace_chars_with_dash("my file.txt", ' ', ':'), "my-file.txt");
}

TEST(SplitRootPath, FindsTheLabelAndTheRest) {
  std::vector<std::string> labels{"src", "src-2"};
  EXPECT_EQ(split_root_path(labels, "//src/lib/a.rs"), RootPath(RootPathIn{0, "lib/a.rs"}));
  EXPECT_EQ(split_root_path(labels, "/src-2"), RootPath(RootPathIn{1, ""}));
  EXPECT_EQ(split_root_path(labels, "\\src-2\\\\x/"), RootPath(RootPathIn{1, "x/"}));
  EXPECT_EQ(split_root_path(labels, "src//a//b"), RootPath(RootPathIn{0, "a//b"}));
  EXPECT_EQ(split_root_path(labels, "/"), RootPath(RootPathTop{}));
  EXPECT_EQ(split_root_path(labels, ""), RootPath(RootPathTop{}));
  EXPECT_EQ(split_root_path(labels, "/zzz"), RootPath(RootPathUnknownLabel{}));
  EXPECT_EQ(split_root_path(labels, "/SRC/x"), RootPath(RootPathUnknownLabel{}));
}

TEST(IsRootPathText, AcceptsAbsoluteTildeAndDrivePaths) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"/x", true},  {"~/x", true},  {"~", true},      {"C:\\work", true}, {"d:/", true},
      {"/x ", true}, {" /x", false}, {"\t/x", false},  {"x/y", false},     {"C:work", false},
      {"", false},   {"  ", false},  {"1:/x", false},  {"C:", false},      {"\u3000/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_root_path_text(c.text), c.want) << c.text;
}

TEST(ParseRootsList, NullArrayAndTheTwoErrors) {
  RootsEnv env;
  const std::string shape = "allowedRoots must be null or an array of absolute paths";
  auto parse = [](const char* text) { return parse_roots_list(json::parse_strict(text).value()); };

  auto none = parse("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto empty = parse("[]");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());
  auto list = parse(R"(["~/x", "/a/../b", "/b/"])");
  ASSERT_TRUE(list);
  EXPECT_EQ(**list, (Roots{env.home + "/x", "/b"}));

  for (const char* bad : {R"("/a")", "3", "{}", "true", R"([1])", R"([null])", R"([""])",
                          R"(["  "])", R"(["/a,/b"])", R"(["/a\n"])", R"(["/a\r"])"}) {
    auto r = parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), shape) << bad;
  }
  auto too_long = parse_roots_list(json::Json::array({"/" + std::string(4096, 'a')}));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), shape);
  EXPECT_TRUE(parse_roots_list(json::Json::array({"/" + std::string(4095, 'a')})));

  // The shape of every element is checked before any path.
  auto r = parse(R"(["x/y", 2])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), shape);
  r = parse(R"(["/ok", "x/y", " /z"])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "\"x/y\" must be an absolute path (or ~/...)");
  r = parse(R"([" /z"])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "\" /z\" must be an absolute path (or ~/...)");
}

// A tree under one allowed root, with links inside and outside it.
struct BrowseTree {
  RootsEnv env;
  std::string root = env.home + "/root";
  std::string outside = env.home + "/outside";
  BrowseTree() {
    mkdir_p(root + "/alpha/deep");
    mkdir_p(root + "/Beta");
    mkdir_p(root + "/beta");
    mkdir_p(root + "/.hidden");
    mkdir_p(outside);
    touch(root + "/file.txt");
    link(root + "/alpha", root + "/in-link");
    link(outside, root + "/out-link");
    link(root + "/file.txt", root + "/file-link");
    link(root + "/gone", root + "/dangling");
    std::string bad = root + "/bad\xff";
    ::mkdir(bad.c_str(), 0700);
  }
  static void link(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
  }
};

std::vector<std::string> names(const FolderChoices& c) {
  std::vector<std::string> out;
  for (const auto& e : std::get<FolderListing>(c).entries) out.push_back(e.name);
  return out;
}

TEST(ListFolderChoices, ListsFoldersAndLinksInsideTheRoots) {
  BrowseTree t;
  Roots computer{t.root};
  auto c = list_folder_choices("", computer, std::nullopt, t.env.home, false);
  ASSERT_TRUE(std::holds_alternative<FolderListing>(c));
  const auto& listing = std::get<FolderListing>(c);
  EXPECT_EQ(listing.path, t.root);
  EXPECT_EQ(listing.parent, std::nullopt);  // the folder above is outside
  EXPECT_EQ(names(c), (std::vector<std::string>{"alpha", "Beta", "beta", "in-link"}));
  auto link = std::find_if(listing.entries.begin(), listing.entries.end(),
                           [](const FolderEntry& e) { return e.name == "in-link"; });
  EXPECT_EQ(link->path, t.root + "/in-link");

  c = list_folder_choices(t.root, computer, std::nullopt, t.env.home, true);
  EXPECT_EQ(names(c), (std::vector<std::string>{".hidden", "alpha", "Beta", "beta", "in-link"}));

  // Without limits the link to the outside folder is kept too.
  c = list_folder_choices(t.root, {}, Roots{}, t.env.home, false);
  EXPECT_EQ(names(c), (std::vector<std::string>{"alpha", "Beta", "beta", "in-link", "out-link"}));
  EXPECT_EQ(std::get<FolderListing>(c).parent, t.env.home);

  c = list_folder_choices(" " + t.root + "/in-link ", computer, std::nullopt, t.env.home, false);
  ASSERT_TRUE(std::holds_alternative<FolderListing>(c));
  EXPECT_EQ(std::get<FolderListing>(c).path, t.root + "/alpha");
  EXPECT_EQ(std::get<FolderListing>(c).parent, t.root);
  EXPECT_EQ(names(c), (std::vector<std::string>{"deep"}));
}

TEST(ListFolderChoices, StartsAtHomeOrTheFirstRoot) {
  BrowseTree t;
  auto c = list_folder_choices("  ", {}, std::nullopt, t.env.home, false);
  ASSERT_TRUE(std::holds_alternative<FolderListing>(c));
  EXPECT_EQ(std::get<FolderListing>(c).path, t.env.home);
  EXPECT_EQ(names(c), (std::vector<std::string>{"outside", "root"}));

  c = list_folder_choices("", {}, Roots{t.root + "/alpha"}, t.env.home, false);
  ASSERT_TRUE(std::holds_alternative<FolderListing>(c));
  EXPECT_EQ(std::get<FolderListing>(c).path, t.root + "/alpha");
}

TEST(ListFolderChoices, OutsideAndMissing) {
  BrowseTree t;
  Roots computer{t.root};
  using F = FolderChoicesFailure;
  auto failure = [](const FolderChoices& c) { return std::get<FolderChoicesFailure>(c); };

  EXPECT_EQ(failure(list_folder_choices(t.outside, computer, std::nullopt, t.env.home, false)),
            F::kOutside);
  EXPECT_EQ(failure(list_folder_choices(t.root + "/nope/deeper", computer, std::nullopt,
                                        t.env.home, false)),
            F::kMissing);
  // A missing folder under a link is judged where the link leads.
  EXPECT_EQ(failure(list_folder_choices(t.root + "/out-link/nope", computer, std::nullopt,
                                        t.env.home, false)),
            F::kOutside);
  EXPECT_EQ(failure(list_folder_choices(t.outside + "/nope", computer, std::nullopt, t.env.home,
                                        false)),
            F::kOutside);
  EXPECT_EQ(failure(list_folder_choices(t.root + "/file.txt", computer, std::nullopt,
                                        t.env.home, false)),
            F::kMissing);
  // Limits that leave nothing reachable.
  EXPECT_EQ(failure(list_folder_choices(t.root, computer, Roots{t.outside}, t.env.home, false)),
            F::kOutside);
  EXPECT_EQ(failure(list_folder_choices("", computer, Roots{t.outside}, t.env.home, false)),
            F::kOutside);
}

TEST(ListFolderChoices, UnreadableFolder) {
  BrowseTree t;
  Roots computer{t.root};
  const std::string alpha = t.root + "/alpha";
  FolderChoices c;
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(alpha.c_str(), 0), 0);
    c = list_folder_choices(alpha, computer, std::nullopt, t.env.home, false);
    ::chmod(alpha.c_str(), 0700);
  } else {
    // Root reads folders whatever their mode: leave it no descriptor instead.
    int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit none = old;
    none.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    c = list_folder_choices(alpha, computer, std::nullopt, t.env.home, false);
    ::setrlimit(RLIMIT_NOFILE, &old);
  }
  ASSERT_TRUE(std::holds_alternative<FolderChoicesFailure>(c));
  EXPECT_EQ(std::get<FolderChoicesFailure>(c), FolderChoicesFailure::kUnreadable);
}

}  // namespace
}  // namespace quarlo
