// The folders' include rules, read from the sources as they are: each folder of src/ and of the
// GTK backend includes only the folders below it, the shell includes nothing of src/, and no
// file of the shell includes one that uses it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A tree's folders in floors, the lowest first. A folder includes its own files and those of
// the floors below its own, never those of a folder beside it; "" is the files at the tree's
// top.
struct Floors {
  std::string tree;
  std::vector<std::vector<std::string>> floors;
};

const std::vector<Floors> kFloors = {
    {"src", {{"shared"}, {"api", "panel"}, {"updates"}, {"tray", "shortcuts"}, {"browser_sign_in"}, {"app"}}},
    {"shell/linux",
     {{"shared"}, {"web_page", "status_item", "hot_keys", "system_services"}, {"panel_window"}, {""}}},
};

struct Include {
  std::string file;  // relative to the source folder
  int line = 0;
  std::string target;  // as written
};

std::string where(const Include& include) {
  return include.file + ":" + std::to_string(include.line) + " includes " + include.target;
}

// Every `#include "..."` of the C++ files below `tree`.
std::vector<Include> includes_below(const std::string& tree) {
  const fs::path source = QUORVEL_SOURCE_DIR;
  static const std::regex directive(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<Include> found;
  for (const auto& entry : fs::recursive_directory_iterator(source / tree)) {
    const fs::path extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
    std::ifstream in(entry.path());
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
      std::smatch match;
      if (std::regex_search(text, match, directive))
        found.push_back({fs::relative(entry.path(), source).generic_string(), number, match[1].str()});
    }
  }
  return found;
}

// The folder right below `tree` that holds `path` ("" for a file at the tree's top); none
// outside the tree.
std::optional<std::string> folder_of(const std::string& path, const std::string& tree) {
  if (!path.starts_with(tree + "/")) return std::nullopt;
  std::string rest = path.substr(tree.size() + 1);
  std::size_t slash = rest.find('/');
  return slash == std::string::npos ? std::string() : rest.substr(0, slash);
}

std::optional<std::size_t> floor_of(const Floors& tree, const std::string& folder) {
  for (std::size_t floor = 0; floor < tree.floors.size(); ++floor)
    for (const std::string& name : tree.floors[floor])
      if (name == folder) return floor;
  return std::nullopt;
}

TEST(IncludeRules, EachFolderIncludesOnlyTheFoldersBelowIt) {
  for (const Floors& tree : kFloors) {
    SCOPED_TRACE(tree.tree);
    std::vector<Include> includes = includes_below(tree.tree);
    EXPECT_FALSE(includes.empty());
    for (const Include& include : includes) {
      std::optional<std::string> from = folder_of(include.file, tree.tree);
      std::optional<std::string> to = folder_of(include.target, tree.tree);
      if (!to) continue;
      std::optional<std::size_t> from_floor = floor_of(tree, *from);
      std::optional<std::size_t> to_floor = floor_of(tree, *to);
      // A new folder takes its floor in the table (and in docs/architecture.md) first.
      if (!from_floor || !to_floor) {
        ADD_FAILURE() << where(include) << ": a folder on no floor";
        continue;
      }
      if (*from == *to) continue;
      EXPECT_LT(*to_floor, *from_floor) << where(include) << ": " << (*to_floor == *from_floor ? "beside" : "above")
                                        << " its own folder";
    }
  }
}

// The shell stands below the app: it knows nothing of src/.
TEST(IncludeRules, TheShellIncludesNothingOfTheApp) {
  std::vector<Include> includes = includes_below("shell");
  EXPECT_FALSE(includes.empty());
  for (const Include& include : includes)
    EXPECT_FALSE(include.target.starts_with("src/")) << where(include);
}

// A file and its header are one unit; a unit that reaches itself again through what it includes
// includes one that uses it.
TEST(IncludeRules, NoShellFileIncludesOneThatUsesIt) {
  std::map<std::string, std::vector<Include>> uses;
  auto unit = [](const std::string& path) { return fs::path(path).replace_extension().generic_string(); };
  for (const Include& include : includes_below("shell"))
    if (include.target.starts_with("shell/") && unit(include.file) != unit(include.target))
      uses[unit(include.file)].push_back(include);

  std::map<std::string, int> state;  // 1: on the path being walked, 2: done
  std::vector<const Include*> path;
  std::set<std::string> reported;
  std::function<void(const std::string&)> walk = [&](const std::string& from) {
    state[from] = 1;
    for (const Include& include : uses[from]) {
      const std::string to = unit(include.target);
      path.push_back(&include);
      if (state[to] == 1) {
        std::string cycle;
        bool on = false;
        for (const Include* step : path) {
          on = on || unit(step->file) == to;
          if (on) cycle += "\n  " + where(*step);
        }
        if (reported.insert(to + " " + from).second) ADD_FAILURE() << "an include against the grain:" << cycle;
      } else if (state[to] == 0) {
        walk(to);
      }
      path.pop_back();
    }
    state[from] = 2;
  };
  for (const auto& [from, _] : std::map(uses))
    if (state[from] == 0) walk(from);
  EXPECT_FALSE(uses.empty());
}

}  // namespace
