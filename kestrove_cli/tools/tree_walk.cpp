// Walking a tree for glob and grep: depth first, a folder's files before its
// subfolders, the skipped folders left out, with folders listed ahead by a
// few threads once the tree proves large.
#include "kestrove_cli/tools/search.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kestrove_cli/tools/search_threads.hpp"

namespace kestrove::tools {

namespace {

bool skipped_folder(std::string_view name) {
  return std::find(SKIPPED_FOLDERS.begin(), SKIPPED_FOLDERS.end(), name) != SKIPPED_FOLDERS.end();
}

// ---------------------------------------------------------------------------
// Walking a tree

// One folder of a walk: its relative path ("" or "a/b/"), and once listed,
// its files (those the filter keeps) and its subfolders. The files' names
// are held in one string, each ended by a NUL (which no name holds): a
// large tree listed ahead costs little more than its names.
struct Folder {
  std::string rel;
  enum class State { waiting, listing, listed } state = State::waiting;
  std::string names;
  std::size_t file_count = 0;
  std::vector<Folder*> subfolders;
};

// Lists one folder: the names of the files the filter keeps (each ended by
// a NUL) and the subfolders to enter.
void list_folder(const std::string& root, const std::string& rel, const WalkFilter& keep,
                 std::string& names, std::size_t& file_count, std::vector<std::string>& subdirs) {
  const std::string dir_path = rel.empty() ? root : root + "/" + rel.substr(0, rel.size() - 1);
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) return;
  const int dfd = ::dirfd(dir);
  std::string path;
  while (const dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st {};
      if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        // Links to folders are neither entered nor listed as files.
        struct stat target {};
        if (::fstatat(dfd, name, &target, 0) == 0 && S_ISDIR(target.st_mode)) continue;
      } else {
        is_dir = S_ISDIR(st.st_mode);
      }
    }
    if (is_dir) {
      if (!skipped_folder(name)) subdirs.emplace_back(name);
      continue;
    }
    if (keep) {
      path.assign(rel).append(name);
      if (!keep(path, std::string_view(path).substr(rel.size()))) continue;
    }
    names.append(name).append(1, '\0');
    ++file_count;
  }
  ::closedir(dir);
}

// A depth-first walk whose folders are listed ahead by a few threads once the
// tree proves large, while the calling thread visits them in walk order.
// Listing (and the filter) run on any thread; visit runs on the caller's.
class TreeWalk {
 public:
  TreeWalk(std::string root, const WalkFilter& keep) : root_(std::move(root)), keep_(keep) {}
  ~TreeWalk() { stop_workers(); }

