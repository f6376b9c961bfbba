/*
 * Builds a new account's home directory, optionally filled from a skeleton directory, and takes
 * back what it made when a step fails. create_home makes the missing parents and the home, then
 * copy_tree and copy_entry call each other to walk the skeleton through directory descriptors. The
 * first failed call leaves its path and errno in a Failure, which travels up to create_home, the
 * one place that undoes the work with remove_tree.
 */
#include "platform/home_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

/// A descriptor closed when the object goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

/// Where a copy failed: the path and errno of the call.
struct Failure {
  std::string path;
  // Kept here because closing descriptors and remove_tree can overwrite errno on the way out.
  int error = 0;
};

/// Records the failure of a call on `path` (errno) and returns -1.
int fail(Failure* f, const std::string& path) {
  f->path = path;
  f->error = errno;
  return -1;
}

int copy_bytes(int from, int to) {
  char buf[8192];
  for (;;) {
    ssize_t n = read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    // write may take fewer bytes than asked, so the rest is offered again from `done`.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return -1;
      done += w;
    }
  }
}

// Declared ahead because copy_entry recurses into it; each directory level keeps three descriptors
// open.
int copy_tree(int from_dir, int to_dir, const std::string& from_path, uid_t uid, gid_t gid,
              Failure* f);

/// Copies the entry `name` of `from_dir` into `to_dir`, owned by uid:gid.
int copy_entry(int from_dir, int to_dir, const char* name, const std::string& from_path, uid_t uid,
               gid_t gid, Failure* f) {
  const std::string src = from_path + "/" + name;
  struct stat st;
  if (fstatat(from_dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(f, src);
  // Set-id bits stay out: the copy belongs to another user than the original.
  const mode_t mode = st.st_mode & 0777;
  if (S_ISDIR(st.st_mode)) {
    // Private while it is being filled; the owner and the original's mode, which may lack write
    // permission, come after the contents.
    if (mkdirat(to_dir, name, 0700) != 0) return fail(f, src);
    Fd from(openat(from_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (from.get() < 0) return fail(f, src);
    Fd to(openat(to_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (to.get() < 0) return fail(f, src);
    if (copy_tree(from.get(), to.get(), src, uid, gid, f) != 0) return -1;
    if (fchown(to.get(), uid, gid) != 0 || fchmod(to.get(), mode) != 0) return fail(f, src);
    return 0;
  }
  if (S_ISREG(st.st_mode)) {
    Fd from(openat(from_dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (from.get() < 0) return fail(f, src);
    // O_EXCL makes an existing name an error instead of overwriting it.
    Fd to(openat(to_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (to.get() < 0) return fail(f, src);
    if (copy_bytes(from.get(), to.get()) != 0 || fchown(to.get(), uid, gid) != 0 ||
        fchmod(to.get(), mode) != 0) {
      return fail(f, src);
    }
    return 0;
  }
  if (S_ISLNK(st.st_mode)) {
    // A 5-byte target gets 7 bytes: readlinkat may fill 6, leaving one for the terminator it
    // doesn't write.
    std::vector<char> target(static_cast<size_t>(st.st_size) + 2);
    ssize_t n = readlinkat(from_dir, name, target.data(), target.size() - 1);
    if (n < 0) return fail(f, src);
    target[static_cast<size_t>(n)] = '\0';
    // The link's text is copied unchanged, so a relative target resolves from the new home. The
    // ownership change applies to the link, not its target.
    if (symlinkat(target.data(), to_dir, name) != 0 ||
        fchownat(to_dir, name, uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(f, src);
    }
  }
  return 0;  // devices, pipes and sockets have no place in a new home
}

/// Copies what the directory `from_dir` holds into `to_dir`.
int copy_tree(int from_dir, int to_dir, const std::string& from_path, uid_t uid, gid_t gid,
              Failure* f) {
  // closedir closes the descriptor given to fdopendir, so it gets a duplicate and `from_dir` stays
  // the caller's.
  int fd = dup(from_dir);
  if (fd < 0) return fail(f, from_path);
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return fail(f, from_path);
  }
  int r = 0;
  errno = 0;
  while (dirent* d = readdir(dir)) {
    if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
    if ((r = copy_entry(from_dir, to_dir, d->d_name, from_path, uid, gid, f)) != 0) break;
    // readdir returns null both at the end and on error; only a zeroed errno tells them apart
    // after the loop.
    errno = 0;
  }
  if (r == 0 && errno != 0) r = fail(f, from_path);
  closedir(dir);
  return r;
}

/// Creates the directories above `path` that are missing, with mode 0755.
/// `created` gets the topmost one made, or stays empty.
int make_parents(const std::string& path, std::string* created, Failure* f) {
  // For "/srv/a/b" this tries "/srv" and "/srv/a"; the last component is left to create_home.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string parent = path.substr(0, slash);
    if (mkdir(parent.c_str(), 0755) == 0) {
      if (created->empty()) *created = parent;
      continue;
    }
    struct stat st;
    if (errno != EEXIST) return fail(f, parent);
    // stat follows links, so a link to a directory serves as a parent.
    if (stat(parent.c_str(), &st) != 0) return fail(f, parent);
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return fail(f, parent);
    }
  }
  return 0;
}

int remove_one(const char* path, const struct stat*, int, FTW*) { return remove(path); }

}  // namespace

PathKind path_kind(const char* path) {
  struct stat st;
  // Any error other than EACCES, such as a link loop, counts as missing.
  if (stat(path, &st) != 0) return errno == EACCES ? PathKind::kUnreachable : PathKind::kMissing;
  if (S_ISDIR(st.st_mode)) return PathKind::kDirectory;
  // One execute bit of any class is enough: 0700 is executable, 0644 is not.
  if (S_ISREG(st.st_mode)) return st.st_mode & 0111 ? PathKind::kExecutable : PathKind::kFile;
  return PathKind::kOther;
}

int create_home(const char* path, uid_t uid, gid_t gid, const char* skel, std::string* created,
                std::string* failed) {
  created->clear();
  Failure f;
  // With a trailing slash left on, make_parents would create the home itself and the mkdir below
  // would fail with EEXIST.
  std::string home = path;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  int r = make_parents(home, created, &f);
  // An existing home is a failure, so its contents are never touched.
  if (r == 0 && mkdir(home.c_str(), 0700) != 0) r = fail(&f, home);
  if (r == 0) {
    if (created->empty()) *created = home;
    Fd to(open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (to.get() < 0) r = fail(&f, home);
    // Without a skeleton directory the home simply stays empty.
    if (r == 0 && skel != nullptr && path_kind(skel) == PathKind::kDirectory) {
      Fd from(open(skel, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (from.get() < 0) r = fail(&f, skel);
      if (r == 0) r = copy_tree(from.get(), to.get(), skel, uid, gid, &f);
    }
    // The account gets the directory last, once everything in it is in place.
    if (r == 0 && (fchown(to.get(), uid, gid) != 0 || fchmod(to.get(), 0700) != 0)) {
      r = fail(&f, home);
    }
  }
  if (r == 0) return 0;
  // If only "/srv" existed before "/srv/a/b", this removes "/srv/a" and everything below it.
  if (!created->empty()) remove_tree(created->c_str());
  created->clear();
  *failed = f.path;
  errno = f.error;
  return -1;
}

int remove_tree(const char* path) {
  // FTW_DEPTH visits contents before their directory, which must be empty to be removed; FTW_PHYS
  // removes links without following them. The first failed removal stops the walk.
  return nftw(path, remove_one, 16, FTW_DEPTH | FTW_PHYS) == 0 ? 0 : -1;
}
