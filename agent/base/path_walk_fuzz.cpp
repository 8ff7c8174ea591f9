// Fuzz target of the path walks (path_walk.h): on a fixture tree with links of
// several owners, every walk an input asks for must reach exactly what the
// link rules allow: no walk leaves its base, none follows a refused link, and
// none refuses what the rules allow. An independent model (path strings,
// lstat and readlink, no descriptors) says what each walk must give; the
// fixture does not change while a walk runs, so the model sees what the walk
// sees.
//
// The rules the model holds the walks to, with the calling thread acting as
// the agent: on a path a request names, a link owned by root or by the
// agent's own user is followed; a link owned by another user only when what
// its resolution finally reaches belongs to that user (for a target that is
// missing, the directory that would hold it); below a base no link is
// followed. Acting as a switched user: a link owned by root, by that user or
// by the owner of the directory holding it. Where the rules leave the
// outcome open (a loop, or a resolution that meets a refused link or fails
// on its way), either outcome is accepted.
//
// Input: ops until the input ends, each led by a byte whose top 3 bits pick
// it: 0 a directory, 1 a file, 2 a link, each followed by a byte picking
// the parent directory and one with the name (low 4 bits) and the owner
// (high 4 bits: root, A, B); a link's target is a path as below. 3-7 a
// walk: the byte's low 3 bits pick it (0 openNamedDirectory, 1
// openNamedEntry, 2 openBelow, 3 openEntryBelow, 4 followsLink, 5
// removeNamed), the next byte its flags (bit 0 lastMayBeLink, 1 create, 2
// the leaf rule kProtected, 3 parentMayBeLink, 4-5 the rule below a base:
// treeLinkRule, kNone or kProtected; followsLink's name by the byte % 6)
// and the next its actor (% 3: the agent, user A, user B) and base (bits
// 2-3; followsLink's directory by bits 2-7), then its path. A path: a byte
// with bit 7 for absolute and its length (low 3 bits), then as many
// component bytes (r a b t base d f x y l m .. . and an empty one).
//
// The fixture: /r, /r/d, /r/f of root, /a... of user A, /b... of user B,
// /t (root's, 1777), /base/{d,f} (root's). Run as root (as CI runs) the
// walks run on a thread of their own whose root directory is the fixture
// (unshare(CLONE_FS) and chroot), so that no walk, link or created
// directory reaches anything outside; the other owners are set with lchown
// and the user walks switch the thread's identity. Not root: every entry is
// the caller's, nothing is created or removed, and absolute paths are taken
// below the fixture.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/base/exceptions.h"
#include "agent/base/path_walk.h"
#include "platform/thread_identity.h"

namespace path_walk_fuzz {

constexpr uid_t kUserA = 4201;
constexpr uid_t kUserB = 4202;
constexpr int kMaxLinks = 40;
// Beyond this many links in one walk the model leaves the outcome open.
constexpr int kSureLinks = 20;

const char* const kComponents[] = {"r", "a", "b", "t", "base", "d", "f",
                                   "x", "y", "l", "m", "..",   ".", ""};
const char* const kNames[] = {"x", "y", "l", "m", "d", "f"};

std::string join(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}
std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// --- the model -----------------------------------------------------------

struct Node {
  bool exists = false;
  mode_t mode = 0;
  uid_t uid = 0;
  std::string target;
  bool isLink() const { return exists && S_ISLNK(mode); }
  bool isDir() const { return exists && S_ISDIR(mode); }
};

// One possible outcome of a walk: failed, or the directory (and entry name) reached.
struct Outcome {
  bool ok = false;
  bool open = false;  // the rules leave it open: anything goes
  std::string dir;
  std::string name;
  bool created = false;
  int links = 0;  // links followed on the way
};
using Outcomes = std::vector<Outcome>;

Outcome failed() { return Outcome{}; }
Outcome anything() {
  Outcome o;
  o.open = true;
  return o;
}

enum class Rule { kProtected, kNone };

struct Steps {
  Rule rule;
  Rule lastRule;
  bool create = false;
  Rule createdRule = Rule::kNone;
};

struct Model {
  uid_t actor = 0;
  bool switched = false;
  // Lookups left for one walk: link checks that resolve links again may
  // branch; past the budget the outcome is left open.
  mutable int budget = 20000;