  void run(const std::function<bool(const std::string& rel, std::string_view name)>& visit) {
    std::vector<Folder*> stack{new_folder("")};
    std::size_t visited = 0;
    std::string rel;
    while (!stack.empty()) {
      Folder* f = stack.back();
      stack.pop_back();
      if (++visited > kInlineFolders && pool_.empty() && !pool_failed_) start_pool();
      wait_listed(f);
      for (std::size_t at = 0; at < f->names.size();) {
        const std::size_t end = f->names.find('\0', at);
        rel.assign(f->rel).append(f->names, at, end - at);
        if (!visit(rel, std::string_view(rel).substr(f->rel.size()))) return;
        at = end + 1;
      }
      bool resume = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        ahead_ -= std::min(ahead_, f->file_count + 1);
        if (paused_ && ahead_ < kMaxAhead / 2) {
          paused_ = false;
          resume = true;
        }
      }
      if (resume) work_cv_.notify_all();
      f->names = {};
      for (auto it = f->subfolders.rbegin(); it != f->subfolders.rend(); ++it) stack.push_back(*it);
    }
  }

 private:
  // Folders listed on the calling thread before helpers are started: small
  // trees never pay for threads.
  static constexpr std::size_t kInlineFolders = 24;
  // Files (and folders) listed but not yet visited past which helpers wait
  // (until half of them are visited, so that they are not woken for every
  // folder): enough to keep the visitor fed, and a slow visitor on a huge
  // tree does not have the whole tree held in memory.
  static constexpr std::size_t kMaxAhead = 16'384;

  Folder* new_folder(std::string rel) {
    folders_.emplace_back();
    folders_.back().rel = std::move(rel);
    return &folders_.back();
  }

  // Lists f unless a helper already does (then waits for it). Its subfolders
  // join the queue of folders to list ahead, first ones on top.
  void wait_listed(Folder* f) {
    std::unique_lock<std::mutex> lock(mu_);
    if (f->state == Folder::State::listing) {
      listed_cv_.wait(lock, [&] { return f->state == Folder::State::listed; });
      return;
    }
    if (f->state == Folder::State::listed) return;
    f->state = Folder::State::listing;
    lock.unlock();
    list(f, lock);
  }

  // Lists f (claimed by this thread, mu_ not held); returns with mu_ held.
  void list(Folder* f, std::unique_lock<std::mutex>& lock) {
    std::string names;
    std::size_t file_count = 0;
    std::vector<std::string> subdirs;
    list_folder(root_, f->rel, keep_, names, file_count, subdirs);
    lock.lock();
    ahead_ += file_count + 1;
    if (ahead_ >= kMaxAhead) paused_ = true;
    f->names = std::move(names);
    f->file_count = file_count;
    for (auto& name : subdirs) f->subfolders.push_back(new_folder(f->rel + name + "/"));
    for (auto it = f->subfolders.rbegin(); it != f->subfolders.rend(); ++it) waiting_.push_back(*it);
    f->state = Folder::State::listed;
    listed_cv_.notify_all();
    if (pooled_) work_cv_.notify_all();
  }

  void start_pool() {
    pooled_ = true;  // before any helper runs: they read it, and pool_ grows while they do
    start_helpers(pool_, [this] { work(); });
    if (pool_.empty()) pool_failed_ = true;  // none: list inline
  }

  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      work_cv_.wait(lock, [&] { return stop_ || (!waiting_.empty() && !paused_); });
      if (stop_) return;
      Folder* f = waiting_.back();
      waiting_.pop_back();
      if (f->state != Folder::State::waiting) continue;
      f->state = Folder::State::listing;
      lock.unlock();
      try {
        list(f, lock);
      } catch (const std::exception&) {
        // Out of memory while listing: the folder counts as unreadable.
        if (!lock.owns_lock()) lock.lock();
        f->state = Folder::State::listed;
        listed_cv_.notify_all();
      }
    }
  }

  void stop_workers() { stop_and_join(mu_, stop_, work_cv_, pool_); }

  const std::string root_;
  const WalkFilter& keep_;
  std::vector<std::thread> pool_;  // calling thread only
  bool pool_failed_ = false;       // calling thread only
  bool pooled_ = false;            // helpers were started (set before they run)

  std::mutex mu_;  // guards the folders' state and lists, and everything below
  std::condition_variable work_cv_, listed_cv_;
  std::deque<Folder> folders_;  // stable addresses
  std::vector<Folder*> waiting_;  // folders to list ahead, the next on top
  std::size_t ahead_ = 0;         // files and folders listed, not yet visited
  bool paused_ = false;           // helpers wait for the visitor to catch up
  bool stop_ = false;
};

}  // namespace

unsigned search_helper_count() {
  // The machine's core count overstates what a process confined to a few
  // cores can use: helpers beyond them only take turns on those cores, each
  // with its own buffers, compiled pattern and allocator arena.
  unsigned n = 0;
  for (int cpus = 1024; n == 0 && cpus <= (1 << 16); cpus *= 4) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    if (::sched_getaffinity(0, bytes, set) == 0) n = static_cast<unsigned>(CPU_COUNT_S(bytes, set));
    CPU_FREE(set);
    if (n == 0 && errno != EINVAL) break;  // EINVAL: a set this size is too small
  }
  if (n == 0) n = std::thread::hardware_concurrency();
  n = std::min(n, 8u);
  return n < 2 ? 0 : n;
}

void walk_files(const std::string& root,
                const std::function<bool(const std::string& rel, std::string_view name)>& visit) {
  walk_files_matching(root, nullptr, visit);
}

void walk_files_matching(const std::string& root, const WalkFilter& keep,
                         const std::function<bool(const std::string& rel, std::string_view name)>& visit) {
  TreeWalk walk(root, keep);
  walk.run(visit);
}

}  // namespace kestrove::tools
