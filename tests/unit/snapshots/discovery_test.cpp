#include "snapshots/discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/unit/test_env.h"
#endif

namespace mirel {
namespace {

// Starts with a slash because it is appended directly to the user's name, as in
// ".../drive_c/users/steamuser" + kParts.
constexpr const char* kParts = "/AppData/LocalLow/Hit_Zone/Invokers/aggregate_snapshots";
constexpr uint32_t kUid = 1000;
constexpr uint32_t kGid = 1000;
// The time of every search here: roster times after it lie in the future.
constexpr FileTime kNow{2'000'000'000, 0};

// A file system in memory: folders, files with a time and a text, links, and folders that
// cannot be listed. Everything belongs to the user (kUid, kGid) with mode 0755 unless told.
class FakeTree final : public DirectoryView {
 public:
  // The builders fill the first four fields by position and leave owner at its default, so a field
  // moved or inserted among them would change what every builder stores.
  struct Node {
    enum Kind { Folder, File, Link } kind = Folder;
    std::string text;  // a file's text, or a link's target
    FileTime time;
    // Only list looks at this; isFolder, owner and resolve still answer for an unreadable folder.
    bool readable = true;
    Owner owner{kUid, kGid, 0755};
  };

  // Replaces an entry that already exists, resetting its owner and mode, so own has to come after
  // it. Parents that are missing are created as plain folders.
  FakeTree& folder(const std::string& path, bool readable = true) {
    addParents(path);
    nodes_[path] = Node{Node::Folder, {}, {}, readable};
    return *this;
  }
  FakeTree& file(const std::string& path, int64_t sec, std::string text = {}) {
    addParents(path);
    nodes_[path] = Node{Node::File, std::move(text), {sec, 0}, true};
    return *this;
  }
  // The target must be an absolute path: resolve starts again at the root with it. Nothing checks
  // that the target exists, so a dangling link is found out only when it is resolved.
  FakeTree& link(const std::string& path, const std::string& target) {
    addParents(path);
    nodes_[path] = Node{Node::Link, target, {}, true};
    return *this;
  }
  // Who owns an entry that exists, and its mode.
  FakeTree& own(const std::string& path, uint32_t uid, uint32_t gid, uint32_t mode) {
    // at() throws for a path that was not added, so a mistyped path in a case ends the test
    // instead of leaving the default owner in place unnoticed.
    nodes_.at(path).owner = Owner{uid, gid, mode};
    return *this;
  }
  // A snapshot folder inside a prefix, with a roster file of the given age (none: no file).
  FakeTree& snapshots(const std::string& prefix, const std::string& user, std::optional<int64_t> rosterSec) {
    // Must build the same path as folderOf, which the expected results use.
    const std::string dir = prefix + "/drive_c/users/" + user + kParts;
    folder(dir);
    if (rosterSec) file(dir + "/PlayerAnimasModel.dat", *rosterSec);
    return *this;
  }

  // Lists the direct children, also when the path leads through a link. A missing path, a file and
  // an unreadable folder all give nullopt, while an empty folder gives an empty list.
  std::optional<std::vector<std::string>> list(const std::string& path) const override {
    const std::optional<std::string> real = resolve(path);
    if (!real) return std::nullopt;
    const Node& n = nodes_.at(*real);
    if (n.kind != Node::Folder || !n.readable) return std::nullopt;
    std::vector<std::string> names;
    // The root already ends in a slash; adding another would make "//", which matches no key.
    const std::string prefix = *real == "/" ? "/" : *real + "/";
    for (const auto& [p, node] : nodes_) {
      // The slash at the end of the prefix keeps "/a/bc" out of the listing of "/a/b", and the
      // search for a further slash drops deeper entries: for "/a", "/a/b" is listed and "/a/b/c"
      // is not. The size test leaves out the root itself.
      if (p.size() > prefix.size() && p.starts_with(prefix) && p.find('/', prefix.size()) == std::string::npos) {
        names.push_back(p.substr(prefix.size()));
      }
    }
    // Listing order is the file system's: the reverse of sorted, to catch reliance on it.
    std::reverse(names.begin(), names.end());
    return names;
  }
  bool isFolder(const std::string& path) const override {
    const std::optional<std::string> real = resolve(path);
    return real && nodes_.at(*real).kind == Node::Folder;
  }
  // Folders have a time too, the empty one they were built with, so nullopt means that the path
  // does not resolve.
  std::optional<FileTime> modified(const std::string& path) const override {
    const std::optional<std::string> real = resolve(path);
    if (!real) return std::nullopt;
    return nodes_.at(*real).time;
  }
  std::optional<std::string> readText(const std::string& path) const override {
    const std::optional<std::string> real = resolve(path);
    if (!real || nodes_.at(*real).kind != Node::File) return std::nullopt;
    return nodes_.at(*real).text;
  }
  // Gives the owner of what a link leads to, not of the link itself, since resolve follows the
  // last part too.
  std::optional<Owner> owner(const std::string& path) const override {
    const std::optional<std::string> real = resolve(path);
    if (!real) return std::nullopt;
    return nodes_.at(*real).owner;
  }
  // Walks the path a part at a time, following links (absolute targets), as realpath does;
  // an unreadable folder can still be passed through, as with search-only permission.
  std::optional<std::string> resolve(const std::string& path) const override {
    // Holds the part already resolved, free of links; empty stands for the root, which is why the
    // return turns it into "/".
    std::string current;
    size_t start = 1;
    int hops = 0;
    std::string rest = path;
    while (start <= rest.size()) {
      const size_t end = std::min(rest.find('/', start), rest.size());
      const std::string part = rest.substr(start, end - start);
      start = end + 1;
      // Skips doubled and trailing slashes. A ".." gets no special treatment and is looked up as
      // an ordinary name.
      if (part.empty() || part == ".") continue;
      const std::string next = current + "/" + part;
      const auto it = nodes_.find(next);
      if (it == nodes_.end()) return std::nullopt;
      if (it->second.kind == Node::Link) {
        // Eight links may be followed; the ninth gives up, so links that lead to each other end in
        // nullopt instead of an endless loop.
        if (++hops > 8) return std::nullopt;
        // Puts the target in front of what is left of the path and starts over from the root, so
        // links inside the target are followed as well. With ".steam/steam" linked to kSteam,
        // ".steam/steam/steamapps" becomes kSteam + "/steamapps".
        rest = it->second.text + (end < rest.size() ? rest.substr(end) : "");
        current.clear();
        start = 1;
        continue;
      }
      current = next;
    }
    return current.empty() ? "/" : current;
  }

 private:
  // Adds each missing folder above the path: "/a/b/c" adds "/a", "/a/b" and "/". Existing entries
  // stay as they are, so an owner or mode set earlier survives when something is added below.
  // Links are not followed here, and an entry added below a link's path could never be reached
  // through resolve.
  void addParents(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      nodes_.try_emplace(path.substr(0, slash), Node{});
    }
    nodes_.try_emplace("/", Node{});
  }
  // Keyed by absolute path without a trailing slash, the form that resolve builds and looks up.
  std::map<std::string, Node> nodes_;
};

// Writes the current format, one numbered block for each library. The "apps" block holds a
// numbered key of its own, so a reader that took such keys at any depth would report "2" as a
// library.
std::string libraryList(const std::vector<std::string>& paths) {
  std::string vdf = "\"libraryfolders\"\n{\n";
  for (size_t i = 0; i < paths.size(); ++i) {
    vdf += "\t\"" + std::to_string(i) + "\"\n\t{\n\t\t\"path\"\t\t\"" + paths[i] +
           "\"\n\t\t\"label\"\t\t\"\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"1\"\t\t\"2\"\n\t\t}\n\t}\n";
  }
  return vdf + "}\n";
}

// The name is not ASCII, so paths with multi-byte characters pass through every case. The
// constants below are built from this one and must stay after it, as a file's globals are
// initialised from top to bottom.
const std::string kHome = "/home/zo\u00eb";
const std::string kSteam = kHome + "/.local/share/Steam";
const std::string kFlatpakSteam = kHome + "/.var/app/com.valvesoftware.Steam/.local/share/Steam";
std::string proton(const std::string& library, const std::string& app) {
  return library + "/steamapps/compatdata/" + app + "/pfx";
}
std::string folderOf(const std::string& prefix, const std::string& user) {
  return prefix + "/drive_c/users/" + user + kParts;
}

struct DiscoveryCase {
  const char* name;
  std::function<void(FakeTree&)> build;
  std::string winePrefix;                // "" : unset
  std::vector<std::string> wantFound;    // folders, in order
  std::string wantFolder;                // the folder in use
};

// Both the list of folders and its order are compared, because the order decides between equal
// times.
TEST(DiscoveryTest, FindsPrefixesAndPicksTheNewestRoster) {
  const std::string second = "/run/media/deck/SD card \u00e9t\u00e9/Steam Library";
  const DiscoveryCase cases[] = {
      {"nothing installed: the Wine prefix's own folder",
       [](FakeTree& t) { t.folder(kHome); }, "", {}, folderOf(kHome + "/.wine", "zo\u00eb")},
      {"Wine prefix with its users, the game's folder in one",
       [](FakeTree& t) {
         // A user without the game's folder is no candidate: Public is absent from the expected
         // list.
         t.folder(kHome + "/.wine/drive_c/users/Public");
         t.snapshots(kHome + "/.wine", "zo\u00eb", std::nullopt);
       },
       "", {folderOf(kHome + "/.wine", "zo\u00eb")}, folderOf(kHome + "/.wine", "zo\u00eb")},
      {"WINEPREFIX replaces ~/.wine, also for the fallback",
       [](FakeTree& t) {
         // This prefix has a roster and would be used if ~/.wine were still searched. The folder
         // named by WINEPREFIX is empty, so nothing is found and the fallback path is formed
         // inside it.
         t.snapshots(kHome + "/.wine", "zo\u00eb", 100);
         t.folder("/games/my prefix");
       },
       "/games/my prefix", {}, folderOf("/games/my prefix", "zo\u00eb")},
      {"Proton prefixes in two libraries: the newest roster wins",
       [&](FakeTree& t) {
         t.file(kSteam + "/steamapps/libraryfolders.vdf", 0, libraryList({kSteam, second}));
         t.snapshots(proton(kSteam, "1001"), "steamuser", 500);
         // Found but without a roster, so it is listed and cannot win; 1003 below lacks the
         // snapshot folder and is not listed at all. Of the times 500 and 900, the later one in
         // the second library decides.
         t.snapshots(proton(kSteam, "1002"), "steamuser", std::nullopt);
         t.folder(proton(kSteam, "1003") + "/drive_c/users/steamuser");
         t.snapshots(proton(second, "2001"), "steamuser", 900);
       },
       "",
       {folderOf(proton(kSteam, "1001"), "steamuser"), folderOf(proton(kSteam, "1002"), "steamuser"),
        folderOf(proton(second, "2001"), "steamuser")},
       folderOf(proton(second, "2001"), "steamuser")},
      {"a folder with a roster file beats an earlier one without",
       [](FakeTree& t) {
         t.snapshots(kHome + "/.wine", "zo\u00eb", std::nullopt);
         // The earliest time used here, 1, is enough to beat a folder with no roster.
         t.snapshots(proton(kSteam, "7"), "steamuser", 1);
       },
       "", {folderOf(kHome + "/.wine", "zo\u00eb"), folderOf(proton(kSteam, "7"), "steamuser")},
       folderOf(proton(kSteam, "7"), "steamuser")},
      {"equal times: the first found stays",
       [](FakeTree& t) {
         // Only a strictly later time may replace the current choice; with 50 against 50 the Wine
         // prefix, found first, stays.
         t.snapshots(kHome + "/.wine", "zo\u00eb", 50);
         t.snapshots(proton(kSteam, "7"), "steamuser", 50);
       },
       "", {folderOf(kHome + "/.wine", "zo\u00eb"), folderOf(proton(kSteam, "7"), "steamuser")},
       folderOf(kHome + "/.wine", "zo\u00eb")},
      {"~/.steam/steam and a library listed twice lead to the same prefix once",
       [](FakeTree& t) {
         // Four routes lead to one Steam folder: its own path, two links and a list that names it
         // both ways. The result must appear once, under the path without links.
         t.link(kHome + "/.steam/steam", kSteam);
         t.link(kHome + "/.steam/root", kSteam);
         t.file(kSteam + "/config/libraryfolders.vdf", 0, libraryList({kSteam, kHome + "/.steam/steam"}));
         t.snapshots(proton(kSteam, "7"), "steamuser", 1);
       },
       "", {folderOf(proton(kSteam, "7"), "steamuser")}, folderOf(proton(kSteam, "7"), "steamuser")},
      {"~/.steam alone, and Flatpak Steam with its own library list",
       [](FakeTree& t) {
         // Here ~/.steam/steam is a real folder, so its own path is the one expected.
         t.snapshots(proton(kHome + "/.steam/steam", "7"), "steamuser", 1);
         t.file(kFlatpakSteam + "/steamapps/libraryfolders.vdf", 0, libraryList({kFlatpakSteam, "/mnt/flat lib"}));
         t.snapshots(proton("/mnt/flat lib", "8"), "steamuser", 2);
       },
       "", {folderOf(proton(kHome + "/.steam/steam", "7"), "steamuser"), folderOf(proton("/mnt/flat lib", "8"), "steamuser")},
       folderOf(proton("/mnt/flat lib", "8"), "steamuser")},
      {"unreadable folders are passed over",
       [&](FakeTree& t) {
         // "/gone" is never added to the tree, so a listed library that does not exist must not
         // stop the search either.
         t.file(kSteam + "/steamapps/libraryfolders.vdf", 0, libraryList({kSteam, second, "/gone"}));
         t.folder(kSteam + "/steamapps/compatdata", false);
         t.snapshots(proton(second, "1"), "steamuser", 3);
         t.folder(proton(second, "2") + "/drive_c/users", false);
         t.folder(kHome + "/.wine/drive_c/users", false);
       },
       "", {folderOf(proton(second, "1"), "steamuser")}, folderOf(proton(second, "1"), "steamuser")},
      {"a library list that is not one",
       [](FakeTree& t) {
         // The list yields no usable library, yet the prefix below is expected: the Steam folder
         // is searched whatever its list says.
         t.file(kSteam + "/steamapps/libraryfolders.vdf", 0, "\x01\x02{{}\"unterminated");
         t.snapshots(proton(kSteam, "7"), "steamuser", 1);
       },
       "", {folderOf(proton(kSteam, "7"), "steamuser")}, folderOf(proton(kSteam, "7"), "steamuser")},
  };
  for (const DiscoveryCase& c : cases) {
    FakeTree tree;
    tree.folder("/");
    c.build(tree);
    const Discovery d = discoverSnapshots(tree, {kHome, c.winePrefix, "zo\u00eb", kUid, kGid}, kNow);
    std::vector<std::string> found;
    for (const SnapshotCandidate& f : d.found) found.push_back(f.folder);
    EXPECT_EQ(found, c.wantFound) << c.name;
    EXPECT_EQ(d.folder(), c.wantFolder) << c.name;
  }
}

// The Proton prefix is added first but expected second, so the order comes from the search. Its
// roster at 5 beats the 1 in the Wine prefix, which makes chosen the index 1.
TEST(DiscoveryTest, SaysWhereTheFolderWasFound) {
  FakeTree tree;
  tree.snapshots(proton(kSteam, "1234"), "steamuser", 5);
  tree.snapshots(kHome + "/.wine", "zo\u00eb", 1);
  const Discovery d = discoverSnapshots(tree, {kHome, "", "zo\u00eb", kUid, kGid}, kNow);
  // Stops the test here on a wrong count, since the lines below index both entries.
  ASSERT_EQ(d.found.size(), 2u);
  EXPECT_EQ(d.found[0].prefix, kHome + "/.wine");
  EXPECT_EQ(d.found[0].steamApp, "");
  EXPECT_EQ(d.found[1].prefix, proton(kSteam, "1234"));
  EXPECT_EQ(d.found[1].steamApp, "1234");
  EXPECT_EQ(d.found[1].library, kSteam);
  EXPECT_EQ(d.chosen, 1u);
  EXPECT_EQ(d.found[1].newestRoster, (FileTime{5, 0}));
}

// Another user with a folder that the user's Steam lists (a games folder shared by everyone)
// can make a prefix there, with a roster dated far ahead and links to the user's private files.
// Only folders that the user alone can change are taken, and a roster dated in the future does
// not outrank the game's real saves.
TEST(DiscoveryTest, TakesOnlyFoldersNoOtherUserCanChange) {
  const std::string shared = "/srv/games";
  const std::string own = folderOf(proton(kSteam, "7"), "steamuser");
  const std::string planted = folderOf(proton(shared, "9"), "steamuser");
  const int64_t future = kNow.sec + 3600;
  struct Case {
    const char* name;
    std::function<void(FakeTree&)> build;
    std::string wantFolder;
    std::string wantCulprit;  // "": nothing passed over
    std::string wantWhy;
  };
  // The common start: a real save dated 100 and a shared library whose top folder belongs to root
  // and is open to everyone with the sticky bit. That top folder alone must not rule a prefix out,
  // as the cases that expect no culprit show.
  auto withShared = [&](FakeTree& t) {
    t.file(kSteam + "/steamapps/libraryfolders.vdf", 0, libraryList({kSteam, shared}));
    t.snapshots(proton(kSteam, "7"), "steamuser", 100);
    t.folder(shared).own(shared, 0, 0, 01777);
  };
  const Case cases[] = {
      {"another user's prefix in a shared library, roster dated ahead",
       [&](FakeTree& t) {
         withShared(t);
         t.snapshots(proton(shared, "9"), "steamuser", future);
         // Only folders above the prefix change owner; "pfx" and all below it still belong to the
         // user, so checking the prefix alone would miss this. The expected culprit is the folder
         // "9", although "steamapps" above it has the same foreign owner.
         for (const std::string& p : {shared + "/steamapps", shared + "/steamapps/compatdata",
                                      shared + "/steamapps/compatdata/9"}) {
           t.own(p, 1001, 1001, 0755);
         }
       },
       own, shared + "/steamapps/compatdata/9", "belongs to another user (uid 1001)"},
      {"a folder inside the prefix that belongs to another user",
       [&](FakeTree& t) {
         withShared(t);
         // The date 200 is later than the real save's 100 and not in the future, so this folder
         // would win if its owner were ignored.
         t.snapshots(proton(shared, "9"), "steamuser", 200);
         t.own(planted, 1001, 1001, 0755);
       },
       own, planted, "belongs to another user (uid 1001)"},
      {"the user's prefix with a folder every user may write to",
       [&](FakeTree& t) {
         withShared(t);
         t.snapshots(proton(shared, "9"), "steamuser", 200);
         // The user owns this folder, but others may write to it; the sticky bit in 01777 does not
         // excuse that.
         t.own(proton(shared, "9") + "/drive_c/users", kUid, kGid, 01777);
       },
       own, proton(shared, "9") + "/drive_c/users", "may be written by every user"},
      {"a folder that another group may write to",
       [&](FakeTree& t) {
         withShared(t);
         t.snapshots(proton(shared, "9"), "steamuser", 200);
         t.own(proton(shared, "9"), kUid, 50, 0775);
       },
       own, proton(shared, "9"), "may be written by the users of its group (gid 50)"},
      {"the user's own group may write (umask 002): still the user's",
       [&](FakeTree& t) {
         withShared(t);
         t.snapshots(proton(shared, "9"), "steamuser", 200);
         // Differs from the case before in the group alone: 0775 is accepted with the user's own
         // gid, and the roster dated 200 then wins over 100.
         t.own(proton(shared, "9"), kUid, kGid, 0775);
         t.own(planted, kUid, kGid, 0775);
       },
       planted, "", ""},
      {"the user's own prefix in the shared folder, roster dated ahead: the real save wins",
       [&](FakeTree& t) {
         withShared(t);
         // Ownership is in order, so nothing is passed over; the date one hour after kNow just
         // does not outrank the 100 of the real save.
         t.snapshots(proton(shared, "9"), "steamuser", future);
       },
       own, "", ""},
      {"a Wine prefix that belongs to another user",
       [&](FakeTree& t) {
         t.snapshots(kHome + "/.wine", "zo\u00eb", 300);
         t.own(kHome + "/.wine", 1001, 1001, 0755);
         t.snapshots(proton(kSteam, "7"), "steamuser", 100);
       },
       own, kHome + "/.wine", "belongs to another user (uid 1001)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTree tree;
    tree.folder("/");
    c.build(tree);
    const Discovery d = discoverSnapshots(tree, {kHome, "", "zo\u00eb", kUid, kGid}, kNow);
    EXPECT_EQ(d.folder(), c.wantFolder);
    // Cases without a culprit end here, as there is no passed-over entry to look into.
    if (c.wantCulprit.empty()) {
      EXPECT_TRUE(d.passedOver.empty());
      continue;
    }
    ASSERT_EQ(d.passedOver.size(), 1u);
    EXPECT_EQ(d.passedOver[0].culprit, c.wantCulprit);
    EXPECT_EQ(d.passedOver[0].why, c.wantWhy);
    // A folder that was passed over must not be offered as a candidate as well.
    for (const SnapshotCandidate& f : d.found) EXPECT_NE(f.folder, d.passedOver[0].candidate.folder);
  }
}

// The app id is the real name of the compatdata folder: a link "1" (which whoever may write
// compatdata can make) to the player's prefix neither names the app nor adds a second finding.
TEST(DiscoveryTest, TakesTheAppIdFromTheRealFolderNeverThroughALink) {
  const std::string compatdata = kSteam + "/steamapps/compatdata";
  const struct {
    const char* name;
    std::string target;  // what compatdata/1 links to
    std::string wantPrefix;
  } cases[] = {
      {"a link beside the real folder", compatdata + "/2357570", proton(kSteam, "2357570")},
      {"a link to a folder on another disk", "/mnt/ssd/2357570", "/mnt/ssd/2357570/pfx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTree tree;
    tree.folder("/");
    tree.snapshots(c.target + "/pfx", "steamuser", 5);
    tree.link(compatdata + "/1", c.target);
    const Discovery d = discoverSnapshots(tree, {kHome, "", "zo\u00eb", kUid, kGid}, kNow);
    ASSERT_EQ(d.found.size(), 1u);
    EXPECT_EQ(d.found[0].steamApp, "2357570");
    EXPECT_EQ(d.found[0].prefix, c.wantPrefix);
    EXPECT_EQ(d.found[0].trustedFrom, c.target);
  }
}

// With the umask 002 of user private groups the user's folders are group-writable: that is the
// user's alone only while no one else is in the group (gid 100 "users", shared, is not).
TEST(DiscoveryTest, AGroupWritableFolderIsTheUsersOnlyWhenTheGroupIsTheirsAlone) {
  FakeTree tree;
  tree.folder("/");
  tree.snapshots(proton(kSteam, "7"), "steamuser", 5);
  tree.own(proton(kSteam, "7") + "/drive_c", kUid, kGid, 0775);
  for (const bool alone : {true, false}) {
    SCOPED_TRACE(alone ? "the group is the user's alone" : "the group has other members");
    DiscoveryInputs in{kHome, "", "zo\u00eb", kUid, kGid};
    in.groupIsUsersAlone = alone;
    const Discovery d = discoverSnapshots(tree, in, kNow);
    EXPECT_EQ(d.found.size(), alone ? 1u : 0u);
    if (alone) continue;
    ASSERT_EQ(d.passedOver.size(), 1u);
    EXPECT_EQ(d.passedOver[0].culprit, proton(kSteam, "7") + "/drive_c");
    EXPECT_EQ(d.passedOver[0].why, "may be written by the other users of its group (gid 1000)");
  }
}

// A folder found earlier is checked again before it is used: once a folder on its way belongs
// to another user (their own, put in place of the player's after the search), it fails.
TEST(DiscoveryTest, RecheckFailsOnceAFolderOnTheWayIsSwapped) {
  FakeTree tree;
  tree.folder("/");
  tree.snapshots(proton(kSteam, "7"), "steamuser", 5);
  const DiscoveryInputs in{kHome, "", "zo\u00eb", kUid, kGid};
  const Discovery d = discoverSnapshots(tree, in, kNow);
  ASSERT_EQ(d.found.size(), 1u);
  EXPECT_FALSE(recheckCandidate(tree, d.found[0], in));
  const std::string swapped = proton(kSteam, "7") + "/drive_c/users";
  tree.own(swapped, 1001, 1001, 0755);
  const std::optional<PassedOver> p = recheckCandidate(tree, d.found[0], in);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->culprit, swapped);
  EXPECT_EQ(p->why, "belongs to another user (uid 1001)");
}

#ifndef _WIN32
// On the real disk, through the kept discovery: a folder on the way that another user has
// swapped for their own since the search is passed over at its next use, not ten seconds later.
TEST(KeptDiscoveryTest, AFolderSwappedAfterTheSearchIsPassedOverAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  const testing::TempDir home;
  testing::ScopedEnv homeVar("HOME", home.text());
  testing::ScopedEnv prefixVar("WINEPREFIX", std::nullopt);
  testing::ScopedEnv snapshotsVar("MIREL_SNAPSHOTS", std::nullopt);
  testing::ScopedEnv userVar("USER", "player");
  const std::string prefix = home.text() + "/.local/share/Steam/steamapps/compatdata/7/pfx";
  const std::string folder = prefix + "/drive_c/users/steamuser" + kParts;
  std::filesystem::create_directories(folder);
  { std::ofstream(folder + "/PlayerAnimasModel.dat") << "x"; }
  ASSERT_EQ(currentDiscovery().folder(), folder);
  ASSERT_EQ(steamAppInUse(), "7");
  ASSERT_EQ(chown((prefix + "/drive_c").c_str(), 65534, 65534), 0);
  const Discovery d = currentDiscovery();
  EXPECT_NE(d.folder(), folder);
  EXPECT_EQ(steamAppInUse(), std::nullopt);
  ASSERT_EQ(d.passedOver.size(), 1u);
  EXPECT_EQ(d.passedOver[0].culprit, prefix + "/drive_c");
}
#endif

TEST(LibraryFoldersTest, ReadsBothFormats) {
  struct Case {
    const char* name;
    std::string vdf;
    std::vector<std::string> want;
  };
  // Damaged text still yields what can be read: a path cut off before its closing quote is kept,
  // and surplus closing braces do not upset the depth, so the "0" after the next opening brace
  // still counts as a library. In the older format the numbered key holds the path itself, and
  // "TimeNextStatsReport" is left out.
  const Case cases[] = {
      {"current format", libraryList({"/a", "/b c"}), {"/a", "/b c"}},
      {"older format", "\"LibraryFolders\"\n{\n\t\"TimeNextStatsReport\"\t\"123\"\n\t\"1\"\t\"/mnt/lib\"\n}\n",
       {"/mnt/lib"}},
      {"escapes undone", R"("libraryfolders" { "0" { "path" "/x \"q\" \\y" } })", {"/x \"q\" \\y"}},
      {"a path key elsewhere is no library", R"("libraryfolders" { "0" { "apps" { "path" "/no" } } "path" "/no" })",
       {}},
      {"comments skipped", "// \"0\" \"/no\"\n\"libraryfolders\" { \"0\" { \"path\" \"/yes\" } }", {"/yes"}},
      {"cut short", "\"libraryfolders\" { \"0\" { \"path\" \"/a", {"/a"}},
      {"empty", "", {}},
      {"unbalanced braces", "}}}{\"0\" \"/x\"", {"/x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseLibraryFolders(c.vdf), c.want) << c.name;
}

}  // namespace
}  // namespace mirel