  // What `path` holds, the directories a walk would create counted in.
  Node look(const std::string& path, const std::set<std::string>& made, uid_t maker) const {
    --budget;
    if (made.count(path) != 0) return Node{true, S_IFDIR | 0755, maker, {}};
    for (const std::string& dir : made) {
      if (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
          (dir == "/" || path[dir.size()] == '/')) {
        return Node{};
      }
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Node{};
    Node n{true, st.st_mode, st.st_uid, {}};
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t k = ::readlink(path.c_str(), target, sizeof target);
      if (k > 0) n.target.assign(target, static_cast<std::size_t>(k));
    }
    return n;
  }

  bool mayCreateIn(const Node& dir) const {
    return actor == 0 || dir.uid == actor || (dir.mode & S_IWOTH) != 0;
  }

  // Whether `link` (in `holder`) is followed under `rule`: a set of answers
  // (both where the rules leave it open). `leaf`: the link is what a walk
  // names at its end (else a directory on the way).
  std::vector<bool> decide(Rule rule, const Node& link, const std::string& holder, bool leaf,
                           int links, const std::set<std::string>& made) const {
    if (rule == Rule::kNone) return {false};
    if (link.uid == 0 || link.uid == actor) return {true};
    if (switched) return {look(holder, made, actor).uid == link.uid};
    if (budget < 0) return {true, false};
    // What the link's resolution finally reaches must be its owner's.
    const Outcomes reached = leaf ? followLeaf(holder, link.target, rule, links + 1, made)
                                  : followDirectory(holder, link.target, rule, links + 1, made);
    bool yes = false, no = false;
    for (const Outcome& o : reached) {
      if (o.open || (!o.ok && leaf)) {
        yes = no = true;
      } else if (!o.ok) {
        no = true;  // on the way to a directory a failure fails the walk either way
      } else {
        const Node end = leaf ? look(join(o.dir, o.name), made, actor) : look(o.dir, made, actor);
        const uid_t owner = end.exists ? end.uid : look(o.dir, made, actor).uid;
        (owner == link.uid ? yes : no) = true;
      }
    }
    std::vector<bool> answers;
    if (yes) answers.push_back(true);
    if (no) answers.push_back(false);
    return answers;
  }

  // The directory a link's target names (no directory created on the way).
  Outcomes followDirectory(const std::string& holder, const std::string& target, Rule rule,
                           int links, const std::set<std::string>& made) const {
    if (links > kMaxLinks) return {failed()};
    if (links > kSureLinks) return {anything()};
    if (target.empty()) return {failed()};
    const std::string start = target[0] == '/' ? "/" : holder;
    return walk(start, target, Steps{rule, rule, false, rule}, links, made);
  }

  Outcomes followLeaf(const std::string& holder, const std::string& target, Rule rule, int links,
                      const std::set<std::string>& made) const {
    if (links > kMaxLinks) return {failed()};
    if (links > kSureLinks) return {anything()};
    std::string_view text(target);
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    std::string_view where, leaf;
    if (!split(text, where, leaf)) return {failed()};
    const std::string start = target[0] == '/' ? "/" : holder;
    Outcomes out;
    for (const Outcome& o : walk(start, where, Steps{rule, rule, false, rule}, links, made)) {
      if (!o.ok || o.open) {
        out.push_back(o);
        continue;
      }
      for (const Outcome& e : resolveLeaf(o.dir, std::string(leaf), rule, o.links, made)) {
        out.push_back(e);
      }
    }
    return out;
  }

  // "dir/name" into its directory text and name (as the walks split it).
  static bool split(std::string_view path, std::string_view& directory, std::string_view& name) {
    if (path.empty() || path.back() == '/') return false;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
      directory = {};
      name = path;
    } else {
      directory = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
      name = path.substr(slash + 1);
    }
    return true;
  }

  // The directories of `path` from `cur` on.
  Outcomes walk(std::string cur, std::string_view path, Steps steps, int links,
                std::set<std::string> made, bool created = false) const {
    if (budget < 0) return {anything()};
    std::size_t at = 0;
    for (;;) {
      while (at < path.size() && path[at] == '/') ++at;
      const std::size_t begin = at;
      while (at < path.size() && path[at] != '/') ++at;
      const std::string name(path.substr(begin, at - begin));
      if (name.empty()) {
        Outcome o;
        o.ok = true;
        o.dir = cur;
        o.created = created;
        o.links = links;
        return {o};
      }
      if (name == ".") continue;
      std::size_t rest = at;
      while (rest < path.size() && path[rest] == '/') ++rest;
      const bool last = rest == path.size();
      const Rule rule = last ? steps.lastRule : steps.rule;
      if (name == "..") {
        cur = parentOf(cur);
        continue;
      }
      const std::string next = join(cur, name);
      const Node node = look(next, made, actor);
      if (!node.exists) {
        if (!steps.create || !mayCreateIn(look(cur, made, actor))) return {failed()};
        made.insert(next);
        created = true;
        steps.rule = steps.lastRule = steps.createdRule;
        cur = next;
        continue;
      }
      if (node.isLink()) {
        Outcomes out;
        for (const bool follow : decide(rule, node, cur, false, links, made)) {
          if (!follow) {
            out.push_back(failed());
            continue;
          }
          for (const Outcome& o : followDirectory(cur, node.target, rule, links + 1, made)) {
            if (!o.ok || o.open) {
              out.push_back(o);
              continue;
            }
            for (const Outcome& r : walk(o.dir, path.substr(at), steps, o.links, made, created)) {
              out.push_back(r);
            }
          }
        }
        return out;
      }
      if (!node.isDir()) return {failed()};
      cur = next;
    }
  }
  // The last name in `dir`: while it is a link the rule follows, what it names.
  Outcomes resolveLeaf(const std::string& dir, const std::string& name, Rule rule, int links,
                       const std::set<std::string>& made) const {
    if (budget < 0) return {anything()};
    if (name == "." || name == "..") return {failed()};
    const std::string path = join(dir, name);
    const Node node = look(path, made, actor);
    Outcome here;
    here.ok = true;
    here.dir = dir;
    here.name = name;
    here.links = links;
    if (!node.isLink()) return {here};
    Outcomes out;
    for (const bool follow : decide(rule, node, dir, true, links, made)) {
      if (!follow) {
        // Under kNone the entry is the link; a link kProtected refuses fails.
        out.push_back(rule == Rule::kNone ? here : failed());
        continue;
      }
      for (const Outcome& o : followLeaf(dir, node.target, rule, links + 1, made)) out.push_back(o);
    }
    return out;
  }
};

// --- the fixture -----------------------------------------------------------

struct Fixture {
  bool root = false;
  std::string prefix;  // the fixture's path as requests see "/": "" under chroot
  std::vector<std::string> dirs;
  int entries = 0;

  std::string absolute(const std::string& inside) const {
    return prefix.empty() ? inside : prefix + inside;
  }
  uid_t owner(unsigned pick) const {
    static const uid_t kOwners[3] = {0, kUserA, kUserB};
    return root ? kOwners[pick % 3] : ::geteuid();
  }
  void chownTo(const std::string& path, uid_t uid) const {
    if (root && ::lchown(path.c_str(), uid, uid) != 0) std::abort();
  }
  void addDir(const std::string& inside, uid_t uid, mode_t mode = 0755) {
    const std::string path = absolute(inside);
    if (::mkdir(path.c_str(), mode) != 0) return;
    ::chmod(path.c_str(), mode);
    chownTo(path, uid);
    dirs.push_back(inside);
  }
  void addFile(const std::string& inside, uid_t uid) {
    const std::string path = absolute(inside);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ::close(fd);
    chownTo(path, uid);
  }
  void addLink(const std::string& inside, const std::string& target, uid_t uid) {
    const std::string path = absolute(inside);
    if (target.empty() || ::symlink(target.c_str(), path.c_str()) != 0) return;
    chownTo(path, uid);
  }

  void reset() {
    const std::string top = prefix.empty() ? "/" : prefix;
    DIR* d = ::opendir(top.c_str());
    if (d == nullptr) std::abort();
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        names.push_back(e->d_name);
      }
    }
    ::closedir(d);
    for (const std::string& name : names) std::filesystem::remove_all(join(top, name));
    dirs.clear();
    entries = 0;
    dirs.push_back("/");
    for (const auto& [name, uid] : {std::pair<const char*, uid_t>{"/r", 0},
                                    {"/a", owner(1)},
                                    {"/b", owner(2)},
                                    {"/base", 0}}) {
      addDir(name, root ? uid : ::geteuid());
      addDir(std::string(name) + "/d", root ? uid : ::geteuid());
      addFile(std::string(name) + "/f", root ? uid : ::geteuid());
    }
    addDir("/t", root ? 0 : ::geteuid(), 01777);
  }
};

// A path of the input: "[/]c/c/...".
std::string readPath(const std::uint8_t* data, std::size_t size, std::size_t& at,
                     const std::string& prefix) {
  if (at >= size) return {};
  const std::uint8_t head = data[at++];
  std::string path = (head & 0x80) ? prefix + "/" : "";
  const std::size_t n = head & 7;
  for (std::size_t i = 0; i < n && at < size; ++i) {
    if (i > 0) path += '/';
    path += kComponents[data[at++] % (sizeof kComponents / sizeof kComponents[0])];
  }
  return path;
}

// --- one walk, as the model and as the code --------------------------------

struct Observed {
  bool ok = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;
  bool created = false;
};

bool sameAs(const Outcome& o, const Observed& seen, bool checkCreated) {
  if (o.open) return true;
  if (o.ok != seen.ok) return false;
  if (!o.ok) return true;
  struct stat st;
  if (::lstat(o.dir.c_str(), &st) != 0 || st.st_dev != seen.dev || st.st_ino != seen.ino) {
    return false;
  }
  if (o.name != seen.name) return false;
  return !checkCreated || o.created == seen.created;
}

Observed observe(const sys::WalkedDirectory& d, bool created) {
  Observed seen;
  struct stat st;
  if (::fstat(d.descriptor(), &st) != 0) std::abort();
  seen.ok = true;
  seen.dev = st.st_dev;
  seen.ino = st.st_ino;
  seen.created = created;
  return seen;
}

struct Runner {
  Fixture fixture;
  std::string problem;

  std::string describe(const char* what, const std::string& path, const Outcomes& expected,
                       const Observed& seen) const {
    std::string text = std::string(what) + " \"" + path + "\": the walk ";
    text += seen.ok ? "reached " + std::to_string(seen.ino) + " name \"" + seen.name + "\""
                    : std::string("failed");
    text += "; the rules allow";
    for (const Outcome& o : expected) {
      text += o.open ? " (anything)" : o.ok ? " " + o.dir + " name \"" + o.name + "\"" : " failure";
    }
    return text;
  }

  void expect(const char* what, const std::string& path, const Outcomes& expected,
              const Observed& seen, bool checkCreated = false) {
    for (const Outcome& o : expected) {
      if (sameAs(o, seen, checkCreated && expected.size() == 1)) return;
    }
    if (problem.empty()) problem = describe(what, path, expected, seen);
  }

  void walkOp(const std::uint8_t* data, std::size_t size, std::size_t& at) {
    const std::uint8_t which = data[at - 1] & 7;
    const std::uint8_t flags = at < size ? data[at++] : 0;
    const std::uint8_t who = at < size ? data[at++] : 0;
    const std::string path = readPath(data, size, at, fixture.prefix);
    const bool root = fixture.root;
    Model model;
    const uid_t users[3] = {0, kUserA, kUserB};
    const uid_t user = root ? users[who % 3] : ::geteuid();
    model.actor = root ? user : ::geteuid();
    model.switched = root && user != 0;
    // Nothing is changed when the fixture is not confined.
    const bool create = root && (flags & 2) != 0;
    if (model.switched) {
      if (platform::setThreadIdentity(platform::Identity{user, user, {}}).code != 0) std::abort();
    }
    const Rule tree = model.switched ? Rule::kProtected : Rule::kNone;
    const sys::LinkRule treeRule = sys::treeLinkRule();
    if ((treeRule == sys::LinkRule::kNone) != (tree == Rule::kNone)) {
      problem = "treeLinkRule() does not match the thread's identity";
    }
    static const char* const kBases[4] = {"/base", "/a", "/t", "/r"};
    const std::string basePath = fixture.absolute(kBases[(who >> 2) & 3]);
    // The thread's working directory: the fixture.
    const std::string cwd = fixture.prefix.empty() ? "/" : fixture.prefix;
    const auto asRule = [](sys::LinkRule r) {
      return r == sys::LinkRule::kNone ? Rule::kNone : Rule::kProtected;
    };
    const auto ruleOf = [&](unsigned bits) {
      return bits == 1 ? sys::LinkRule::kNone : bits == 2 ? sys::LinkRule::kProtected : treeRule;
    };
    const std::set<std::string> none;
    const std::string from = path.empty() || path[0] != '/' ? cwd : "/";
    switch (which) {
      case 0: {  // openNamedDirectory
        const bool lastMayBeLink = (flags & 1) != 0;
        Outcomes expected;
        if (!path.empty()) {
          expected = model.walk(
              from, path,
              Steps{Rule::kProtected, lastMayBeLink ? Rule::kProtected : Rule::kNone, create, tree},
              0, none);
        } else {
          expected = {failed()};
        }
        Observed seen;
        try {
          bool created = false;
          const sys::WalkedDirectory d =
              sys::openNamedDirectory(path, lastMayBeLink, create, &created);
          seen = observe(d, created);
        } catch (const sys::IOException&) {
        }
        expect("openNamedDirectory", path, expected, seen, true);
        break;
      }
      case 1:
      case 5: {  // openNamedEntry, removeNamed
        const bool remove = which == 5 && root && !model.switched;
        const sys::LinkRule leafRule =
            remove ? sys::LinkRule::kNone
                   : ((flags & 4) ? sys::LinkRule::kProtected : sys::LinkRule::kNone);
        const bool parentMayBeLink = remove ? model.switched : (flags & 8) != 0;
        const bool createDirectories = !remove && create;
        std::string_view directory, name;
        Outcomes expected;
        if (!Model::split(path, directory, name)) {
          expected = {failed()};
        } else {
          for (const Outcome& o :
               model.walk(from, directory,
                          Steps{Rule::kProtected, parentMayBeLink ? Rule::kProtected : Rule::kNone,
                                createDirectories, tree},
                          0, none)) {
            if (!o.ok || o.open) {
              expected.push_back(o);
              continue;
            }
            for (const Outcome& e :
                 model.resolveLeaf(o.dir, std::string(name), asRule(leafRule), 0, none)) {
              expected.push_back(e);
            }
          }
        }
        Observed seen;
        if (remove) {
          // Only what the model is sure of: the entry it names goes, nothing else.
          if (expected.size() != 1 || expected[0].open) break;
          const Outcome& e = expected[0];
          struct stat before;
          const bool there = e.ok && ::lstat(join(e.dir, e.name).c_str(), &before) == 0;
          bool removed = false;
          try {
            sys::removeNamed(path);
            removed = true;
          } catch (const sys::IOException&) {
          }
          struct stat after;
          const bool still = there && ::lstat(join(e.dir, e.name).c_str(), &after) == 0;
          if (removed && (!there || still) && problem.empty()) {
            problem = "removeNamed \"" + path + "\" removed something else than " +
                      (e.ok ? join(e.dir, e.name) : std::string("nothing"));
          }
          if (!removed && there && !still && problem.empty()) {
            problem = "removeNamed \"" + path + "\" failed but removed " + join(e.dir, e.name);
          }
          break;
        }
        try {
          const sys::WalkedEntry entry =
              sys::openNamedEntry(path, leafRule, createDirectories, parentMayBeLink);
          seen = observe(entry.directory, false);
          seen.name = entry.name;
        } catch (const sys::IOException&) {
        }
        expect("openNamedEntry", path, expected, seen);
        break;
      }
      case 2:
      case 3: {  // openBelow, openEntryBelow
        const sys::LinkRule rule = ruleOf((flags >> 4) & 3);
        const int fd = ::open(basePath.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) std::abort();
        const sys::WalkedDirectory base(fd);
        const std::string baseModel = basePath;
        // The path below a base: relative, "." and ".." refused.
        const std::string relative =
            !path.empty() && path[0] == '/' ? path.substr(fixture.prefix.size()) : path;
        bool refused = false;
        for (std::size_t i = 0;;) {
          while (i < relative.size() && relative[i] == '/') ++i;
          const std::size_t b = i;
          while (i < relative.size() && relative[i] != '/') ++i;
          const std::string_view part = std::string_view(relative).substr(b, i - b);
          if (part.empty()) break;
          if (part == "." || part == "..") refused = true;
        }
        Outcomes expected;
        Observed seen;
        if (which == 2) {
          if (!refused) {
            expected = model.walk(baseModel, relative,
                                  Steps{asRule(rule), asRule(rule), create, asRule(rule)}, 0, none);
          } else {
            expected = {failed()};
          }
          try {
            bool created = false;
            const sys::WalkedDirectory d = sys::openBelow(base, relative, rule, create, &created);
            seen = observe(d, created);
          } catch (const sys::IOException&) {
          }
          expect("openBelow", relative, expected, seen, true);
        } else {
          std::string_view directory, name;
          if (refused || !Model::split(relative, directory, name) ||
              (!directory.empty() && directory[0] == '/')) {
            expected = {failed()};
          } else {
            for (const Outcome& o :
                 model.walk(baseModel, directory,
                            Steps{asRule(rule), asRule(rule), create, asRule(rule)}, 0, none)) {
              if (!o.ok || o.open) {
                expected.push_back(o);
                continue;
              }
              for (const Outcome& e :
                   model.resolveLeaf(o.dir, std::string(name), asRule(rule), 0, none)) {
                expected.push_back(e);
              }
            }
          }
          try {
            const sys::WalkedEntry entry = sys::openEntryBelow(base, relative, rule, create);
            seen = observe(entry.directory, false);
            seen.name = entry.name;
          } catch (const sys::IOException&) {
          }
          expect("openEntryBelow", relative, expected, seen);
        }
        break;
      }
      default: {  // followsLink, on a name of a fixture directory
        const sys::LinkRule rule = ruleOf((flags >> 4) & 3);
        const std::string& dirInside = fixture.dirs[(who >> 2) % fixture.dirs.size()];
        const std::string dirPath = fixture.absolute(dirInside);
        const std::string name = kNames[flags % (sizeof kNames / sizeof kNames[0])];
        const int fd = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) break;
        struct stat target;
        const bool follows = sys::followsLink(fd, name.c_str(), rule, target);
        ::close(fd);
        const Node node = model.look(join(dirPath, name), none, model.actor);
        std::vector<bool> allowed = {false};
        if (node.isLink()) {
          struct stat reached;
          allowed = model.decide(asRule(rule), node, dirPath, true, 0, none);
          // Followed only to something there, reached as a walk reaches it
          // (a target ending in "." or ".." names no entry).
          bool there = false;
          for (const Outcome& o : model.followLeaf(dirPath, node.target, asRule(rule), 1, none)) {
            there = there || o.open || (o.ok && model.look(join(o.dir, o.name), none, model.actor).exists);
          }
          if (!there || ::stat(join(dirPath, name).c_str(), &reached) != 0) allowed = {false};
        }
        bool fits = false;
        for (const bool a : allowed) fits = fits || a == follows;
        if (!fits && problem.empty()) {
          problem = "followsLink " + join(dirPath, name) + (follows ? " followed" : " refused");
        }
        break;
      }
    }
    if (model.switched && platform::revertThreadIdentity().code != 0) std::abort();
  }

  void run(const std::uint8_t* data, std::size_t size) {
    problem.clear();
    fixture.reset();
    std::size_t at = 0;
    int ops = 0;
    while (at < size && ops++ < 64 && problem.empty()) {
      const std::uint8_t op = data[at++];
      const unsigned kind = op >> 5;
      if (kind >= 3) {
        walkOp(data, size, at);
        continue;
      }
      const std::uint8_t parent = at < size ? data[at++] : 0;
      const std::uint8_t pick = at < size ? data[at++] : 0;
      if (fixture.entries >= 24) continue;
      ++fixture.entries;
      const std::string& dir = fixture.dirs[parent % fixture.dirs.size()];
      const std::string inside =
          join(dir, kNames[(pick & 15) % (sizeof kNames / sizeof kNames[0])]);
      const uid_t uid = fixture.owner(pick >> 4);
      if (kind == 0) {
        fixture.addDir(inside, uid);
      } else if (kind == 1) {
        fixture.addFile(inside, uid);
      } else {
        fixture.addLink(inside, readPath(data, size, at, fixture.prefix), uid);
      }
    }
  }
};

// The thread the walks run on, with a file-system root of its own.
class Harness {
 public:
  Harness() {
    char path[] = "/tmp/path_walk_fuzz.XXXXXX";
    if (::mkdtemp(path) == nullptr) std::abort();
    ::chmod(path, 0755);
    dir_ = path;
    thread_ = std::thread([this] { serve(); });
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return ready_; });
  }

  // The problem the input shows, or empty.
  std::string run(const std::uint8_t* data, std::size_t size) {
    std::unique_lock<std::mutex> guard(lock_);
    data_ = data;
    size_ = size;
    pending_ = true;
    changed_.notify_all();
    changed_.wait(guard, [this] { return !pending_; });
    return runner_.problem;
  }

 private:
  void serve() {
    // A root and working directory of this thread alone: the process's
    // other threads (libFuzzer's files) keep theirs.
    if (::unshare(CLONE_FS) != 0) std::abort();
    runner_.fixture.root = ::geteuid() == 0;
    if (runner_.fixture.root) {
      if (::chroot(dir_.c_str()) != 0 || ::chdir("/") != 0) std::abort();
      runner_.fixture.prefix = "";
    } else {
      if (::chdir(dir_.c_str()) != 0) std::abort();
      runner_.fixture.prefix = dir_;
    }
    std::unique_lock<std::mutex> guard(lock_);
    ready_ = true;
    changed_.notify_all();
    for (;;) {
      changed_.wait(guard, [this] { return pending_; });
      runner_.run(data_, size_);
      pending_ = false;
      changed_.notify_all();
    }
  }

  std::string dir_;
  Runner runner_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool pending_ = false;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::thread thread_;
};

}  // namespace path_walk_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace path_walk_fuzz;
  if (size > 4096) return 0;
  // Never ended: the thread serves every input; the fixture stays in /tmp.
  static Harness* harness = new Harness;
  const std::string problem = harness->run(data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "path walk: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
